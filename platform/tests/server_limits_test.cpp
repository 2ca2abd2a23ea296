// SPDX-License-Identifier: MIT
// The bounds of the room in the socket layer (caps, the queues' budget,
// timeouts, keepalive), and the send queue of shared chunks and lists.

#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/server_socket.h"
#include "platform/tests/server_fixture.h"
#include "protocol/message_reader.h"

namespace chat {
namespace {

using namespace test;  // the loop, the peer, ErrorReport and the fixture
using namespace std::chrono_literals;

struct Refusal {
  std::string address;
  std::string reason;
};

// "<i>", a marker of one connection's own bytes.
std::string Tag(std::size_t i) {
  std::string tag(1, '<');
  tag.append(std::to_string(i)).push_back('>');
  return tag;
}

SharedBytes Shared(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

// A text long enough to be shared, not copied.
const std::string kLongText = "6002\rsky\r" + std::string(400, 'L') + "\r\x1B";

// A listening server socket on an ephemeral loopback port, recording its
// events and the connections it refused.
class ServerLimitsTest : public test::ListeningServerTest {
 protected:
  void SetUp() override {
    ListeningServerTest::SetUp();
    server_.OnRefused = [this](const std::string& address, std::string_view reason) {
      refusals_.push_back({address, std::string(reason)});
    };
  }

  TCustomWinSocket& Last() {
    return static_cast<TCustomWinSocket&>(server_.Connection(server_.ConnectionCount() - 1));
  }
  // What reaches `peer` while the loop runs (until `want` bytes are in).
  static std::string ReadRunning(Peer& peer, std::size_t want) {
    std::string got;
    RunUntil([&] {
      got += peer.ReadNow();
      return got.size() >= want;
    });
    return got;
  }
  // What the server's core does with each read: tells the connection
  // whether a message stands unfinished, as a reader of its own sees it.
  void NoteUnfinished(TCustomWinSocket& connection, std::string_view bytes) {
    MessageReader& reader = readers_[connection.SocketHandle()];
    connection.NoteUnfinished(reader.Append(bytes));
    reader.DiscardComplete();
  }
  // The server has closed this peer's connection: its read has ended.
  static bool ClosedByServer(Peer& peer) {
    char byte;
    return ::recv(peer.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
  }

  std::vector<Refusal> refusals_;
  std::map<Handle, MessageReader> readers_;
};

// --- connections --------------------------------------------------------------

struct CapCase {
  const char* name;
  std::size_t max_connections;
  std::size_t max_per_address;
  std::size_t connects;
  std::size_t kept;
  const char* reason;  // of the one notice; empty when none is refused
};

class ConnectionCapTest : public ServerLimitsTest, public ::testing::WithParamInterface<CapCase> {};

// A connection over a cap is accepted and closed at once, never listed; one
// notice tells the owner however many were refused.
TEST_P(ConnectionCapTest, ConnectionsOverACapAreClosedAtOnceWithOneNotice) {
  const CapCase& c = GetParam();
  ServerLimits limits;
  limits.max_connections = c.max_connections;
  limits.max_per_address = c.max_per_address;
  server_.SetLimits(limits);
  std::vector<std::unique_ptr<Peer>> kept;
  for (std::size_t i = 0; i < c.kept; ++i) kept.push_back(Connect());
  std::vector<std::unique_ptr<Peer>> refused;
  for (std::size_t i = c.kept; i < c.connects; ++i) {
    refused.push_back(std::make_unique<Peer>(server_.LocalPort()));
    EXPECT_TRUE(RunUntil([&] { return ClosedByServer(*refused.back()); })) << "connect " << i;
  }
  EXPECT_EQ(server_.ConnectionCount(), c.kept);
  for (const auto& peer : kept) EXPECT_FALSE(ClosedByServer(*peer));
  if (std::string(c.reason).empty()) {
    EXPECT_TRUE(refusals_.empty());
  } else {
    ASSERT_EQ(refusals_.size(), 1u);
    EXPECT_EQ(refusals_[0].address, "127.0.0.1");
    EXPECT_EQ(refusals_[0].reason, c.reason);
  }
  // A released connection gives its place back.
  if (c.kept > 0 && c.connects > c.kept) {
    server_.Release(server_.Connection(0));
    auto again = Connect();
    EXPECT_EQ(server_.ConnectionCount(), c.kept);
  }
  EXPECT_TRUE(errors_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionCapTest,
    ::testing::Values(CapCase{"over_max_connections", 2, 0, 4, 2, "too many connections (2)"},
                      CapCase{"over_max_per_address", 100, 2, 4, 2,
                              "too many connections from one address (2)"},
                      CapCase{"per_address_zero_is_no_limit", 100, 0, 5, 5, ""},
                      CapCase{"within_both_caps", 3, 3, 3, 3, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the limits are set, connections stay below what the descriptors
// allow: over that they are refused like over any cap, with the cap the
// descriptors set in the notice, and the server stays idle (in a process of
// its own, whose descriptors are few, with no cap per address, so that only
// the descriptors can refuse these loopback peers).
TEST(ServerDescriptorCapTest, ConnectionsPastTheDescriptorsAreRefusedAndTheServerStaysIdle) {
  constexpr int kDescriptors = 64;
  constexpr int kConnects = kDescriptors + 16;
  constexpr auto kWindow = 1s;  // a measurement window, not a synchronisation
  constexpr double kIdleBound = 0.3;
  test::HelperProcess helper(CHAT_LISTEN_HELPER,
                             {"--nofile", std::to_string(kDescriptors), "--limits"});
  ASSERT_NE(helper.port(), 0) << "the helper did not start";
  std::vector<int> peers;
  for (int i = 0; i < kConnects; ++i) peers.push_back(test::ConnectWithoutWaiting(helper.port()));
  const std::string notice = helper.ReadLine(10s).value_or("");
  int cap = 0;
  ASSERT_EQ(std::sscanf(notice.c_str(), "refused too many connections (%d)", &cap), 1) << notice;
  ASSERT_GT(cap, 0);
  ASSERT_LT(cap, kDescriptors) << "the cap does not count the descriptors";
  // Every connect ends up accepted; the ones past the cap are closed by the
  // server (their read ends), the others stay open.
  std::vector<bool> ended(peers.size(), false);
  int closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (closed < kConnects - cap && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> waiting;
    for (const int fd : peers) waiting.push_back({fd, POLLIN, 0});
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      char byte;
      if (!ended[i] && (waiting[i].revents & POLLIN) &&
          ::recv(peers[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0) {
        ended[i] = true;
        ++closed;
      }
    }
  }
  EXPECT_EQ(closed, kConnects - cap);
  const double before = helper.CpuSeconds();
  std::this_thread::sleep_for(kWindow);
  const double used = helper.CpuSeconds() - before;
  int still_open = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    char byte;
    if (!ended[i] && ::recv(peers[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN) {
      ++still_open;
    }
  }
  EXPECT_EQ(still_open, cap) << "a connection within the cap was closed";
  for (const int fd : peers) ::close(fd);
  EXPECT_LT(used, kIdleBound);
}

TEST(ServerDescriptorCapTest, RaiseDescriptorLimitLiftsTheSoftLimitToTheHardOne) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  test::HelperProcess helper(CHAT_LISTEN_HELPER, {"--nofile", "64", "--raise"});
  ASSERT_NE(helper.port(), 0);
  EXPECT_EQ(helper.limit(), static_cast<unsigned long long>(ours.rlim_max));
}

// The system's own queue of connects: many connects wait while the loop is
// busy, none is dropped.
TEST_F(ServerLimitsTest, ManyConnectsWaitInTheListenQueue) {
  constexpr int kConnects = 64;  // far past the old backlog of 5
  std::vector<int> peers;
  for (int i = 0; i < kConnects; ++i)
    peers.push_back(test::ConnectWithoutWaiting(server_.LocalPort()));
  int established = 0;
  for (const int fd : peers) {
    pollfd p{fd, POLLOUT, 0};
    int so_error = -1;
    socklen_t len = sizeof so_error;
    if (::poll(&p, 1, 2000) > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 &&
        so_error == 0) {
      ++established;
    }
  }
  EXPECT_EQ(established, kConnects) << "connects dropped while the loop did not accept";
  EXPECT_TRUE(RunUntil([&] { return server_.ConnectionCount() == kConnects; }));
  for (const int fd : peers) ::close(fd);
}

// --- options of accepted connections -------------------------------------------

TEST_F(ServerLimitsTest, AcceptedConnectionsFindADeadPeerWithinMinutes) {
  auto peer = Connect();
  const int fd = Last().Descriptor();
  struct Option {
    const char* name;
    int level;
    int option;
    int want;  // 0: a switch that must be on
  };
  for (const Option& o : {Option{"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 0},
                          Option{"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 60},
                          Option{"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 10},
                          Option{"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 6},
                          // Data unacknowledged for as long as keepalive takes ends it too.
                          Option{"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 120000}}) {
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(fd, o.level, o.option, &value, &len), 0) << o.name;
    if (o.want == 0) {
      EXPECT_NE(value, 0) << o.name;
    } else {
      EXPECT_EQ(value, o.want) << o.name;
    }
  }
}

// --- the address --------------------------------------------------------------

TEST_F(ServerLimitsTest, TheAddressIsKeptFromTheAcceptAfterThePeerHasGone) {
  auto peer = Connect();
  TCustomWinSocket& connection = Last();
  peer->Reset();
  // The reset has reached this end (without running the loop, so the
  // connection is still open here).
  pollfd p{connection.Descriptor(), POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 2000), 0);
  EXPECT_EQ(connection.RemoteAddress(), "127.0.0.1");
  EXPECT_TRUE(RunUntil([&] { return !errors_.empty(); }));
}

// --- time ---------------------------------------------------------------------

// A message left unfinished past the timeout closes its connection like a
// receive error; blank bytes after the last ESC, a finished message and a
// connection that only listens do not.
TEST_F(ServerLimitsTest, AMessageLeftUnfinishedTimesOutTheOthersStay) {
  ServerLimits limits;
  limits.partial_timeout = 1s;
  server_.SetLimits(limits);
  struct Row {
    const char* name;
    std::string bytes;
    bool times_out;
  };
  const std::vector<Row> rows = {
      {"unfinished",
       "1003\r\x1B"
       "1002\rsky\rhi",
       true},
      {"blank_after_the_end", "1003\r\x1B \r\n\t", false},
      {"finished", "1002\rsky\rhi\r\x1B", false},
      {"listens_only", "", false},
  };
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<Handle> handles;
  std::string read_bytes;
  server_.OnClientRead = [&](TCustomWinSocket& socket, std::string_view bytes) {
    read_bytes += bytes;
    NoteUnfinished(socket, bytes);
  };
  std::size_t sent = 0;
  for (const Row& row : rows) {
    peers.push_back(Connect());
    handles.push_back(Last().SocketHandle());
    peers.back()->Send(row.bytes);
    sent += row.bytes.size();
  }
  ASSERT_TRUE(RunUntil([&] { return read_bytes.size() == sent; }));
  ASSERT_TRUE(RunUntil([&] { return !errors_.empty(); }, 10s));
  // Checks that the others stay: one timeout and a check interval longer.
  RunFor(1500ms);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], (ErrorReport{handles[0], TErrorEvent::eeReceive, ETIMEDOUT}));
  EXPECT_TRUE(ClosedByServer(*peers[0]));
  EXPECT_TRUE(RunUntil([&] { return server_.ConnectionCount() == rows.size() - 1; }));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_FALSE(ClosedByServer(*peers[i]));
  }
}

// The clock of an unfinished message runs from the start of that message:
// bytes trickled into it do not restart it, a read that finishes it stops
// it, and each new message of a long paste starts it again.
TEST_F(ServerLimitsTest, TheUnfinishedMessageClockRunsFromTheMessagesStart) {
  constexpr auto kTimeout = 2s;
  constexpr auto kStep = 250ms;  // between two pieces: far within the timeout
  constexpr int kSteps = 16;     // pieces over twice the timeout
  ServerLimits limits;
  limits.partial_timeout = kTimeout;
  server_.SetLimits(limits);
  server_.OnClientRead = [this](TCustomWinSocket& socket, std::string_view bytes) {
    NoteUnfinished(socket, bytes);
  };
  struct Row {
    const char* name;
    std::string first;
    std::string second;  // after the first step
    std::string piece;   // after every step
    std::string last;    // after the last step
    bool times_out;
  };
  const std::vector<Row> rows = {
      {"trickled_into_one_message", "1002\rsky\r", "", "x", "", true},
      {"split_then_finished", "1002\rsky\rh", "i\r\x1B", "", "", false},
      {"long_paste_of_many_messages", "1002\rsky\rl", "",
       "ine\r\x1B"
       "1002\rsky\rl",
       "ine\r\x1B", false},
  };
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<Handle> handles;
  for (const Row& row : rows) {
    peers.push_back(Connect());
    handles.push_back(Last().SocketHandle());
    peers.back()->Send(row.first);
  }
  for (int step = 0; step < kSteps; ++step) {
    RunFor(kStep);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (ClosedByServer(*peers[i])) continue;
      if (step == 0) peers[i]->Send(rows[i].second);
      peers[i]->Send(rows[i].piece);
    }
  }
  // A message trickled into is closed while the trickle goes on, not once
  // it stops.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    if (rows[i].times_out) {
      EXPECT_TRUE(ClosedByServer(*peers[i])) << "still open after the trickle";
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) peers[i]->Send(rows[i].last);
  // One timeout and a check interval after the last piece.
  RunFor(kTimeout + 1s);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const bool timed_out =
        std::count(errors_.begin(), errors_.end(),
                   ErrorReport{handles[i], TErrorEvent::eeReceive, ETIMEDOUT}) == 1;
    EXPECT_EQ(timed_out, rows[i].times_out);
    EXPECT_EQ(ClosedByServer(*peers[i]), rows[i].times_out);
  }
  EXPECT_EQ(errors_.size(), 1u);
}

// The rest of an unfinished message may wait unread while the handler holds
// its connection back: the timeout counts from when it is read again.
TEST_F(ServerLimitsTest, AMessageUnfinishedWhileItsConnectionIsPausedTimesOutOnlyAfter) {
  constexpr auto kTimeout = 1s;
  constexpr auto kHeld = 2500ms;  // paused for longer than the timeout
  ServerLimits limits;
  limits.partial_timeout = kTimeout;
  server_.SetLimits(limits);
  bool hold = true;
  server_.OnClientRead = [&](TCustomWinSocket& socket, std::string_view bytes) {
    NoteUnfinished(socket, bytes);
    if (hold) socket.PauseReads(100ms);
  };
  auto peer = Connect();
  peer->Send("1002\rsky\rhi");
  RunFor(kHeld);
  EXPECT_TRUE(errors_.empty());
  hold = false;
  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunUntil([&] { return !errors_.empty(); }, 10s));
  // Counted from a check during the last pause at the earliest, a quarter
  // of the timeout before it ended.
  EXPECT_GE(std::chrono::steady_clock::now() - resumed, kTimeout / 2);
  EXPECT_EQ(errors_[0].code, ETIMEDOUT);
}

// --- closing ------------------------------------------------------------------

// What was queued for a timed-out peer before its close is handed to the
// system first: here a departure said to the others, in the handler of the
// timeout of a connection checked before it in the same pass.
TEST_F(ServerLimitsTest, ATimedOutPeerGetsWhatWasQueuedForItBeforeTheClose) {
  ServerLimits limits;
  limits.partial_timeout = 1s;
  server_.SetLimits(limits);
  auto first = Connect();
  TCustomWinSocket& first_connection = Last();
  const Handle first_handle = first_connection.SocketHandle();
  auto second = Connect();
  TCustomWinSocket& second_connection = Last();
  const std::string kDeparture = "6002\rfirst left\r\x1B";
  server_.OnClientError = [&](Handle handle, TErrorEvent kind, FailureCause, int& code) {
    errors_.push_back({handle, kind, code});
    code = 0;
    if (handle == first_handle) Send(second_connection, kDeparture);
  };
  // The second's message begins no earlier than the first's: whenever the
  // second is over its time, so is the first, which is checked before it.
  first_connection.NoteUnfinished(MessageReader::Unfinished::kBegun);
  second_connection.NoteUnfinished(MessageReader::Unfinished::kBegun);
  ASSERT_TRUE(RunUntil([&] { return errors_.size() == 2; }, 10s));
  EXPECT_EQ(errors_[1].code, ETIMEDOUT);
  EXPECT_EQ(first->Read(1, 100), "");
  EXPECT_EQ(second->Read(kDeparture.size()), kDeparture);
  EXPECT_TRUE(ClosedByServer(*second));
}

TEST_F(ServerLimitsTest, AReleaseHandsOverWhatIsQueuedFirst) {
  auto peer = Connect();
  Send(Last(), "6002\ranswer\r\x1B");
  server_.Release(Last());
  EXPECT_EQ(peer->Read(100, 2000), "6002\ranswer\r\x1B");
}

TEST_F(ServerLimitsTest, FlushNowHandsOverWithoutTheLoop) {
  auto peer = Connect();
  TCustomWinSocket& connection = Last();
  Send(connection, "first ");
  connection.SendShared(Shared("second"));
  connection.FlushNow();
  connection.Close();
  EXPECT_EQ(peer->Read(100, 2000), "first second");
}

// --- paused reads -------------------------------------------------------------

// A paused connection is not read for the delay; then the read handler runs
// again with no bytes, and only after it (when it does not pause again) is
// the socket read: what arrived meanwhile comes in a read of its own.
TEST_F(ServerLimitsTest, PausedReadsResumeWithTheReadEvent) {
  constexpr auto kDelay = 300ms;
  // Qt's coarse timers may fire up to 5 % early.
  constexpr auto kAtLeast = kDelay * 9 / 10;
  for (const std::string meanwhile : {"b", ""}) {
    SCOPED_TRACE(meanwhile.empty() ? "nothing meanwhile" : "bytes meanwhile");
    std::vector<std::string> reads;
    std::chrono::steady_clock::time_point paused_at;
    std::chrono::steady_clock::duration gap{};
    server_.OnClientRead = [&](TCustomWinSocket& socket, std::string_view bytes) {
      reads.emplace_back(bytes);
      if (reads.size() == 1) {
        socket.PauseReads(std::chrono::duration_cast<std::chrono::milliseconds>(kDelay));
        paused_at = std::chrono::steady_clock::now();
      } else if (reads.size() == 2) {
        gap = std::chrono::steady_clock::now() - paused_at;
      }
    };
    auto peer = Connect();
    peer->Send("a");
    ASSERT_TRUE(RunUntil([&] { return reads.size() == 1; }));
    peer->Send(meanwhile);
    std::vector<std::string> expected{"a", ""};
    if (!meanwhile.empty()) expected.push_back(meanwhile);
    ASSERT_TRUE(RunUntil([&] { return reads.size() >= expected.size(); }));
    EXPECT_EQ(reads, expected);
    EXPECT_GE(gap, kAtLeast);
    // Reads are watched again: a later line is read without another pause.
    peer->Send("c");
    ASSERT_TRUE(RunUntil([&] { return reads.size() > expected.size(); }))
        << "reads not watched again";
    EXPECT_EQ(reads.back(), "c");
    server_.Release(Last());
  }
}

// A handler that still holds messages back pauses again at every resume:
// the connection is not read meanwhile, however much waits, and of what
// waited at its first read it got one step. The rest stays with the system
// (TCP pushes back on the sender) until the handler no longer pauses.
TEST_F(ServerLimitsTest, AConnectionPausedAgainAtEveryResumeIsReadNoMore) {
  constexpr auto kPause = 20ms;
  constexpr std::size_t kResumes = 5;
  std::vector<std::size_t> reads;  // the size of each read
  bool hold = true;
  server_.OnClientRead = [&](TCustomWinSocket& socket, std::string_view bytes) {
    reads.push_back(bytes.size());
    if (hold) socket.PauseReads(kPause);
  };
  auto peer = Connect();
  // As much as the sockets take without the server reading.
  const std::string chunk(std::size_t{64} << 10, 'x');
  std::size_t sent = 0;
  for (ssize_t n; (n = ::send(peer->fd(), chunk.data(), chunk.size(), MSG_DONTWAIT)) > 0;) {
    sent += static_cast<std::size_t>(n);
  }
  ASSERT_GT(sent, 4 * TServerSocket::kReadStep);
  ASSERT_TRUE(RunUntil([&] { return reads.size() > kResumes; }));
  EXPECT_GT(reads[0], 0u);
  EXPECT_LE(reads[0], TServerSocket::kReadStep);
  EXPECT_EQ(std::vector<std::size_t>(reads.begin() + 1, reads.end()),
            std::vector<std::size_t>(reads.size() - 1, 0));
  hold = false;
  std::size_t got = 0;
  EXPECT_TRUE(RunUntil([&] {
    got = 0;
    for (const std::size_t n : reads) got += n;
    return got == sent;
  })) << got
      << " of " << sent;
  EXPECT_TRUE(errors_.empty());
}

// CPU seconds this process has used.
double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A paused connection is out of the loop's watch: a reset the system keeps
// reporting for it meanwhile must not keep the loop busy. It is reported once
// the pause is over.
TEST_F(ServerLimitsTest, APausedConnectionWhosePeerResetsLeavesTheLoopIdle) {
  constexpr auto kPause = 1000ms;
  constexpr auto kWindow = 500ms;      // a measurement window within the pause
  constexpr double kIdleBound = 0.25;  // a spinning loop uses nearly all of it
  server_.OnClientRead = [&](TCustomWinSocket& socket, std::string_view bytes) {
    if (!bytes.empty()) socket.PauseReads(kPause);
  };
  auto peer = Connect();
  const Handle handle = Last().SocketHandle();
  peer->Send("a");
  pollfd p{Last().Descriptor(), POLLIN, 0};
  ASSERT_TRUE(RunUntil([&] { return ::poll(&p, 1, 0) == 0; })) << "the byte was not read";
  peer->Reset();
  const double before = OwnCpuSeconds();
  test::RunBlockingFor(kWindow);
  EXPECT_LT(OwnCpuSeconds() - before, kIdleBound);
  ASSERT_TRUE(RunUntil([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_, (std::vector<ErrorReport>{{handle, TErrorEvent::eeDisconnect, ECONNRESET}}));
}

// A reset that comes while the handler holds messages back (and pauses again
// at every resume, so the socket is never read) ends the connection at the
// end of the pause, not once what it sent before has been handled.
TEST_F(ServerLimitsTest, AResetWhileTheHandlerHoldsMessagesBackIsReportedAtTheEndOfThePause) {
  server_.OnClientRead = [&](TCustomWinSocket& socket, std::string_view) {
    socket.PauseReads(20ms);
  };
  auto peer = Connect();
  const Handle handle = Last().SocketHandle();
  peer->Send("a");
  pollfd p{Last().Descriptor(), POLLIN, 0};
  ASSERT_TRUE(RunUntil([&] { return ::poll(&p, 1, 0) == 0; })) << "the byte was not read";
  peer->Send("more that is never read");
  peer->Reset();
  ASSERT_TRUE(RunUntil([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_, (std::vector<ErrorReport>{{handle, TErrorEvent::eeDisconnect, ECONNRESET}}));
}

// --- the queues' budget -------------------------------------------------------

class QueueBudgetTest : public ServerLimitsTest {
 protected:
  // The budget of every queue together, 1 MiB in these tests; each other
  // bound keeps its default.
  static constexpr std::size_t kBudget = std::size_t{1} << 20;
  void SetUp() override {
    ServerLimitsTest::SetUp();
    ServerLimits limits;
    limits.max_queued = kBudget;
    server_.SetLimits(limits);
  }

  // A connection whose peer never reads and whose socket holds little, so
  // that what is queued for it stays queued.
  std::unique_ptr<Peer> ConnectStalled() {
    auto peer = Connect();
    peer->SetReceiveBuffer(4096);
    const int small = 4096;
    ::setsockopt(Last().Descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return peer;
  }
};

// Past the budget of all queues together the largest queue is the slow
// consumer (send error, ENOBUFS), though no queue is past its own bound.
TEST_F(QueueBudgetTest, PastTheBudgetTheLargestQueueFails) {
  auto stalled = ConnectStalled();
  const Handle stalled_handle = Last().SocketHandle();
  ServerConnection& stalled_connection = Last();
  auto reader = Connect();
  ServerConnection& reader_connection = Last();
  for (int i = 0; i < 6 && errors_.empty(); ++i) {
    // Pieces of their own (one piece sent again would be held once).
    Send(stalled_connection, std::string(std::size_t{256} << 10, static_cast<char>('a' + i)));
    Send(reader_connection, "6002\rline\r\x1B");
  }
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], (ErrorReport{stalled_handle, TErrorEvent::eeSend, ENOBUFS}));
  EXPECT_FALSE(ReadRunning(*reader, 1).empty());
}

// The largest queue is judged only after it has handed the system what it
// takes: a reader that keeps reading, queued past the budget in one pass by
// a little, is not the slow consumer.
TEST_F(QueueBudgetTest, TheLargestQueueSendsBeforeItIsJudged) {
  auto reader = Connect();
  ServerConnection& connection = Last();
  const int room = 64 << 10;  // what its socket takes at once, far more than the excess
  ::setsockopt(Last().Descriptor(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  // Pieces of their own, each given back whole once sent.
  constexpr std::size_t kPiece = std::size_t{16} << 10;
  constexpr std::size_t kPieces = kBudget / kPiece + 1;
  test::Drain drain(reader->fd(), kPieces * kPiece);
  for (std::size_t i = 0; i < kPieces; ++i) {
    connection.SendShared(Shared(std::string(kPiece, static_cast<char>('a' + i % 26))));
  }
  EXPECT_TRUE(errors_.empty()) << "judged before it could send";
  EXPECT_TRUE(RunUntil([&] { return drain.done(); }, 20s));
  EXPECT_EQ(drain.got(), kPieces * kPiece);
}

// Counted as memory held, not only as bytes: many small entries cost their
// bookkeeping too.
TEST_F(QueueBudgetTest, ManySmallEntriesCountTheirBookkeeping) {
  auto stalled = ConnectStalled();
  ServerConnection& connection = Last();
  constexpr std::size_t kRoom = std::size_t{64} << 10;  // what the budget leaves
  Send(connection, std::string(kBudget - kRoom, 'p'));
  // One shared chunk, held once however often it is queued; more entries of
  // it than the rest of the budget holds (at least their pointer each), far
  // less payload than the connection's own bound.
  const SharedBytes line = Shared(kLongText);
  const std::size_t entries = kRoom / sizeof(SharedBytes) * 3 / 2;
  ASSERT_LT(entries * line->size(), TServerSocket::kSendQueueLimit / 2);
  for (std::size_t i = 0; i < entries && errors_.empty(); ++i) connection.SendShared(line);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].code, ENOBUFS);
}

// Memory is given back as queues drain: much more than the budget passes
// through a reader that keeps reading.
TEST_F(QueueBudgetTest, QueuesThatDrainGiveTheirMemoryBack) {
  auto reader = Connect();
  ServerConnection& connection = Last();
  // The socket takes little at a time, so each piece waits in the queue.
  const int small = 4096;
  ::setsockopt(Last().Descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string piece(kBudget * 3 / 4, 'r');
  constexpr int kPieces = 8;
  test::Drain drain(reader->fd(), piece.size() * kPieces);
  for (int i = 1; i <= kPieces; ++i) {
    connection.SendShared(Shared(piece));
    ASSERT_TRUE(RunUntil([&] { return drain.got() >= piece.size() * i; }, 20s));
  }
  EXPECT_TRUE(errors_.empty());
}

// --- shared chunks and lists --------------------------------------------------

TEST_F(ServerLimitsTest, SharedChunksKeepTheirOrderAmongCopies) {
  for (const std::string& text : {std::string("6002\rsky\r\x1B"), kLongText}) {
    SCOPED_TRACE(text.size());
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(Connect());
    const SharedBytes line = Shared(text);
    for (std::size_t i = 0; i < server_.ConnectionCount(); ++i) {
      ServerConnection& connection = server_.Connection(i);
      Send(connection, Tag(i));
      connection.SendShared(line);
      Send(connection, "<end>");
    }
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const std::string want = Tag(i) + text + "<end>";
      EXPECT_EQ(ReadRunning(*peers[i], want.size()), want);
    }
    while (server_.ConnectionCount() > 0) server_.Release(server_.Connection(0));
  }
}

// A pass that flushes a large room hands the writes to several threads: each
// connection still gets its bytes whole and in order, and a send that fails
// there raises its error on the loop's thread, where the handler may queue
// more for the others.
TEST_F(ServerLimitsTest, AFlushOfALargeRoomKeepsEveryConnectionsOrder) {
  constexpr std::size_t kRoom = 100;  // more than one flush writes on its own
  std::vector<std::unique_ptr<Peer>> peers;
  for (std::size_t i = 0; i < kRoom; ++i) peers.push_back(Connect());
  ServerConnection& failing = server_.Connection(kRoom / 2);
  const Handle failing_handle = failing.SocketHandle();
  ::shutdown(static_cast<TCustomWinSocket&>(failing).Descriptor(), SHUT_WR);
  server_.OnClientError = [&](Handle handle, TErrorEvent kind, FailureCause, int& code) {
    errors_.push_back({handle, kind, code});
    code = 0;
    for (std::size_t i = 0; i < server_.ConnectionCount(); ++i) {
      Send(server_.Connection(i), "<after>");
    }
  };
  const SharedBytes line = Shared(kLongText);
  for (std::size_t i = 0; i < kRoom; ++i) {
    ServerConnection& connection = server_.Connection(i);
    Send(connection, Tag(i));
    connection.SendShared(line);
  }
  for (std::size_t i = 0; i < kRoom; ++i) {
    if (i == kRoom / 2) continue;
    const std::string want = Tag(i) + kLongText + "<after>";
    EXPECT_EQ(ReadRunning(*peers[i], want.size()), want) << "connection " << i;
  }
  EXPECT_EQ(errors_, (std::vector<ErrorReport>{{failing_handle, TErrorEvent::eeSend, EPIPE}}));
}

// In a flush on several threads a socket that takes only part of its queue
// is watched for room: the rest reaches every peer, each reading in a thread
// of its own.
TEST_F(ServerLimitsTest, AParallelFlushLeavesNoConnectionStalled) {
  constexpr std::size_t kRoom = 70;                  // enough for the write threads
  const std::string big(std::size_t{1} << 20, 'w');  // far more than a small socket takes
  std::vector<std::unique_ptr<Peer>> peers;
  for (std::size_t i = 0; i < kRoom; ++i) {
    peers.push_back(Connect());
    const int small = 4096;
    ::setsockopt(Last().Descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  const SharedBytes chunk = Shared(big);
  for (std::size_t i = 0; i < kRoom; ++i) server_.Connection(i).SendShared(chunk);
  std::vector<std::unique_ptr<test::Drain>> drains;
  for (const auto& peer : peers)
    drains.push_back(std::make_unique<test::Drain>(peer->fd(), big.size()));
  EXPECT_TRUE(RunUntil(
      [&] {
        return std::all_of(drains.begin(), drains.end(), [](const auto& d) { return d->done(); });
      },
      60s));
  for (std::size_t i = 0; i < kRoom; ++i) {
    EXPECT_EQ(drains[i]->got(), big.size()) << "connection " << i << " stalled";
  }
  EXPECT_TRUE(errors_.empty());
}

// A list still waiting whole is replaced by the newer one, which goes where
// the newer one was queued; one that has begun to go is finished first.
TEST_F(ServerLimitsTest, ANewerListReplacesOneThatWaitsWhole) {
  auto peer = Connect();
  TCustomWinSocket& connection = Last();
  connection.SendList(Shared("6001\rold\r\x1B"));
  Send(connection, "6002\ra\r\x1B");
  connection.SendList(Shared("6001\rnew\r\x1B"));
  Send(connection, "6002\rb\r\x1B");
  const std::string want =
      "6002\ra\r\x1B"
      "6001\rnew\r\x1B"
      "6002\rb\r\x1B";
  EXPECT_EQ(ReadRunning(*peer, want.size()), want);

  // A list the system has begun to take is not replaced.
  const int small = 4096;
  ::setsockopt(connection.Descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string big = "6001\r" + std::string(std::size_t{1} << 20, 'n') + "\r\x1B";
  connection.SendList(Shared(big));
  connection.FlushNow();  // part of it goes
  connection.SendList(Shared("6001\rlast\r\x1B"));
  const std::string tail = big + "6001\rlast\r\x1B";
  std::string got;
  EXPECT_TRUE(RunUntil(
      [&] {
        got += peer->ReadNow();
        return got.size() >= tail.size();
      },
      20s));
  EXPECT_TRUE(got == tail) << "a list that had begun to go was cut or replaced";
  EXPECT_TRUE(errors_.empty());
}

}  // namespace
}  // namespace chat
