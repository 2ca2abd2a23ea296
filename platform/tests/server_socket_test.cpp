// SPDX-License-Identifier: MIT
#include "platform/server_socket.h"

#include <netinet/tcp.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/client_socket.h"
#include "platform/tests/server_fixture.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"

namespace chat {
namespace {

using namespace test;  // the loop, the peer, ErrorReport and the fixture
using namespace std::chrono_literals;

// A listening server socket on an ephemeral loopback port, recording its events.
class ServerSocketTest : public test::ListeningServerTest {
 protected:
  ServerConnection& Last() { return server_.Connection(server_.ConnectionCount() - 1); }
};

TEST_F(ServerSocketTest, ListensOnAnEphemeralPortAndGuardsItsSettings) {
  EXPECT_TRUE(server_.Active());
  EXPECT_NE(server_.LocalPort(), 0);
  server_.SetPort(0);  // the value it has: no failure
  try {
    server_.SetPort(7878);
    FAIL() << "no failure";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), "Can't change value while socket is active");
  }
  EXPECT_EQ(server_.Port(), 0);
}

TEST_F(ServerSocketTest, BindingATakenPortFailsWithTheSystemText) {
  TServerSocket second;
  second.SetBindAddress("127.0.0.1");
  second.SetPort(server_.LocalPort());
  try {
    second.SetActive(true);
    FAIL() << "no failure";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), "Windows socket error: " + std::string(std::strerror(EADDRINUSE)) +
                               " (" + std::to_string(EADDRINUSE) + "), on API 'bind'");
  }
  EXPECT_FALSE(second.Active());
  // It may be activated again, for instance on another port.
  second.SetPort(0);
  second.SetActive(true);
  EXPECT_TRUE(second.Active());
}

// Where the system speaks the user's language, its message reaches the
// program's texts as CP950, not as the locale's UTF-8 bytes.
TEST_F(ServerSocketTest, TheSystemTextInAChineseLocaleIsCp950) {
  const std::string saved_locale = std::setlocale(LC_ALL, nullptr);
  const char* const saved_language = std::getenv("LANGUAGE");
  const std::string language = saved_language ? saved_language : "";
  ::setenv("LANGUAGE", "zh_TW", 1);
  const bool chinese = std::setlocale(LC_ALL, "C.UTF-8") &&
                       static_cast<unsigned char>(std::strerror(EADDRINUSE)[0]) >= 0x80;
  const std::string system_text = std::strerror(EADDRINUSE);
  std::string message;
  if (chinese) {
    TServerSocket second;
    second.SetBindAddress("127.0.0.1");
    second.SetPort(server_.LocalPort());
    try {
      second.SetActive(true);
    } catch (const ESocketError& e) {
      message = e.Message();
    }
  }
  std::setlocale(LC_ALL, saved_locale.c_str());
  if (saved_language) {
    ::setenv("LANGUAGE", language.c_str(), 1);
  } else {
    ::unsetenv("LANGUAGE");
  }
  if (!chinese) GTEST_SKIP() << "the system has no Chinese messages";
  EXPECT_EQ(message, "Windows socket error: " + Utf8ToCp950(system_text) + " (" +
                         std::to_string(EADDRINUSE) + "), on API 'bind'");
  EXPECT_EQ(Cp950ToUtf8(message), "Windows socket error: " + system_text + " (" +
                                      std::to_string(EADDRINUSE) + "), on API 'bind'");
}

TEST_F(ServerSocketTest, LowSixteenBitsOfThePortAreUsed) {
  TServerSocket probe;
  probe.SetBindAddress("127.0.0.1");
  probe.SetPort(0);
  probe.SetActive(true);
  const int free_port = probe.LocalPort();
  probe.SetActive(false);
  TServerSocket wide;
  wide.SetBindAddress("127.0.0.1");
  wide.SetPort(0x10000 + free_port);
  wide.SetActive(true);
  EXPECT_EQ(wide.LocalPort(), free_port);
}

// What a test hangs on a connection: a number, and a count of those gone.
// The count is shared: a connection still open when the test ends goes with
// the fixture's server, after the test's own variables.
struct TagContext final : ConnectionContext {
  TagContext(int tag, std::shared_ptr<int> gone) : tag(tag), gone(std::move(gone)) {}
  ~TagContext() override { ++*gone; }
  const int tag;
  const std::shared_ptr<int> gone;
};

// Each accepted connection is told once, listed already and before any of
// its reads, so that what it is sent from then on can be known; the context
// hung on it at its accept is there at its reads and goes once its release is swept.
TEST_F(ServerSocketTest, EachAcceptIsToldBeforeTheConnectionsFirstRead) {
  std::vector<std::string> events;
  const auto gone = std::make_shared<int>(0);
  server_.OnClientConnect = [&](TCustomWinSocket& socket) {
    events.push_back("connect " + std::to_string(server_.ConnectionCount()));
    socket.SetContext(std::make_unique<TagContext>(7, gone));
  };
  server_.OnClientRead = [&](TCustomWinSocket& socket, std::string_view bytes) {
    const auto* tag = static_cast<const TagContext*>(socket.Context());
    events.push_back("read " + std::string(bytes) + " " + std::to_string(tag->tag));
  };
  auto first = Connect();
  first->Send("a");
  ASSERT_TRUE(RunUntil([&] { return events.size() == 2; }));
  auto second = Connect();
  EXPECT_EQ(events, (std::vector<std::string>{"connect 1", "read a 7", "connect 2"}));
  EXPECT_EQ(*gone, 0);
  // A release is swept after the handler that asked for it.
  server_.Release(server_.Connection(0));
  EXPECT_TRUE(RunUntil([&] { return *gone == 1; }));
}

TEST_F(ServerSocketTest, ConnectionsAreListedInAcceptOrderWithFreshHandles) {
  std::vector<std::unique_ptr<Peer>> peers;
  std::set<Handle> seen;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(Connect());
    const Handle handle = Last().SocketHandle();
    EXPECT_NE(handle, 0u);
    EXPECT_NE(handle, kInvalidHandle);
    EXPECT_TRUE(seen.insert(handle).second) << "handle given twice: " << handle;
  }
  // Connection i belongs to peer i.
  for (std::size_t i = 0; i < peers.size(); ++i) {
    Send(server_.Connection(i), "to " + std::to_string(i));
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    RunUntil([&] { return false; }, 20ms);
    EXPECT_EQ(peers[i]->Read(4), "to " + std::to_string(i));
  }
  // A release keeps the others in order; a later connection never gets an old handle.
  server_.Release(server_.Connection(1));
  ASSERT_EQ(server_.ConnectionCount(), 2u);
  peers.push_back(Connect());
  EXPECT_TRUE(seen.insert(Last().SocketHandle()).second);
  EXPECT_EQ(server_.ConnectionCount(), 3u);
}

TEST_F(ServerSocketTest, RemoteAddressAndHandleOfAClosedConnection) {
  auto peer = Connect();
  ServerConnection& connection = Last();
  EXPECT_EQ(connection.RemoteAddress(), "127.0.0.1");
  connection.Close();
  EXPECT_EQ(connection.SocketHandle(), kInvalidHandle);
  EXPECT_EQ(connection.RemoteAddress(), "");
  Send(connection, "nothing");  // does nothing
  // Listed until the deferred release has run.
  EXPECT_EQ(server_.ConnectionCount(), 1u);
  EXPECT_TRUE(RunUntil([&] { return server_.ConnectionCount() == 0; }));
  EXPECT_EQ(peer->Read(1, 200), "");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ServerSocketTest, BytesCutAcrossWritesArriveWhole) {
  std::string received;
  server_.OnClientRead = [&](TCustomWinSocket&, std::string_view bytes) { received += bytes; };
  auto peer = Connect();
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  const std::string message = "1002\rsky\r" + all_bytes + "\r\x1B";
  for (std::size_t at = 0; at < message.size(); at += 7) {
    peer->Send(message.substr(at, 7));
    RunFor(2ms);
  }
  EXPECT_TRUE(RunUntil([&] { return received.size() >= message.size(); }));
  EXPECT_EQ(received, message);
}

// Replies queued in a handler leave in the loop's next pass, before it waits:
// one more pass that never waits must have handed them to the system, and a
// stream of other posted events must not hold them back.
TEST_F(ServerSocketTest, RepliesQueuedInAHandlerLeaveBeforeTheLoopWaits) {
  bool handled = false;
  server_.OnClientRead = [&](TCustomWinSocket& socket, std::string_view bytes) {
    const std::string got(bytes);
    Send(socket, "a:" + got);
    Send(socket, "b:" + got);
    handled = true;
  };
  auto peer = Connect();
  peer->Send("x");
  ASSERT_TRUE(RunUntil([&] { return handled; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(peer->Read(6, 100), "a:xb:x");

  // Each posted step posts the next until the flag drops; the flag outlives the test.
  const auto storm = std::make_shared<bool>(true);
  struct Repost {
    std::shared_ptr<bool> on;
    void operator()() const {
      if (*on) QMetaObject::invokeMethod(&test::App(), Repost{on}, Qt::QueuedConnection);
    }
  };
  Repost{storm}();
  peer->Send("y");
  std::string got;
  EXPECT_TRUE(RunUntil([&] {
    got += peer->ReadNow();
    return got.size() >= 6;
  }));
  *storm = false;
  EXPECT_EQ(got, "a:yb:y");
}

TEST_F(ServerSocketTest, ALargeSendToASlowReaderArrivesWholeAndInOrder) {
  auto peer = Connect();
  std::string big(std::size_t{4} << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 8);
  Send(Last(), big);
  Send(Last(), "tail");
  std::string got;
  const std::size_t want = big.size() + 4;
  EXPECT_TRUE(RunUntil(
      [&] {
        // A slow reader: a little at a time.
        char buffer[16384];
        const ssize_t n = ::recv(peer->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        return got.size() >= want;
      },
      30s));
  ASSERT_EQ(got.size(), want);
  EXPECT_TRUE(got == big + "tail") << "bytes changed or out of order";
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ServerSocketTest, ABurstPastTheQueueBoundReachesReadersThatKeepReading) {
  // A relay like the chat server's: whatever one peer sends goes to everyone.
  auto sender = Connect();
  std::vector<std::unique_ptr<Peer>> readers;
  readers.push_back(Connect());
  readers.push_back(Connect());
  server_.OnClientRead = [this](TCustomWinSocket&, std::string_view bytes) {
    for (std::size_t i = 0; i < server_.ConnectionCount(); ++i) {
      Send(server_.Connection(i), bytes);
    }
  };
  const std::size_t burst = TServerSocket::kSendQueueLimit * 3;
  // Every peer reads in a thread of its own, whatever the server's loop does.
  test::Drain echo(sender->fd(), burst);
  std::vector<std::unique_ptr<test::Drain>> drains;
  for (const auto& reader : readers)
    drains.push_back(std::make_unique<test::Drain>(reader->fd(), burst));
  std::thread writer([&] { sender->Send(std::string(burst, 'b')); });
  const bool all = RunUntil(
      [&] {
        bool done = echo.done();
        for (const auto& drain : drains) done = done && drain->done();
        return done;
      },
      60s);
  writer.join();
  EXPECT_TRUE(all);
  EXPECT_TRUE(errors_.empty()) << "a reader that keeps reading was taken for a slow consumer";
  EXPECT_EQ(echo.got(), burst);
  std::vector<std::size_t> got;
  for (const auto& drain : drains) got.push_back(drain->got());
  EXPECT_EQ(got, std::vector<std::size_t>(readers.size(), burst));
}

// The bound is judged after the socket has been handed what it takes: the
// bound and a little more, queued in one pass for a reader that keeps
// reading, all arrives.
TEST_F(ServerSocketTest, TheBoundAndALittleQueuedInOnePassReachAReaderThatKeepsReading) {
  auto reader = Connect();
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  constexpr std::size_t kALittle = std::size_t{16} << 10;  // far below what a socket takes at once
  const std::size_t total = TServerSocket::kSendQueueLimit + kALittle;
  test::Drain drain(reader->fd(), total);
  ServerConnection& connection = Last();
  for (std::size_t queued = 0; queued < total; queued += kPiece) {
    Send(connection, std::string(std::min(kPiece, total - queued), 'q'));
  }
  EXPECT_TRUE(errors_.empty()) << "judged before handing the socket what it takes";
  EXPECT_TRUE(RunUntil([&] { return drain.done(); }, 60s));
  EXPECT_EQ(drain.got(), total);
}

TEST_F(ServerSocketTest, ASlowConsumerFailsOnceAndTheOthersStillGetTheirData) {
  auto stalled = Connect();
  stalled->SetReceiveBuffer(64 << 10);  // the system holds little for it
  const Handle stalled_handle = Last().SocketHandle();
  auto reader = Connect();
  bool in_send = false;
  bool raised_inside_send = false;
  server_.OnClientError = [&](Handle handle, TErrorEvent kind, FailureCause, int& code) {
    errors_.push_back({handle, kind, code});
    raised_inside_send = in_send;
    code = 0;
    // The handler's own broadcast reaches the failing connection too: no second event.
    for (std::size_t i = 0; i < server_.ConnectionCount(); ++i) {
      Send(server_.Connection(i), "list");
    }
  };
  const std::string chunk(std::size_t{512} << 10, 'z');
  std::string got;
  std::size_t sent_to_reader = 0;
  for (int round = 0; round < 48; ++round) {
    const std::size_t count = server_.ConnectionCount();
    for (std::size_t i = 0; i < count && i < server_.ConnectionCount(); ++i) {
      ServerConnection& connection = server_.Connection(i);
      if (connection.SocketHandle() == kInvalidHandle) continue;
      in_send = true;
      Send(connection, chunk);
      in_send = false;
    }
    sent_to_reader += chunk.size();
    // The reader takes each round before the next is queued, however slowly
    // the machine runs: its queue never nears the bound, the stalled one's
    // grows by a chunk a round.
    ASSERT_TRUE(RunUntil(
        [&] {
          got += reader->ReadNow();
          return got.size() >= sent_to_reader;
        },
        20s))
        << "round " << round;
  }
  EXPECT_TRUE(RunUntil(
      [&] {
        got += reader->ReadNow();
        return got.size() >= sent_to_reader + 4;
      },
      20s));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].handle, stalled_handle);
  EXPECT_EQ(errors_[0].kind, TErrorEvent::eeSend);
  EXPECT_EQ(errors_[0].code, ENOBUFS);
  EXPECT_TRUE(raised_inside_send);
  EXPECT_EQ(got.size(), sent_to_reader + 4);  // every chunk and the handler's "list"
  EXPECT_TRUE(RunUntil([&] { return server_.ConnectionCount() == 1; }));
}

TEST_F(ServerSocketTest, AnOrderlyCloseRaisesTheDisconnectEvent) {
  std::vector<Handle> disconnected;
  server_.OnClientDisconnect = [&](TCustomWinSocket& socket) {
    disconnected.push_back(socket.SocketHandle());
  };
  auto peer = Connect();
  const Handle handle = Last().SocketHandle();
  peer->Close();
  EXPECT_TRUE(RunUntil([&] { return !disconnected.empty(); }));
  EXPECT_EQ(disconnected, std::vector<Handle>{handle});
  EXPECT_TRUE(errors_.empty());
  EXPECT_TRUE(RunUntil([&] { return server_.ConnectionCount() == 0; }));
}

// A peer that has only shut down its sending side still reads: what the
// close's handler sends reaches it before the server closes.
TEST_F(ServerSocketTest, APeerThatHalfClosedGetsWhatTheCloseHandlerSends) {
  server_.OnClientDisconnect = [](TCustomWinSocket& socket) { Send(socket, "owed"); };
  auto peer = Connect();
  ASSERT_EQ(::shutdown(peer->fd(), SHUT_WR), 0);
  std::string got;
  EXPECT_TRUE(RunUntil([&] {
    got += peer->ReadNow();
    return got.size() >= 4;
  }));
  EXPECT_EQ(got, "owed");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ServerSocketTest, WithoutADisconnectHandlerAClosedPeerIsReleased) {
  auto peer = Connect();
  peer->Close();
  EXPECT_TRUE(RunUntil([&] { return server_.ConnectionCount() == 0; }));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ServerSocketTest, BytesBeforeTheCloseAreReadThenTheCloseIsReported) {
  std::string order;
  server_.OnClientRead = [&](TCustomWinSocket&, std::string_view bytes) {
    order += "read:" + std::string(bytes) + ";";
  };
  server_.OnClientDisconnect = [&](TCustomWinSocket&) { order += "close;"; };
  auto peer = Connect();
  peer->Send("bye");
  peer->Close();
  EXPECT_TRUE(RunUntil([&] { return order.find("close;") != std::string::npos; }));
  EXPECT_EQ(order, "read:bye;close;");
}

TEST_F(ServerSocketTest, AResetRaisesTheDisconnectErrorOnce) {
  Handle during_handler = 0;
  bool send_raised_again = false;
  auto peer = Connect();
  ServerConnection* connection = &Last();
  const Handle handle = connection->SocketHandle();
  server_.OnClientError = [&](Handle h, TErrorEvent kind, FailureCause, int& code) {
    errors_.push_back({h, kind, code});
    during_handler = connection->SocketHandle();
    const std::size_t before = errors_.size();
    Send(*connection, "list");  // the failed connection takes nothing
    send_raised_again = errors_.size() != before;
    code = 0;
  };
  peer->Reset();
  EXPECT_TRUE(RunUntil([&] { return !errors_.empty(); }));
  RunFor(50ms);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].handle, handle);
  EXPECT_EQ(errors_[0].kind, TErrorEvent::eeDisconnect);
  EXPECT_EQ(errors_[0].code, ECONNRESET);
  EXPECT_EQ(during_handler, handle);  // still open while the handler runs
  EXPECT_FALSE(send_raised_again);
  EXPECT_EQ(server_.ConnectionCount(), 0u);  // closed after the handler, then released
}

TEST_F(ServerSocketTest, AFailedSendRaisesTheSendError) {
  auto peer = Connect();
  ServerConnection& connection = Last();
  const Handle handle = connection.SocketHandle();
  ::shutdown(static_cast<TCustomWinSocket&>(connection).Descriptor(), SHUT_WR);
  Send(connection, "late");
  EXPECT_TRUE(RunUntil([&] { return !errors_.empty(); }));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].handle, handle);
  EXPECT_EQ(errors_[0].kind, TErrorEvent::eeSend);
  EXPECT_EQ(errors_[0].code, EPIPE);
}

TEST_F(ServerSocketTest, AnErrorCodeLeftSetBecomesAFailureOfTheSocket) {
  std::vector<std::string> failures;
  SetEventFailureHandler([&](const std::exception& e) { failures.push_back(e.what()); });
  server_.OnClientError = [&](Handle h, TErrorEvent kind, FailureCause, int& code) {
    errors_.push_back({h, kind, code});
  };
  auto peer = Connect();
  peer->Reset();
  EXPECT_TRUE(RunUntil([&] { return !failures.empty(); }));
  EXPECT_EQ(failures, std::vector<std::string>{
                          "Windows socket error: " + std::string(std::strerror(ECONNRESET)) + " (" +
                          std::to_string(ECONNRESET) + "), on API 'recv'"});
}

// A handler may release or close the connection whose event is running; the
// layer must not touch it afterwards (AddressSanitizer watches this).
TEST_F(ServerSocketTest, ReleasingInsideCallbacksIsSafe) {
  int reads = 0;
  server_.OnClientRead = [&](TCustomWinSocket& socket, std::string_view) {
    ++reads;
    Send(socket, "queued before the release");
    server_.Release(socket);
  };
  server_.OnClientDisconnect = [&](TCustomWinSocket& socket) { server_.Release(socket); };
  server_.OnClientError = [&](Handle h, TErrorEvent kind, FailureCause, int& code) {
    errors_.push_back({h, kind, code});
    code = 0;
    for (std::size_t i = 0; i < server_.ConnectionCount(); ++i) {
      server_.Release(server_.Connection(i));  // even the failing one
    }
  };
  auto reader = Connect();
  auto closer = Connect();
  auto resetter = Connect();
  reader->Send("hello");
  closer->Close();
  EXPECT_TRUE(RunUntil([&] { return reads == 1 && server_.ConnectionCount() <= 1; }));
  resetter->Reset();
  EXPECT_TRUE(RunUntil([&] { return server_.ConnectionCount() == 0; }));
  RunFor(20ms);
  EXPECT_EQ(reads, 1);
}

// A walk over the connections whose visit releases some: the walk must go on
// with the next one listed, whichever were taken out of the list before it.
struct ReleaseInAWalk {
  const char* name;
  std::size_t at;                    // the visit that releases
  std::vector<std::size_t> release;  // by place in the list at the start
  bool nested;                       // released from a walk inside the visit
  std::vector<std::size_t> visited;
};

void PrintTo(const ReleaseInAWalk& c, std::ostream* out) { *out << c.name; }

class ReleaseInAWalkTest : public ServerSocketTest,
                           public ::testing::WithParamInterface<ReleaseInAWalk> {};

TEST_P(ReleaseInAWalkTest, VisitsEveryConnectionStillListedOnce) {
  const ReleaseInAWalk& c = GetParam();
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<ServerConnection*> listed;
  for (int i = 0; i < 5; ++i) {
    peers.push_back(Connect());
    listed.push_back(&Last());
  }
  const auto release = [&] {
    for (std::size_t place : c.release) server_.Release(*listed[place]);
  };
  std::vector<std::size_t> visited;
  server_.ForEachConnection([&](ServerConnection& connection) {
    const std::size_t place = static_cast<std::size_t>(
        std::find(listed.begin(), listed.end(), &connection) - listed.begin());
    visited.push_back(place);
    if (place != c.at) return;
    if (!c.nested) {
      release();
      return;
    }
    bool done = false;
    server_.ForEachConnection([&](ServerConnection&) {
      if (!std::exchange(done, true)) release();
    });
  });
  EXPECT_EQ(visited, c.visited);
  EXPECT_EQ(server_.ConnectionCount(), listed.size() - c.release.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseInAWalkTest,
    ::testing::Values(ReleaseInAWalk{"itself", 1, {1}, false, {0, 1, 2, 3, 4}},
                      ReleaseInAWalk{"an_earlier_one", 2, {0}, false, {0, 1, 2, 3, 4}},
                      ReleaseInAWalk{"every_earlier_one", 3, {0, 1, 2}, false, {0, 1, 2, 3, 4}},
                      ReleaseInAWalk{"a_later_one", 1, {3}, false, {0, 1, 2, 4}},
                      ReleaseInAWalk{"all", 0, {0, 1, 2, 3, 4}, false, {0}},
                      ReleaseInAWalk{
                          "earlier_ones_in_a_nested_walk", 2, {0, 1}, true, {0, 1, 2, 3, 4}},
                      ReleaseInAWalk{"a_later_one_in_a_nested_walk", 2, {4}, true, {0, 1, 2, 3}}),
    [](const ::testing::TestParamInfo<ReleaseInAWalk>& info) { return info.param.name; });

// The loop may run inside a visit (a nested event loop): a connection
// released in it stays in memory until the walk is over, so that the walk
// and the visit may still look at it (AddressSanitizer watches this).
TEST_F(ServerSocketTest, AConnectionReleasedInAWalkLivesUntilTheWalkEnds) {
  auto first = Connect();
  ServerConnection& kept = Last();
  auto second = Connect();
  ServerConnection& released = Last();
  int visits = 0;
  server_.ForEachConnection([&](ServerConnection& connection) {
    ++visits;
    if (&connection != &kept) return;
    server_.Release(released);
    RunFor(20ms);  // the release's sweep is due
    EXPECT_EQ(released.SocketHandle(), kInvalidHandle);
  });
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(server_.ConnectionCount(), 1u);
}

// A connection closed inside a walk stays listed until the sweep, which then
// comes once the walk is over, even when the loop ran it during the walk.
TEST_F(ServerSocketTest, AConnectionClosedInAWalkIsSweptOnceTheWalkEnds) {
  auto first = Connect();
  ServerConnection& kept = Last();
  auto second = Connect();
  ServerConnection& closed = Last();
  server_.ForEachConnection([&](ServerConnection& connection) {
    if (&connection != &kept) return;
    closed.Close();
    RunFor(20ms);  // the close's sweep is due
    EXPECT_EQ(server_.ConnectionCount(), 2u);
  });
  EXPECT_TRUE(RunUntil([&] { return server_.ConnectionCount() == 1; }));
}

TEST_F(ServerSocketTest, DestroyingTheServerSendsNothingAndRaisesNothing) {
  auto server = std::make_unique<TServerSocket>();
  server->SetBindAddress("127.0.0.1");
  server->SetActive(true);
  int events = 0;
  server->OnClientRead = [&](TCustomWinSocket&, std::string_view) { ++events; };
  server->OnClientDisconnect = [&](TCustomWinSocket&) { ++events; };
  server->OnClientError = [&](Handle, TErrorEvent, FailureCause, int&) { ++events; };
  Peer peer(server->LocalPort());
  ASSERT_TRUE(RunUntil([&] { return server->ConnectionCount() == 1; }));
  Send(server->Connection(0), "never sent");
  server.reset();
  RunFor(20ms);
  EXPECT_EQ(peer.Read(100, 500), "");
  EXPECT_EQ(events, 0);
}

TEST_F(ServerSocketTest, TheHostsOwnClientConnectionIsRecognised) {
  TClientSocket client;
  client.SetAddress("127.0.0.1");
  client.SetPort(server_.LocalPort());
  server_.SetSelfClient(&client);
  client.Open();
  ASSERT_TRUE(RunUntil([&] { return server_.ConnectionCount() == 1 && client.Connected(); }));
  auto other = Connect();
  EXPECT_TRUE(server_.IsHostConnection(server_.Connection(0)));
  EXPECT_FALSE(server_.IsHostConnection(server_.Connection(1)));
  server_.SetSelfClient(nullptr);
  EXPECT_FALSE(server_.IsHostConnection(server_.Connection(0)));
}

// A listener restarted on its port at once, while a connection it had is
// still in TIME_WAIT on that port, must bind again (SO_REUSEADDR).
TEST_F(ServerSocketTest, ARestartOnTheSamePortBindsAtOnceAfterAConnection) {
  auto first = std::make_unique<TServerSocket>();
  first->SetBindAddress("127.0.0.1");
  first->SetActive(true);
  const int port = first->LocalPort();
  Peer peer(port);
  ASSERT_TRUE(RunUntil([&] { return first->ConnectionCount() == 1; }));
  first->SetActive(false);  // this end closes first: its side of the connection waits
  first.reset();
  EXPECT_EQ(peer.Read(1, 2000), "");  // the close has reached the peer
  TServerSocket second;
  second.SetBindAddress("127.0.0.1");
  second.SetPort(port);
  EXPECT_NO_THROW(second.SetActive(true));
  EXPECT_TRUE(second.Active());
}

TEST_F(ServerSocketTest, AcceptedConnectionsSendAtOnce) {
  auto peer = Connect();
  const int fd = static_cast<TCustomWinSocket&>(Last()).Descriptor();
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_NE(value, 0) << "TCP_NODELAY";
}

// Out of descriptors with connections still waiting to be accepted, the
// listening socket stays readable: the server must pause, not spin.
TEST(ServerSocketDescriptorsTest, OutOfDescriptorsWithWaitingConnectsTheServerStaysIdle) {
  // A measurement window, not a synchronisation: the CPU time used over it.
  constexpr auto kWindow = 1s;
  // A spinning loop uses nearly the whole window; an idle one next to nothing.
  constexpr double kIdleBound = 0.3;
  constexpr int kDescriptors = 24;
  test::HelperProcess helper(CHAT_LISTEN_HELPER, {"--nofile", std::to_string(kDescriptors)});
  ASSERT_NE(helper.port(), 0) << "the helper did not start";
  std::vector<int> peers;
  for (int i = 0; i < kDescriptors + 8; ++i)
    peers.push_back(test::ConnectWithoutWaiting(helper.port()));
  const double before = helper.CpuSeconds();
  std::this_thread::sleep_for(kWindow);
  const double used = helper.CpuSeconds() - before;
  for (const int fd : peers) ::close(fd);
  ASSERT_GE(before, 0);
  EXPECT_LT(used, kIdleBound) << "CPU seconds over one second of waiting connects";
}

// Accepting resumes once descriptors are free again: the connects that
// waited while the process had none are taken in and served.
TEST(ServerSocketDescriptorsTest, AcceptingResumesOnceDescriptorsAreFreeAgain) {
  constexpr int kDescriptors = 24;
  constexpr int kConnects = kDescriptors + 8;
  test::HelperProcess helper(CHAT_LISTEN_HELPER,
                             {"--nofile", std::to_string(kDescriptors), "--echo"});
  ASSERT_NE(helper.port(), 0) << "the helper did not start";
  // One peer served and gone, and one served, before the descriptors run
  // out: the sanitizers' first check of a type needs descriptors of its own.
  // The second echo comes after the first peer's release has run.
  const auto serve_one = [&] {
    const int fd = test::ConnectWithoutWaiting(helper.port());
    pollfd out{fd, POLLOUT, 0};
    EXPECT_EQ(::poll(&out, 1, 5000), 1);
    EXPECT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
    pollfd echo{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&echo, 1, 10000), 1) << "a first peer was not served";
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 1);
    return fd;
  };
  ::close(serve_one());
  std::vector<int> peers{serve_one()};
  ASSERT_FALSE(HasFailure());
  for (int i = 1; i < kConnects; ++i) peers.push_back(test::ConnectWithoutWaiting(helper.port()));
  // Each peer sends one byte; the accepted ones get it back, the others wait
  // in the listen queue. Some of each kind, else the test shows nothing.
  std::vector<bool> served(peers.size(), false);
  served[0] = true;
  const auto collect = [&](int want, std::chrono::seconds limit) {
    int count = static_cast<int>(std::count(served.begin(), served.end(), true));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count < want && std::chrono::steady_clock::now() < deadline) {
      for (std::size_t i = 0; i < peers.size(); ++i) {
        char byte;
        if (!served[i] && ::recv(peers[i], &byte, 1, MSG_DONTWAIT) == 1) {
          served[i] = true;
          ++count;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return count;
  };
  for (std::size_t i = 1; i < peers.size(); ++i) {
    const int fd = peers[i];
    pollfd p{fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "a connect did not complete";
    ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
  }
  const int first = collect(kConnects, 2s);  // a window: the rest cannot come
  ASSERT_GT(first, 0);
  ASSERT_LT(first, kConnects) << "no connect had to wait for a descriptor";
  // The served peers leave, and their descriptors come free on the server,
  // until every waiting connect has been served.
  while (!peers.empty()) {
    std::vector<int> waiting;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (served[i]) {
        ::close(peers[i]);
      } else {
        waiting.push_back(peers[i]);
      }
    }
    peers = waiting;
    served.assign(peers.size(), false);
    if (peers.empty()) break;
    ASSERT_GT(collect(1, 20s), 0) << peers.size()
                                  << " connects left waiting: accepting did not resume";
    collect(static_cast<int>(peers.size()), 1s);
  }
  for (const int fd : peers) ::close(fd);
}

}  // namespace
}  // namespace chat
