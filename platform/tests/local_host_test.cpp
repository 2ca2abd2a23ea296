// SPDX-License-Identifier: MIT
#include "platform/local_host.h"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

namespace chat {
namespace {

struct DottedCase {
  const char* name;
  std::string text;
  bool dotted;
};

class IsDottedIPv4Test : public ::testing::TestWithParam<DottedCase> {};

TEST_P(IsDottedIPv4Test, Classifies) {
  EXPECT_EQ(IsDottedIPv4(GetParam().text), GetParam().dotted) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IsDottedIPv4Test,
    ::testing::Values(
        DottedCase{"loopback", "127.0.0.1", true}, DottedCase{"zeros", "0.0.0.0", true},
        DottedCase{"all_ones", "255.255.255.255", true}, DottedCase{"lan", "192.168.0.5", true},
        DottedCase{"empty", "", false}, DottedCase{"three_parts", "10.0.1", false},
        DottedCase{"five_parts", "1.2.3.4.5", false},
        DottedCase{"part_over_255", "1.2.3.256", false},
        DottedCase{"four_digits", "1.2.3.0001", false},
        DottedCase{"leading_zero", "010.0.0.1", false}, DottedCase{"empty_part", "1..3.4", false},
        DottedCase{"trailing_dot", "1.2.3.4.", false},
        DottedCase{"leading_blank", " 1.2.3.4", false},
        DottedCase{"trailing_blank", "1.2.3.4 ", false}, DottedCase{"sign", "+1.2.3.4", false},
        DottedCase{"hex", "0x7f.0.0.1", false}, DottedCase{"host_name", "localhost", false},
        DottedCase{"embedded_zero_byte", std::string("1.2.3.4\0", 8), false}),
    [](const auto& info) { return std::string(info.param.name); });

bool HasUpNonLoopbackIPv4Interface() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET && (it->ifa_flags & IFF_UP) &&
        !(it->ifa_flags & IFF_LOOPBACK)) {
      found = true;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// In a UTS namespace of its own (a forked child; in a user namespace too when
// it is not root) the machine is given
// a name; LocalHostName must report exactly that name, a Big5 one included.
TEST(LocalHostTest, NameIsTheNameTheMachineWasGiven) {
  for (const std::string& given :
       {std::string("chat-test-host"), std::string("\xAF\xB8\xAA\xF8-pc"), std::string(64, 'n')}) {
    SCOPED_TRACE(given);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Root may make the UTS namespace alone (and must, inside a chroot,
      // where user namespaces are refused); anyone else needs a user one.
      if (::unshare(CLONE_NEWUTS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) {
        ::_exit(2);
      }
      if (::sethostname(given.data(), given.size()) != 0) ::_exit(3);
      ::_exit(LocalHostName() == given ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "cannot make a UTS namespace";
    EXPECT_NE(WEXITSTATUS(status), 3) << "cannot set the host name in the namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "LocalHostName did not report the given name";
  }
}

TEST(LocalHostTest, AddressIsDottedAndNotLoopbackWhenTheNetworkHasAnInterface) {
  const std::string address = LocalHostAddress();
  EXPECT_TRUE(IsDottedIPv4(address)) << address;
  if (HasUpNonLoopbackIPv4Interface()) {
    EXPECT_NE(address.rfind("127.", 0), 0u) << address;
  } else {
    EXPECT_EQ(address, "127.0.0.1");
  }
}

TEST(LocalHostTest, InterfaceOfAnAddressIsTheOneThatHasIt) {
  EXPECT_EQ(InterfaceIndexOf("127.0.0.1"), static_cast<int>(::if_nametoindex("lo")));
  // TEST-NET-1: no interface of a test machine has it.
  EXPECT_EQ(InterfaceIndexOf("192.0.2.99"), 0);
  EXPECT_EQ(InterfaceIndexOf("lan"), 0);
}

// A listening socket on loopback, as the server makes one (SO_REUSEADDR),
// closed when the test is done.
// The first port the system hands out on its own (to a connect() or a
// bind to port 0), from its range; 32768 when it cannot be read.
int FirstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > 1024 ? low : 32768;
}

// A listening socket on loopback, on a port below the system's ephemeral
// range: once it closes, no other program's connect() can take that port as
// its own end meanwhile (tests of other programs run beside these), so what
// a test then sees of the port is what this test left there.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> below(1025, FirstEphemeralPort() - 1);
    // Ports taken by other programs are skipped; a few hundred tries find one.
    for (int attempt = 0; attempt < 500 && fd_ >= 0 && port_ == 0; ++attempt) {
      const int port = below(random);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_, 1) == 0) {
        port_ = port;
      }
    }
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(LocalHostTest, PortIsTakenWhileSomethingListensThere) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  const int port = listener.port();
  EXPECT_TRUE(TcpPortTaken(port, "127.0.0.1"));
  // Every address includes loopback.
  EXPECT_TRUE(TcpPortTaken(port, ""));
  EXPECT_FALSE(TcpPortTaken(port, "not an address"));
  listener.Close();
  EXPECT_FALSE(TcpPortTaken(port, "127.0.0.1"));
  EXPECT_FALSE(TcpPortTaken(port, ""));
}

// A room that just ended leaves its connections' ends lingering on the port
// (TIME_WAIT for the side that closed first); a server may listen there
// again, so the port is free.
TEST(LocalHostTest, PortWhoseRoomEndedIsFreeThoughItsConnectionsLinger) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  const int port = listener.port();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  listener.Close();
  // The room's end closes first, then the member's answers the close.
  ::close(accepted);
  char byte;
  EXPECT_EQ(::read(client, &byte, 1), 0);
  ::close(client);
  EXPECT_FALSE(TcpPortTaken(port, "127.0.0.1"));
  EXPECT_FALSE(TcpPortTaken(port, ""));
}

}  // namespace
}  // namespace chat
