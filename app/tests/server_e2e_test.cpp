// SPDX-License-Identifier: MIT
// chatroom-server as a process, spoken to in raw bytes over loopback.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/host_session.h"  // the room's bounds and their defaults
#include "testsupport/bytes.h"
#include "testsupport/loopback_peer.h"
#include "testsupport/server_process.h"

namespace {

using namespace std::chrono_literals;
using chat::test::Bytes;
using chat::test::FromHex;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = chat::test::ServerProcess::kTimeout;

// The build's chatroom-server, its standard output and error on pipes.
class ServerProcess : public chat::test::ServerProcess {
 public:
  ServerProcess() : chat::test::ServerProcess(CHAT_SERVER_BIN) {}
};

// One raw TCP client on loopback; what fails is a failure of the test.
class Peer : public chat::test::LoopbackPeer {
 public:
  explicit Peer(int port) : LoopbackPeer(port) {
    EXPECT_TRUE(connected()) << std::strerror(connect_error());
  }

  void Send(std::string_view bytes) {
    ASSERT_TRUE(LoopbackPeer::Send(bytes)) << std::strerror(errno);
  }

  // The next whole message, its ESC included; empty on a timeout or the end.
  Bytes Next() { return Bytes(LoopbackPeer::Next(kTimeout)); }

  // True when the server closed the connection with nothing more sent.
  bool ClosedByServer() { return LoopbackPeer::ClosedByServer(kTimeout); }
};

const std::string kSkyLogin = "1001\rsky\r\x1B";
const std::string kSeaLogin = "1001\rsea\r\x1B";
const std::string kSkySaysHi = "1002\rsky\rhi\r\x1B";
const std::string kLeave = "1003\r\x1B";
// 6001 listing sky from 127.0.0.1
const Bytes kSkyListed =
    FromHex("36 30 30 31 0D 22 73 6B 79 20 20 A8 D3 A6 DB 3A 31 32 37 2E 30 2E 30 2E 31 22 0D 1B");
// 6001 listing sea from 127.0.0.1
const Bytes kSeaListed =
    FromHex("36 30 30 31 0D 22 73 65 61 20 20 A8 D3 A6 DB 3A 31 32 37 2E 30 2E 30 2E 31 22 0D 1B");
// 6001 listing sky and then sea
const Bytes kBothListed = FromHex(
    "36 30 30 31 0D 22 73 6B 79 20 20 A8 D3 A6 DB 3A 31 32 37 2E 30 2E 30 2E 31 22 0A"
    "22 73 65 61 20 20 A8 D3 A6 DB 3A 31 32 37 2E 30 2E 30 2E 31 22 0D 1B");
const Bytes kSkyHiLine = FromHex("36 30 30 32 0D 73 6B 79 BB A1 3A 20 68 69 0D 1B");
const Bytes kEmptyList = FromHex("36 30 30 31 0D 0D 1B");

// A running server that writes only errors (--quiet); at the end it must stop
// on SIGTERM with exit 0 and have shown nothing.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = server_.StartListening({"--quiet"});
    ASSERT_GT(port_, 0) << server_.Error();
  }
  void TearDown() override {
    server_.Signal(SIGTERM);
    EXPECT_EQ(server_.Wait(), 0) << server_.Error();
    EXPECT_EQ(server_.Stderr(), "");
    EXPECT_EQ(server_.Stdout(), "") << "more than the one listening line";
  }

  // sky (and sea, when asked; connected already) logged in, with every list
  // they were sent read.
  void LogInSkyAndSea(Peer& sky, Peer* sea) {
    sky.Send(kSkyLogin);
    ASSERT_EQ(sky.Next(), kSkyListed);
    if (sea == nullptr) return;
    ASSERT_EQ(sea->Next(), kSkyListed);
    sea->Send(kSeaLogin);
    ASSERT_EQ(sky.Next(), kBothListed);
    ASSERT_EQ(sea->Next(), kBothListed);
  }

  ServerProcess server_;
  int port_ = 0;
};

TEST_F(ServerTest, LoginRelayAndLeave) {
  Peer lurker(port_);
  Peer sky(port_);
  sky.Send(kSkyLogin);
  EXPECT_EQ(sky.Next(), kSkyListed);
  EXPECT_EQ(lurker.Next(), kSkyListed);

  sky.Send(kSkySaysHi);
  EXPECT_EQ(sky.Next(), kSkyHiLine);
  EXPECT_EQ(lurker.Next(), kSkyHiLine);

  sky.Send(kLeave);
  EXPECT_EQ(lurker.Next(), kEmptyList);
  EXPECT_TRUE(sky.ClosedByServer()) << "the leaver got more than its close";
}

TEST_F(ServerTest, ClaimedNameIsReplacedByTheSendersOwn) {
  Peer sky(port_);
  Peer sea(port_);
  ASSERT_NO_FATAL_FAILURE(LogInSkyAndSea(sky, &sea));
  sea.Send(kSkySaysHi);
  const Bytes sea_hi = FromHex("36 30 30 32 0D 73 65 61 BB A1 3A 20 68 69 0D 1B");
  EXPECT_EQ(sky.Next(), sea_hi);
  EXPECT_EQ(sea.Next(), sea_hi);
}

// One chat line cut into two sends, a pause between them so that the server
// reads them apart, arrives whole; the next line follows it directly.
TEST_F(ServerTest, MessageCutAcrossReadsArrivesWhole) {
  Peer sky(port_);
  ASSERT_NO_FATAL_FAILURE(LogInSkyAndSea(sky, nullptr));
  for (const std::size_t cut : {1u, 4u, 5u, 9u, 11u, 12u}) {
    SCOPED_TRACE(cut);
    sky.Send(kSkySaysHi.substr(0, cut));
    std::this_thread::sleep_for(20ms);
    sky.Send(kSkySaysHi.substr(cut));
    EXPECT_EQ(sky.Next(), kSkyHiLine);
  }
  sky.Send("1002\rsky\rend\r\x1B");
  EXPECT_EQ(sky.Next(), FromHex("36 30 30 32 0D 73 6B 79 BB A1 3A 20 65 6E 64 0D 1B"));
}

TEST_F(ServerTest, SeveralMessagesInOneSendAreHandledInOrder) {
  Peer lurker(port_);
  Peer sky(port_);
  sky.Send(kSkyLogin + kSkySaysHi + kLeave);
  // A list still waiting whole when a newer one comes is replaced by it: the
  // one that listed sky goes out only if it had left before the leave was
  // handled (the three may arrive in more than one read). Either way the
  // line comes, then the lurker ends where the whole sequence leaves it.
  Bytes first = lurker.Next();
  if (first == kSkyListed) first = lurker.Next();
  EXPECT_EQ(first, kSkyHiLine);
  EXPECT_EQ(lurker.Next(), kEmptyList);
}

// A member that goes without a leave, by a reset or by an orderly close, is
// ended and the others get the new list at once.
class DepartureTest : public ServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DepartureTest, OthersGetTheNewList) {
  const bool reset = GetParam();
  Peer sky(port_);
  Peer sea(port_);
  ASSERT_NO_FATAL_FAILURE(LogInSkyAndSea(sky, &sea));
  reset ? sky.Reset() : sky.Close();
  EXPECT_EQ(sea.Next(), kSeaListed);
  sea.Send("1002\rsea\rstill here\r\x1B");
  EXPECT_EQ(sea.Next(),
            FromHex("36 30 30 32 0D 73 65 61 BB A1 3A 20 73 74 69 6C 6C 20 68 65 72 65 0D 1B"));
}

INSTANTIATE_TEST_SUITE_P(Ways, DepartureTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "reset" : "orderly_close"; });

// Either signal stops it with exit 0, and it closes every connection.
class StopTest : public ::testing::TestWithParam<int> {};

TEST_P(StopTest, ExitsZeroAndClosesEveryConnection) {
  ServerProcess server;
  const int port = server.StartListening();
  ASSERT_GT(port, 0) << server.Error();
  Peer sky(port);
  sky.Send(kSkyLogin);
  ASSERT_EQ(sky.Next(), kSkyListed);
  server.Signal(GetParam());
  EXPECT_EQ(server.Wait(), 0) << server.Error();
  EXPECT_TRUE(sky.ClosedByServer());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "term" : "int"; });

// What the desktop program shows in a box is one line on stderr, the box's
// period included; a peer's control bytes cannot start a line of their own;
// the connection stays open and its next message is handled.
struct NoticeCase {
  const char* name;
  std::string bad;   // what the peer sends
  std::string line;  // the line stderr shows for it, without its newline
  friend void PrintTo(const NoticeCase& c, std::ostream* out) { *out << c.name; }
};

class NoticeTest : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(NoticeTest, OneLineOnStderrAndTheConnectionGoesOn) {
  ServerProcess server;
  const int port = server.StartListening({"--quiet"});
  ASSERT_GT(port, 0) << server.Error();
  Peer sky(port);
  sky.Send(GetParam().bad);
  EXPECT_EQ(server.ReadErrorLine(), GetParam().line);
  sky.Send(kSkyLogin);
  EXPECT_EQ(sky.Next(), kSkyListed);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
  EXPECT_EQ(server.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoticeTest,
    ::testing::Values(
        NoticeCase{"bad_code", "abc\rsky\r\x1B", "'abc' is not a valid integer value."},
        NoticeCase{"control_bytes_in_the_code",
                   "a\nb\x01"
                   "c\rsky\r\x1B",
                   "'a\\x0Ab\\x01c' is not a valid integer value."},
        NoticeCase{"delete_byte_in_the_code",
                   "a\x7F"
                   "b\rsky\r\x1B",
                   "'a\\x7Fb' is not a valid integer value."},
        NoticeCase{"big5_code", "\xA8\xD3\r\x1B", "'\xE4\xBE\x86' is not a valid integer value."},
        NoticeCase{"oversized", std::string((64 << 10) + 1, 'a') + "\x1B",
                   "Message over 65536 bytes dropped."}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer's bad message makes a notice; with nobody reading stderr any more,
// writing it must not end the server.
TEST(ServerStderrTest, NoticeAfterStderrsReaderHasGoneKeepsServing) {
  ServerProcess server;
  const int port = server.StartListening();
  ASSERT_GT(port, 0) << server.Error();
  server.CloseStderr();
  Peer sea(port);
  Peer sky(port);
  sea.Send("abc\r\x1B");
  std::this_thread::sleep_for(100ms);  // so that its login comes in a later read
  sky.Send(kSkyLogin);
  EXPECT_EQ(sky.Next(), kSkyListed);
  // Had the notice been written after sky's login, the server would be gone now.
  sea.Send(kSeaLogin);
  EXPECT_EQ(sea.Next(), kSkyListed);
  EXPECT_EQ(sea.Next(), kBothListed);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
}

TEST(ServerStartTest, TakenPortExitsOneWithTheBindError) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);

  ServerProcess server;
  ASSERT_TRUE(
      server.Start({"--port", std::to_string(ntohs(address.sin_port)), "--bind", "127.0.0.1"}))
      << server.Error();
  EXPECT_EQ(server.Wait(), 1) << server.Error();
  EXPECT_EQ(server.Stderr(), std::string("Windows socket error: ") + std::strerror(EADDRINUSE) +
                                 " (" + std::to_string(EADDRINUSE) + "), on API 'bind'\n");
  EXPECT_EQ(server.Stdout(), "");
  ::close(taken);
}

struct ArgumentsCase {
  const char* name;
  std::vector<std::string> args;
  std::string says = "";  // what stderr tells of it, when the row checks that
};

class BadArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(BadArgumentsTest, ExitTwoWithUsage) {
  // Should an argument be ignored by mistake, it listens on loopback only.
  std::vector<std::string> args{"--port", "0", "--bind", "127.0.0.1"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  ServerProcess server;
  ASSERT_TRUE(server.Start(args)) << server.Error();
  EXPECT_EQ(server.Wait(), 2) << server.Error();
  const std::string said = server.Stderr();
  EXPECT_NE(said.find("usage: chatroom-server"), std::string::npos);
  EXPECT_NE(said.find(GetParam().says), std::string::npos) << said;
  EXPECT_EQ(server.Stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadArgumentsTest,
    ::testing::Values(ArgumentsCase{"unknown_option", {"--verbose"}},
                      ArgumentsCase{"positional", {"7878"}},
                      ArgumentsCase{"port_without_value", {"--port"}},
                      ArgumentsCase{"port_not_a_number", {"--port", "78x"}},
                      ArgumentsCase{"port_too_big", {"--port", "65536"}},
                      ArgumentsCase{"port_negative", {"--port=-1"}},
                      ArgumentsCase{"bind_a_name", {"--bind", "localhost"}},
                      ArgumentsCase{"bind_bad_address", {"--bind", "127.0.0.256"}},
                      // So small that the wait for its next message would overflow.
                      ArgumentsCase{"flood_limit_too_small",
                                    {"--flood-limit", "1e-300"},
                                    "--flood-limit wants a number of "
                                    "messages per second, 0 (no limit) or "
                                    "from 0.001, not '1e-300'"},
                      ArgumentsCase{"flood_bytes_negative",
                                    {"--flood-bytes", "-1"},
                                    "--flood-bytes wants a whole number"},
                      ArgumentsCase{"flood_bytes_per_address_a_fraction",
                                    {"--flood-bytes-per-address", "1.5"},
                                    "--flood-bytes-per-address wants a whole "
                                    "number"}),
    [](const auto& info) { return std::string(info.param.name); });

class HelpTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HelpTest, DescribesTheOptionsAndExitsZero) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({GetParam()})) << server.Error();
  EXPECT_EQ(server.Wait(), 0) << server.Error();
  const std::string help = server.Stdout();
  for (const char* word : {"--port", "--bind", "7878", "listening on", "SIGTERM", "stderr"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
}

INSTANTIATE_TEST_SUITE_P(Spellings, HelpTest, ::testing::Values("--help", "-h"),
                         [](const auto& info) {
                           return std::string(info.param) == "-h" ? "short" : "long";
                         });

// Every option is in --help with the default the server runs with.
TEST(ServerStartTest, HelpShowsEveryOptionWithItsDefault) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--help"})) << server.Error();
  EXPECT_EQ(server.Wait(), 0) << server.Error();
  std::string help = server.Stdout();
  // The defaults may be wrapped onto the next line.
  for (std::size_t at; (at = help.find("\n    ")) != std::string::npos;) {
    const std::size_t end = help.find_first_not_of(' ', at + 1);
    help.replace(at, end - at, " ");
  }
  const chat::ServerLimits defaults;
  const auto has = [&](const std::string& option, const std::string& default_text) {
    const std::size_t at = help.find("  " + option);
    ASSERT_NE(at, std::string::npos) << option;
    const std::string row = help.substr(at, help.find('\n', at) - at);
    EXPECT_NE(row.find(default_text), std::string::npos) << row;
  };
  has("--port N", "default 7878");
  has("--bind IPV4", "every local address");
  has("--flood-limit N", "default " + std::to_string(static_cast<int>(defaults.flood_limit)));
  has("--flood-bytes BYTES", "default " + std::to_string(defaults.flood_bytes));
  has("--flood-bytes-per-address BYTES",
      "default " + std::to_string(defaults.flood_bytes_per_address));
  has("--max-queued BYTES", "default " + std::to_string(defaults.max_queued));
  has("--max-connections N", "default " + std::to_string(defaults.max_connections));
  has("--max-per-address N", "default " + std::to_string(defaults.max_per_address));
  has("--max-message BYTES", "default " + std::to_string(defaults.max_message));
  has("--partial-timeout SECONDS", "default " + std::to_string(defaults.partial_timeout.count()));
  has("--quiet", "only errors");
  has("--no-announce", "DNS-SD");
  has("--version", "chatroom-server");
}

TEST(ServerStartTest, VersionPrintsTheNameAndVersion) {
  ServerProcess server;
  ASSERT_TRUE(server.Start({"--version"})) << server.Error();
  EXPECT_EQ(server.Wait(), 0) << server.Error();
  EXPECT_EQ(server.Stdout(), "chatroom-server " CHAT_VERSION "\n");
}

// Options with good values are taken: the server listens.
TEST(ServerStartTest, EveryOptionWithAGoodValueIsTaken) {
  ServerProcess server;
  const int port = server.StartListening(
      {"--flood-limit", "2.5", "--flood-bytes", "0", "--flood-bytes-per-address", "100000",
       "--max-queued", "1000000", "--max-connections", "10", "--max-per-address=0", "--max-message",
       "100", "--partial-timeout", "5", "--quiet", "--no-announce"});
  ASSERT_GT(port, 0) << server.Error();
  Peer sky(port);
  sky.Send(kSkyLogin);
  EXPECT_EQ(sky.Next(), kSkyListed);
  // Past --max-message 100.
  sky.Send("1002\rsky\r" + std::string(100, 'a') + "\r\x1B");
  EXPECT_EQ(server.ReadErrorLine(), "Message over 100 bytes dropped.");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
}

// The soft limit of open descriptors is lifted to the hard one at start, so
// that --max-connections, not what the shell left, bounds the room.
TEST(ServerStartTest, LiftsTheDescriptorLimitToTheHardOne) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  // Below this the test process itself could not run; the server is started
  // under it, so that there is something to lift.
  constexpr rlim_t kLowered = 256;
  if (ours.rlim_max == RLIM_INFINITY || ours.rlim_max <= kLowered) {
    GTEST_SKIP() << "no hard limit above " << kLowered;
  }
  // The child inherits the lowered limit; ours is put back whatever happens.
  struct Restore {
    const rlimit saved;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{ours};
  rlimit lowered = ours;
  lowered.rlim_cur = kLowered;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ServerProcess server;
  const int port = server.StartListening({"--no-announce", "--quiet"});
  ::setrlimit(RLIMIT_NOFILE, &ours);
  ASSERT_GT(port, 0) << server.Error();
  std::ifstream limits("/proc/" + std::to_string(server.Pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  ASSERT_TRUE(line.starts_with("Max open files")) << "no descriptor limit in /proc";
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(ours.rlim_max)) << line;
  EXPECT_EQ(hard, std::to_string(ours.rlim_max)) << line;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
}

// --partial-timeout reaches the socket layer: a member that begins a message
// and never ends it is closed after that many seconds, not the default's.
TEST(ServerStartTest, ThePartialTimeoutOptionIsKept) {
  ServerProcess server;
  const int port = server.StartListening({"--partial-timeout", "1", "--no-announce"});
  ASSERT_GT(port, 0) << server.Error();
  Peer sky(port);
  sky.Send(kSkyLogin);
  EXPECT_EQ(server.ReadErrorLine(), "login: sky from 127.0.0.1");
  EXPECT_EQ(sky.Next(), kSkyListed);
  sky.Send("1002\rsky\rhalf");
  EXPECT_EQ(server.ReadErrorLine(), "gone: sky (timeout)");
  EXPECT_TRUE(sky.ClosedByServer());
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
}

// Without --quiet, each login and each departure is one line, with the
// nickname, the address or the reason.
TEST(ServerLogTest, LoginsAndDeparturesAreLogged) {
  ServerProcess server;
  const int port = server.StartListening();
  ASSERT_GT(port, 0) << server.Error();
  {
    Peer sky(port);
    Peer sea(port);
    sky.Send(kSkyLogin);
    EXPECT_EQ(server.ReadErrorLine(), "login: sky from 127.0.0.1");
    sea.Send(kSeaLogin);
    EXPECT_EQ(server.ReadErrorLine(), "login: sea from 127.0.0.1");
    sky.Send(kLeave);
    EXPECT_EQ(server.ReadErrorLine(), "gone: sky (leave)");
    sea.Reset();
    EXPECT_EQ(server.ReadErrorLine(), "gone: sea (reset)");
    Peer moon(port);
    moon.Send("1001\rmoon\r\x1B");
    EXPECT_EQ(server.ReadErrorLine(), "login: moon from 127.0.0.1");
    // All it was sent read, so that its close is an orderly one, not a reset.
    EXPECT_EQ(moon.Next().data.substr(0, 5), "6001\r");
  }
  EXPECT_EQ(server.ReadErrorLine(), "gone: moon (closed)");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
  EXPECT_EQ(server.Stderr(), "");
}

// A peer that sends nothing but bad messages cannot fill the log: a few lines
// a second and one count. Ten seconds may cost 2,000 lines at the most; this
// runs two, against a fifth of that. The room goes on, the peer in it.
TEST(ServerLogTest, GarbageFromOnePeerCostsFewLines) {
  ServerProcess server;
  const int port = server.StartListening({"--flood-limit", "0"});
  ASSERT_GT(port, 0) << server.Error();
  Peer bad(port);
  std::string garbage;
  for (int i = 0; i < 1000; ++i) garbage += "ab\x1B";
  const auto end = Clock::now() + 2s;
  std::size_t sent = 0;
  while (Clock::now() < end) {
    bad.Send(garbage);
    sent += 1000;
  }
  Peer sky(port);
  sky.Send(kSkyLogin);
  EXPECT_EQ(sky.Next(), kSkyListed);
  EXPECT_EQ(bad.Next(), kSkyListed);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
  const std::string log = server.Stderr();
  const auto lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  EXPECT_LE(lines, 400u) << sent << " bad messages";
  EXPECT_NE(log.find("'ab' is not a valid integer value."), std::string::npos);
  EXPECT_NE(log.find(" more errors"), std::string::npos);
  EXPECT_GT(sent, 10000u);
}

// One bad message of 1 MB makes one short line, not a line of 1 MB: dropped
// for its size under the default bound, or cut in its notice when the bound
// lets it through.
struct BigNoticeCase {
  const char* name;
  std::vector<std::string> args;
  std::string starts;  // how the line starts
  friend void PrintTo(const BigNoticeCase& c, std::ostream* out) { *out << c.name; }
};

class BigNoticeTest : public ::testing::TestWithParam<BigNoticeCase> {};

TEST_P(BigNoticeTest, WritesAShortLine) {
  ServerProcess server;
  std::vector<std::string> args{"--quiet"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const int port = server.StartListening(args);
  ASSERT_GT(port, 0) << server.Error();
  Peer bad(port);
  bad.Send(std::string(1 << 20, 'a') + "\r\x1B");
  const std::optional<std::string> line = server.ReadErrorLine();
  ASSERT_TRUE(line);
  EXPECT_LT(line->size(), 600u);
  EXPECT_TRUE(line->starts_with(GetParam().starts)) << *line;
  bad.Send(kSkyLogin);
  EXPECT_EQ(bad.Next(), kSkyListed);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
  EXPECT_EQ(server.Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BigNoticeTest,
    ::testing::Values(BigNoticeCase{"dropped", {}, "Message over 65536 bytes dropped."},
                      BigNoticeCase{"bad_code",
                                    // The login after it goes at once, not once the
                                    // bounds in bytes have paid for the 1 MB.
                                    {"--max-message", "2000000", "--flood-bytes", "0",
                                     "--flood-bytes-per-address", "0"},
                                    "'aaaaaaaa"}),
    [](const auto& info) { return std::string(info.param.name); });

// One connection logs in ten times with a 900 KB nickname (the message bound
// lifted so that it gets through): twenty honest members all stay connected
// and get the next line, and the server's memory stays small, since the
// nickname is recorded cut to 64 bytes and once.
TEST(ServerLoadTest, RepeatedHugeLoginsLeaveTheRoomServed) {
  ServerProcess server;
  // 21 connections from one address: past the default cap per address; and
  // every login handled at once, not at the pace of the bounds in bytes.
  const int port =
      server.StartListening({"--quiet", "--max-message", "1048576", "--max-per-address", "0",
                             "--flood-bytes", "0", "--flood-bytes-per-address", "0"});
  ASSERT_GT(port, 0) << server.Error();
  std::vector<std::unique_ptr<Peer>> honest;
  for (int i = 0; i < 20; ++i) {
    honest.push_back(std::make_unique<Peer>(port));
    honest.back()->Send("1001\rm" + std::to_string(i) + "\r\x1B");
  }
  Peer big(port);
  const std::string login = "1001\r" + std::string(900 << 10, 'x') + "\r\x1B";
  for (int i = 0; i < 10; ++i) big.Send(login);
  // A line after the logins; every honest member gets it after its lists.
  big.Send("1002\rx\rnext\r\x1B");
  const Bytes next = Bytes{"6002\r" + std::string(64, 'x') + "\xBB\xA1: next\r\x1B"};
  for (std::size_t i = 0; i < honest.size(); ++i) {
    SCOPED_TRACE(i);
    std::size_t lists = 0;
    Bytes message;
    while ((message = honest[i]->Next()).data.starts_with("6001\r")) {
      ++lists;
      EXPECT_LT(message.data.size(), 21u * 100);
    }
    EXPECT_EQ(message, next);
    EXPECT_GE(lists, 1u);
  }
  const long peak_kb = chat::test::ProcessStatusKb(server.Pid(), "VmHWM").value_or(-1);
  // The program under the sanitizers takes some tens of MB to start with;
  // copies of the nickname per member and per login would take gigabytes.
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 512 * 1024);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
  EXPECT_EQ(server.Stderr(), "");
}

// What the server has read of the `offered` bytes our socket `fd` (from
// `local_port`) took for its `server_port`: less what still waits in our send
// queue, and what waits unread in the server's receive queue (from
// /proc/net/tcp). Empty when that connection is not listed.
std::optional<std::size_t> ServerHasRead(int fd, int local_port, int server_port,
                                         std::size_t offered) {
  int ours = 0;
  if (::ioctl(fd, SIOCOUTQ, &ours) != 0) return std::nullopt;
  std::FILE* const table = std::fopen("/proc/net/tcp", "r");
  if (!table) return std::nullopt;
  std::optional<std::size_t> read;
  char line[512];
  while (std::fgets(line, sizeof line, table)) {
    unsigned local_address = 0, local = 0, remote_address = 0, remote = 0, state = 0;
    unsigned long tx_queue = 0, rx_queue = 0;
    if (std::sscanf(line, " %*d: %x:%x %x:%x %x %lx:%lx", &local_address, &local, &remote_address,
                    &remote, &state, &tx_queue, &rx_queue) == 7 &&
        static_cast<int>(local) == server_port && static_cast<int>(remote) == local_port) {
      const std::size_t waiting = static_cast<std::size_t>(ours) + rx_queue;
      read = offered - std::min(offered, waiting);
    }
  }
  std::fclose(table);
  return read;
}

// A connection that offers 300 MB of small messages is taken at the pace of
// its flood bound: the server reads a step of them and no more while it
// holds them back, so the rest waits with the system (TCP pushes back on the
// sender) and the server stays small.
TEST(ServerLoadTest, AFloodOfSmallMessagesWaitsWithTheSender) {
  ServerProcess server;
  const int port = server.StartListening({"--quiet"});
  ASSERT_GT(port, 0) << server.Error();
  Peer flood(port);
  flood.Send(kSkyLogin);
  ASSERT_EQ(flood.Next(), kSkyListed);

  std::string batch;
  while (batch.size() < (std::size_t{64} << 10)) batch += kSkySaysHi;
  constexpr std::size_t kOffer = std::size_t{300} << 20;
  std::size_t offered = 0;
  // Offers the flood until the sockets have taken nothing for `quiet` (true)
  // or until `until`; the relays of its own lines are read and dropped.
  const auto offer = [&](std::chrono::milliseconds quiet, Clock::time_point until) {
    auto taken_at = Clock::now();
    while (offered < kOffer && Clock::now() < until) {
      if (Clock::now() - taken_at >= quiet) return true;
      pollfd p{flood.fd(), POLLIN | POLLOUT, 0};
      ::poll(&p, 1, 50);
      if (p.revents & POLLIN) {
        char sink[4096];
        ::recv(flood.fd(), sink, sizeof sink, MSG_DONTWAIT);
      }
      if (!(p.revents & POLLOUT)) continue;
      const std::size_t at = offered % batch.size();
      const ssize_t n =
          ::send(flood.fd(), batch.data() + at, batch.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        offered += static_cast<std::size_t>(n);
        taken_at = Clock::now();
      }
    }
    return false;
  };
  // The system's buffers fill (on a loaded machine they may take a pause
  // on the way: what counts is what the server read, not what they took).
  ASSERT_TRUE(offer(1s, Clock::now() + 10s)) << "the server kept reading: " << offered << " bytes";
  // Offered on for a while: of the megabytes the system took, the server has
  // read the burst of its bound and a step beyond it.
  offer(1h, Clock::now() + 1500ms);
  const std::optional<std::size_t> read =
      ServerHasRead(flood.fd(), flood.LocalPort(), port, offered);
  ASSERT_TRUE(read) << "the connection is not in /proc/net/tcp";
  EXPECT_LT(*read, std::size_t{64} << 10) << "of " << offered << " bytes taken by the system";
  const long peak_kb = chat::test::ProcessStatusKb(server.Pid(), "VmHWM").value_or(-1);
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 64 * 1024);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
}

// One chat line as a member reads it: who sent it (the number of the
// sender) and its number among that sender's lines.
struct LineSeen {
  int sender;
  int number;
  bool operator==(const LineSeen&) const = default;
};

void PrintTo(const LineSeen& line, std::ostream* out) {
  *out << "s" << line.sender << "#" << line.number;
}

// A member that reads at a set pace and notes the chat lines it gets.
class PacedMember {
 public:
  PacedMember(int port, const std::string& from) : peer_(port, from) {}

  chat::test::LoopbackPeer& peer() { return peer_; }
  const std::vector<LineSeen>& lines() const { return lines_; }
  std::size_t read() const { return read_; }
  bool closed() const { return closed_; }

  // Reads what `budget` allows of what waits, without waiting.
  void ReadUpTo(std::size_t budget) {
    char chunk[16384];
    while (budget > 0 && !closed_) {
      const ssize_t n = ::recv(peer_.fd(), chunk, std::min(budget, sizeof chunk), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed_ = true;
      if (n <= 0) return;
      read_ += static_cast<std::size_t>(n);
      budget -= static_cast<std::size_t>(n);
      buffer_.append(chunk, static_cast<std::size_t>(n));
      Parse();
    }
  }

 private:
  // "6002\rs<sender>說: <number> ..." for each whole message.
  void Parse() {
    static const std::string kHead = "6002\rs";
    static const std::string kSays = "\xBB\xA1: ";
    std::size_t end;
    while ((end = buffer_.find('\x1B', at_)) != std::string::npos) {
      const std::string_view message(buffer_.data() + at_, end - at_);
      at_ = end + 1;
      if (!message.starts_with(kHead)) continue;
      const std::size_t says = message.find(kSays);
      LineSeen line{-1, -1};
      const char* const name = message.data() + kHead.size();
      std::from_chars(name, message.data() + says, line.sender);
      const char* const number = message.data() + says + kSays.size();
      std::from_chars(number, number + 8, line.number);
      lines_.push_back(line);
    }
    buffer_.erase(0, at_);
    at_ = 0;
  }

  chat::test::LoopbackPeer peer_;
  std::string buffer_;
  std::size_t at_ = 0;
  std::vector<LineSeen> lines_;
  std::size_t read_ = 0;
  bool closed_ = false;
};

// One machine's sixteen connections (its cap) send 64 KB lines at their
// full allowance, bursts included, while twenty members, each from an
// address of its own, read at 1 MB/s: the bound per address keeps what they
// are sent below what they read, so none is dropped as a slow consumer, and
// every member gets every line, in the same order.
TEST(ServerLoadTest, OneMachineAtItsFullAllowanceDropsNoMemberReadingAt1MBps) {
  constexpr int kSenders = 16;
  constexpr int kMembers = 20;
  constexpr int kLinesEach = 100;       // the burst of the bound in messages
  constexpr std::size_t kLine = 64000;  // bytes of each message, its ESC included
  constexpr double kReadPace = 1e6;     // bytes a second each member reads
  // What each member reads before the end: the address's burst and a second more.
  constexpr std::size_t kEnough = std::size_t{3} << 20;
  ServerProcess server;
  // Not --quiet: a member dropped is told at once in the log, while its
  // reader would still find the system's buffers to read for seconds.
  const int port = server.StartListening();
  ASSERT_GT(port, 0) << server.Error();

  std::vector<std::unique_ptr<PacedMember>> members;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(std::make_unique<PacedMember>(port, "127.0.1." + std::to_string(i + 1)));
    chat::test::LoopbackPeer& peer = members.back()->peer();
    ASSERT_TRUE(peer.connected()) << std::strerror(peer.connect_error());
    // The system holds little for it: what it does not read waits in the
    // server's queue.
    peer.SetReceiveBuffer(64 << 10);
    ASSERT_TRUE(peer.Send("1001\rm" + std::to_string(i) + "\r\x1B"));
  }
  struct Sender {
    std::unique_ptr<Peer> peer;
    std::string line;    // the line being sent
    std::size_t at = 0;  // of it, sent so far
    int next = 0;        // the number of the next line
  };
  std::vector<Sender> senders(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    senders[i].peer = std::make_unique<Peer>(port);
    senders[i].peer->Send("1001\rs" + std::to_string(i) + "\r\x1B");
  }
  const auto next_line = [&](Sender& sender, int index) {
    char number[16];
    std::snprintf(number, sizeof number, "%08d", sender.next++);
    sender.line = "1002\rs" + std::to_string(index) + "\r" + number;
    sender.line.append(kLine - sender.line.size() - 2, 'x').append("\r\x1B");
    sender.at = 0;
  };
  for (int i = 0; i < kSenders; ++i) next_line(senders[i], i);

  const auto start = Clock::now();
  const auto deadline = start + 60s;
  const auto all_enough = [&] {
    return std::all_of(members.begin(), members.end(),
                       [&](const auto& m) { return m->read() >= kEnough; });
  };
  const auto any_closed = [&] {
    return std::any_of(members.begin(), members.end(), [](const auto& m) { return m->closed(); });
  };
  while (!all_enough() && !any_closed() && Clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (const Sender& s : senders) {
      fds.push_back(
          {s.peer->fd(), static_cast<short>(POLLIN | (s.next <= kLinesEach ? POLLOUT : 0)), 0});
    }
    ::poll(fds.data(), fds.size(), 10);
    for (int i = 0; i < kSenders; ++i) {
      Sender& s = senders[i];
      if (fds[i].revents & POLLIN) {
        char sink[65536];
        while (::recv(s.peer->fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      }
      if (!(fds[i].revents & POLLOUT) || s.next > kLinesEach) continue;
      const ssize_t n = ::send(s.peer->fd(), s.line.data() + s.at, s.line.size() - s.at,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) s.at += static_cast<std::size_t>(n);
      if (s.at == s.line.size()) next_line(s, i);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto allowed = static_cast<std::size_t>(kReadPace * seconds);
    for (const auto& member : members) {
      if (allowed > member->read()) member->ReadUpTo(allowed - member->read());
    }
  }

  for (int i = 0; i < kMembers; ++i) {
    SCOPED_TRACE("m" + std::to_string(i));
    EXPECT_FALSE(members[i]->closed()) << "dropped after " << members[i]->read() << " bytes";
    EXPECT_GE(members[i]->read(), kEnough);
  }
  // The lines as the member that got the most has them: each sender's in
  // order, none missing; every other member got the same lines so far.
  const auto longest = std::max_element(members.begin(), members.end(), [](auto& a, auto& b) {
    return a->lines().size() < b->lines().size();
  });
  const std::vector<LineSeen>& all = (*longest)->lines();
  std::vector<int> next(kSenders, 0);
  for (const LineSeen& line : all) {
    ASSERT_TRUE(line.sender >= 0 && line.sender < kSenders) << testing::PrintToString(line);
    ASSERT_EQ(line.number, next[line.sender]++) << testing::PrintToString(line);
  }
  for (const auto& member : members) {
    const std::vector<LineSeen>& lines = member->lines();
    EXPECT_EQ(lines, std::vector<LineSeen>(all.begin(), all.begin() + lines.size()));
  }
  // Stopped before anyone leaves: every departure in the log is a drop.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
  const std::string log = server.Stderr();
  EXPECT_EQ(log.find("gone: "), std::string::npos) << log;
  EXPECT_EQ(log.find("more departures"), std::string::npos) << log;
}

}  // namespace

namespace {

// The fields of one whole message, its code first (its ESC dropped).
std::vector<std::string> FieldsOf(const std::string& message) {
  std::vector<std::string> fields;
  std::string_view rest(message);
  if (!rest.empty() && rest.back() == '\x1B') rest.remove_suffix(1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\r');
    fields.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return fields;
}

// A room large enough that every line goes out through the fan-out's
// threads, with members that said hello and legacy ones: each member gets
// every line of every sender once and in order, stamped only when it said
// hello, and nobody is dropped.
TEST(ServerFanoutTest, ALargeRoomOnSeveralThreadsGetsEveryLineInOrderInItsForm) {
  constexpr int kMembers = 150;  // past the fan-out's threshold of 128 connections
  constexpr int kSenders = 3;
  constexpr int kLines = 40;
  ServerProcess server;
  const int port =
      server.StartListening({"--quiet", "--no-announce", "--threads", "4", "--flood-limit", "0",
                             "--max-per-address", "0", "--history", "0"});
  ASSERT_GT(port, 0) << server.Error();
  std::vector<std::unique_ptr<Peer>> members;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(std::make_unique<Peer>(port));
    const std::string name = "m" + std::to_string(i);
    // A hello of version 1: the list comes whole, and the lines stamped.
    if (i % 2 == 0) members.back()->Send("1101\r1\r\r\r\x1B");
    members.back()->Send("1001\r" + name + "\r\x1B");
    // Logged in (its hello taken first) once its first list names it.
    for (;;) {
      const std::string message = members.back()->LoopbackPeer::Next(kTimeout);
      ASSERT_FALSE(message.empty()) << name << " got no list";
      if (message.rfind("6001\r", 0) == 0 && message.find("\"" + name + " ") != std::string::npos) {
        break;
      }
    }
  }
  for (int line = 0; line < kLines; ++line) {
    for (int s = 0; s < kSenders; ++s) {
      members[s]->Send("1002\rm" + std::to_string(s) + "\r" + std::to_string(s) + ":" +
                       std::to_string(line) + "\r\x1B");
    }
  }
  for (int i = 0; i < kMembers; ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    std::vector<int> next(kSenders, 0);
    int seen = 0;
    while (seen < kSenders * kLines) {
      const std::string message = members[i]->LoopbackPeer::Next(kTimeout);
      ASSERT_FALSE(message.empty()) << "after " << seen << " lines";
      const std::vector<std::string> fields = FieldsOf(message);
      if (fields[0] != "6002") continue;
      // Stamped: the line, its id and its time (no host mark: not the host).
      ASSERT_EQ(fields.size(), i % 2 == 0 ? 4u : 2u) << "the wrong form: " << message;
      const std::string& text = fields[1];
      const std::size_t colon = text.rfind(':');
      ASSERT_NE(colon, std::string::npos) << text;
      const int sender = text[colon - 1] - '0';
      ASSERT_TRUE(sender >= 0 && sender < kSenders) << text;
      EXPECT_EQ(text.substr(colon + 1), std::to_string(next[sender])) << "out of order: " << text;
      ++next[sender];
      ++seen;
    }
  }
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
  EXPECT_EQ(server.Stderr(), "");
}

}  // namespace
