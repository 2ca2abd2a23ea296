// SPDX-License-Identifier: MIT
// A member whose machine vanishes just after a line was sent to it, against
// chatroom-server with its defaults: run by with-veth.sh, the member on the
// far side of a veth pair whose far end then goes down.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/loopback_peer.h"
#include "testsupport/server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the member's machine may take to leave the list once it has gone:
// about two minutes for the system to give up on it, and some slack.
constexpr auto kLeavesWithin = 150s;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A TCP connection to `address`:`port` made from the network namespace at
// `netns` (a thread enters it, so that this thread stays where it is); -1
// with errno on failure.
int ConnectFrom(const std::string& netns, const std::string& address, int port) {
  int fd = -1;
  int error = 0;
  std::thread([&] {
    const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      error = errno;
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
  }).join();
  errno = error;
  return fd;
}

// The next whole message on `fd`, ESC included; empty on a timeout or the end.
std::string NextMessage(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    if (const std::size_t esc = buffer.find('\x1B'); esc != std::string::npos) {
      std::string message = buffer.substr(0, esc + 1);
      buffer.erase(0, esc + 1);
      return message;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) return std::string();
    timeval wait{static_cast<time_t>(left.count() / 1000),
                 static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) return std::string();
    if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

TEST(ServerVanishTest, AMemberGoneWithALineInFlightLeavesTheListWithinTwoMinutes) {
  const std::string far_netns = Env("CHAT_VETH_FAR_NETNS");
  const std::string near = Env("CHAT_VETH_NEAR");
  const std::string far_link = Env("CHAT_VETH_FAR_LINK");
  ASSERT_FALSE(far_netns.empty() || near.empty() || far_link.empty())
      << "run by app/tests/with-veth.sh";

  chat::test::ServerProcess server(CHAT_SERVER_BIN);
  // Every local address: the veth's for sky, loopback for sea.
  ASSERT_TRUE(server.Start({"--port", "0", "--quiet", "--no-announce"})) << server.Error();
  const std::string listening = server.ReadLine().value_or("");
  int port = 0;
  ASSERT_EQ(std::sscanf(listening.c_str(), "listening on 0.0.0.0:%d", &port), 1) << listening;

  const int sky = ConnectFrom(far_netns, near, port);
  ASSERT_GE(sky, 0) << "connect from the far side: " << std::strerror(errno);
  std::string sky_buffer;
  const std::string sky_login = "1001\rsky\r\x1B";
  ASSERT_EQ(::send(sky, sky_login.data(), sky_login.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(sky_login.size()));
  ASSERT_TRUE(NextMessage(sky, sky_buffer, 10s).starts_with("6001\r"));

  chat::test::LoopbackPeer sea(port);
  ASSERT_TRUE(sea.connected()) << std::strerror(sea.connect_error());
  ASSERT_TRUE(sea.Send("1001\rsea\r\x1B"));
  const std::string both = sea.Next(10s);
  ASSERT_NE(both.find("sky"), std::string::npos) << both;
  ASSERT_NE(both.find("sea"), std::string::npos) << both;
  // sky has read everything: nothing is in flight to it yet.
  ASSERT_TRUE(NextMessage(sky, sky_buffer, 10s).starts_with("6001\r"));

  // sky's machine vanishes; then a line goes to it that is never answered.
  const std::string down =
      "ip -n " + far_netns.substr(far_netns.rfind('/') + 1) + " link set " + far_link + " down";
  ASSERT_EQ(std::system(down.c_str()), 0) << down;
  const auto gone_at = Clock::now();
  ASSERT_TRUE(sea.Send("1002\rsea\rstill there?\r\x1B"));
  const std::string line = sea.Next(10s);
  ASSERT_TRUE(line.starts_with("6002\r")) << line;

  // The list without sky comes once the server has given up on it.
  std::string list;
  while (Clock::now() - gone_at < kLeavesWithin) {
    list = sea.Next(std::chrono::duration_cast<std::chrono::milliseconds>(
        kLeavesWithin - (Clock::now() - gone_at)));
    if (list.starts_with("6001\r")) break;
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - gone_at);
  ASSERT_TRUE(list.starts_with("6001\r")) << "still listed after " << took.count() << " s";
  EXPECT_EQ(list.find("sky"), std::string::npos) << list;
  EXPECT_NE(list.find("sea"), std::string::npos) << list;
  std::printf("the vanished member left the list after %lld s\n",
              static_cast<long long>(took.count()));
  ::close(sky);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
}

}  // namespace
