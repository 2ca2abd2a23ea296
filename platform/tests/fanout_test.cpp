// SPDX-License-Identifier: MIT
// A large room's fan-out over several threads, on real sockets: every
// connection still gets its bytes whole and in order, in its own form, and
// the queue bound and the budget of all queues hold across the shards.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/fanout.h"
#include "platform/handles.h"
#include "platform/server_socket.h"
#include "platform/socket_stream.h"
#include "platform/tests/server_fixture.h"

namespace chat {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Enough connections that a message for each goes through the shards.
constexpr std::size_t kRoom = detail::Fanout::kShardFrom + 8;

SharedBytes Shared(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

std::string Tag(const char* what, std::size_t i) {
  return std::string("<") + what + std::to_string(i) + ">";
}

// What reaches `peer` within `timeout`, up to `want` bytes, read without
// running the event loop.
std::string ReadWithoutTheLoop(Peer& peer, std::size_t want, std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{peer.fd(), POLLIN, 0};
    ::poll(&fd, 1, 50);
    got += peer.ReadNow();
  }
  return got;
}

// A listening server whose fan-out has `threads` threads, with kRoom peers.
class FanoutTest : public ListeningServerTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void Open(std::size_t threads, std::size_t budget = std::size_t{256} << 20) {
    ServerLimits limits;
    limits.threads = threads;
    limits.max_queued = budget;
    limits.max_connections = 100000;
    limits.max_per_address = 0;
    server_.SetLimits(limits);
    for (std::size_t i = 0; i < kRoom; ++i) peers_.push_back(Connect());
  }
  ServerConnection& At(std::size_t i) { return server_.Connection(i); }
  static std::string ReadRunning(Peer& peer, std::size_t want) {
    std::string got;
    RunUntil(
        [&] {
          got += peer.ReadNow();
          return got.size() >= want;
        },
        20s);
    return got;
  }
  std::vector<std::unique_ptr<Peer>> peers_;
};

// Each connection's bytes as one thread would send them: its own messages,
// the messages for each in the form it takes, a newer list in place of one
// that waits whole, and a long shared message, in the order they were sent.
TEST_P(FanoutTest, EveryConnectionGetsItsBytesInOrderInItsForm) {
  Open(GetParam());
  for (std::size_t i = 0; i < kRoom; ++i) {
    if (i % 3 == 0) At(i).SetExtended(true);
  }
  const std::string long_text = "L" + std::string(600, 'l');
  for (std::size_t i = 0; i < kRoom; ++i) Send(At(i), Tag("own", i));
  server_.SendToEach(Shared("<plain>"), Shared("<extended>"));
  for (std::size_t i = 0; i < kRoom; ++i) {
    Send(At(i), Tag("mid", i));
    At(i).SendList(Shared(Tag("old-list", i)));
  }
  server_.SendToEach(Shared(long_text), nullptr);
  for (std::size_t i = 0; i < kRoom; ++i) At(i).SendList(Shared(Tag("list", i)));
  for (std::size_t i = 0; i < kRoom; ++i) {
    const std::string want = Tag("own", i) + (i % 3 == 0 ? "<extended>" : "<plain>") +
                             Tag("mid", i) + long_text + Tag("list", i);
    // The older list waited whole behind the long message: replaced.
    EXPECT_EQ(ReadRunning(*peers_[i], want.size()), want) << "connection " << i;
  }
  EXPECT_TRUE(errors_.empty());
}

// A connection that takes the extended form after a message for each was
// sent, but before it went, still gets that one in its plain form.
TEST_P(FanoutTest, AFormTakenAfterAMessageForEachLeavesThatMessagePlain) {
  Open(GetParam());
  server_.SendToEach(Shared("<p1>"), Shared("<e1>"));
  At(0).SetExtended(true);
  server_.SendToEach(Shared("<p2>"), Shared("<e2>"));
  At(0).SetExtended(false);
  server_.SendToEach(Shared("<p3>"), Shared("<e3>"));
  EXPECT_EQ(ReadRunning(*peers_[0], 12), "<p1><e2><p3>");
  EXPECT_EQ(ReadRunning(*peers_[1], 12), "<p1><p2><p3>");
}

// FlushNow (before a release) hands over what waits in the shards too,
// without the event loop.
TEST_P(FanoutTest, FlushNowHandsOverWhatWaitsForTheShards) {
  Open(GetParam());
  server_.SendToEach(Shared("<each>"), nullptr);
  Send(At(5), "<own>");
  At(5).FlushNow();
  EXPECT_EQ(ReadWithoutTheLoop(*peers_[5], 11, 5s), "<each><own>");
}

// A connection closed while a round waits gets nothing more and costs the
// others nothing.
TEST_P(FanoutTest, AConnectionClosedWhileARoundWaitsIsSkipped) {
  Open(GetParam());
  server_.SendToEach(Shared("<each>"), nullptr);
  Send(At(3), "<own>");
  At(3).Close();
  server_.SendToEach(Shared("<more>"), nullptr);
  EXPECT_EQ(ReadRunning(*peers_[4], 12), "<each><more>");
  EXPECT_TRUE(RunUntil([&] { return peers_[3]->ClosedByServer(0ms); }, 20s));
  EXPECT_TRUE(errors_.empty());
}

// The queue bound holds per connection in the shards: one that never reads
// is the slow consumer (its error raised on the loop's thread, after the
// round), and the rest get every message.
TEST_P(FanoutTest, OneThatNeverReadsFailsAloneAtItsQueueBound) {
  Open(GetParam());
  const Handle stalled = At(0).SocketHandle();
  peers_[0]->SetReceiveBuffer(4096);
  const int small = 4096;
  ::setsockopt(static_cast<TCustomWinSocket&>(At(0)).Descriptor(), SOL_SOCKET, SO_SNDBUF, &small,
               sizeof small);
  // A little more than the bound in all, in pieces that are each shared,
  // one a pass: the others read each before the next is sent, so that only
  // the one that never reads gathers more than its bound.
  const std::string piece(std::size_t{1} << 20, 'x');
  const std::size_t pieces = TServerSocket::kSendQueueLimit / piece.size() + 1;
  std::vector<std::unique_ptr<Drain>> drains;
  for (std::size_t i = 1; i < kRoom; ++i) {
    drains.push_back(std::make_unique<Drain>(peers_[i]->fd(), pieces * piece.size()));
  }
  const SharedBytes shared = Shared(piece);
  for (std::size_t p = 1; p <= pieces; ++p) {
    server_.SendToEach(shared, nullptr);
    ASSERT_TRUE(RunUntil(
        [&] {
          return std::all_of(drains.begin(), drains.end(),
                             [&](const auto& d) { return d->got() >= p * piece.size(); });
        },
        60s))
        << "piece " << p << " did not reach every reader";
  }
  EXPECT_EQ(errors_, (std::vector<ErrorReport>{{stalled, TErrorEvent::eeSend, ENOBUFS}}));
}

// A send that fails on a shard's thread (a cut link) raises its error on the
// loop's thread after the round, once; the others get the line.
TEST_P(FanoutTest, ASendThatFailsInARoundRaisesItsErrorOnce) {
  Open(GetParam());
  const Handle cut = At(7).SocketHandle();
  ::shutdown(static_cast<TCustomWinSocket&>(At(7)).Descriptor(), SHUT_WR);
  server_.SendToEach(Shared("<each>"), nullptr);
  EXPECT_EQ(ReadRunning(*peers_[8], 6), "<each>");
  EXPECT_EQ(ReadRunning(*peers_[kRoom - 1], 6), "<each>");
  EXPECT_EQ(errors_, (std::vector<ErrorReport>{{cut, TErrorEvent::eeSend, EPIPE}}));
}

INSTANTIATE_TEST_SUITE_P(Threads, FanoutTest, ::testing::Values(1, 2, 4),
                         [](const auto& info) { return "threads" + std::to_string(info.param); });

// --- the budget of all queues across the shards --------------------------------

class FanoutBudgetTest : public FanoutTest {
 protected:
  static constexpr std::size_t kBudget = std::size_t{1} << 20;
  // Makes the peer at `i` take little: what is queued for it stays queued.
  void Stall(std::size_t i) {
    peers_[i]->SetReceiveBuffer(4096);
    const int small = 4096;
    ::setsockopt(static_cast<TCustomWinSocket&>(At(i)).Descriptor(), SOL_SOCKET, SO_SNDBUF, &small,
                 sizeof small);
  }
};

// The largest queue of all shards is the slow consumer, though it is not in
// the shard whose queue went past the budget.
TEST_F(FanoutBudgetTest, PastTheBudgetTheLargestQueueOfAnyShardFails) {
  Open(4, kBudget);
  // Next to each other, so in two shards.
  Stall(0);
  Stall(1);
  const Handle largest = At(0).SocketHandle();
  server_.SendToEach(Shared("<each>"), nullptr);  // a round waits: what follows goes with it
  const std::size_t piece = std::size_t{256} << 10;
  for (int i = 0; i < 3; ++i) Send(At(0), std::string(piece, static_cast<char>('a' + i)));
  for (int i = 0; i < 2; ++i) Send(At(1), std::string(piece, static_cast<char>('k' + i)));
  EXPECT_EQ(ReadRunning(*peers_[2], 6), "<each>");
  EXPECT_EQ(errors_, (std::vector<ErrorReport>{{largest, TErrorEvent::eeSend, ENOBUFS}}));
}

// A chunk sent to every connection is held once, however many shards hold
// it: a room of non-readers queued one long message each stays under a
// budget that the chunk fits once but not once per shard.
TEST_F(FanoutBudgetTest, AChunkInEveryShardIsCountedOnce) {
  Open(4, kBudget);
  for (std::size_t i = 0; i < kRoom; ++i) Stall(i);
  const SharedBytes chunk = Shared(std::string(kBudget / 3, 'c'));
  server_.SendToEach(chunk, nullptr);
  server_.SendToEach(Shared("<after>"), nullptr);
  RunBlockingFor(200ms);
  EXPECT_TRUE(errors_.empty()) << errors_.size() << " connections dropped";
}

// --- the shards themselves, on socket pairs -------------------------------------

// A stream on one end of a socket pair, with the other end to read.
struct PairedStream {
  std::shared_ptr<detail::Stream> stream;
  int peer = -1;
  ~PairedStream() {
    if (stream) stream->Abandon();
    if (peer >= 0) ::close(peer);
  }
  // What has arrived on the other end so far.
  std::string Arrived() const {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
};

class ShardsTest : public ::testing::Test {
 protected:
  ShardsTest() { App(); }
  // Two shards: the streams added go to them in turn.
  std::unique_ptr<PairedStream> Add() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    auto paired = std::make_unique<PairedStream>();
    paired->stream = detail::Stream::Create(&context_, ends[0], detail::NextHandle(),
                                            detail::Stream::Lifecycle::kOpen, nullptr, {});
    paired->peer = ends[1];
    fanout_.Add(paired->stream);
    return paired;
  }

  QObject context_;
  detail::Fanout fanout_{2, TServerSocket::kSendQueueLimit};
};

// A message for each goes to the connections there were when it was sent,
// not to one that joined before the shards ran.
TEST_F(ShardsTest, AMessageForEachSkipsAConnectionThatJoinedAfterIt) {
  const auto early = Add();
  const auto other = Add();
  fanout_.SendToEach(Shared("<each>"), nullptr);
  const auto late = Add();  // in the first one's shard, which holds the message

  fanout_.SendToEach(Shared("<next>"), nullptr);
  fanout_.Drain();
  EXPECT_EQ(early->Arrived(), "<each><next>");
  EXPECT_EQ(other->Arrived(), "<each><next>");
  EXPECT_EQ(late->Arrived(), "<next>");
}

// A closed connection leaves its shard, wherever the shard's list had moved
// it: nothing keeps it once its owner lets it go.
TEST_F(ShardsTest, AClosedConnectionLeavesItsShardWhereverItWasMoved) {
  std::vector<std::unique_ptr<PairedStream>> streams;
  for (int i = 0; i < 5; ++i) streams.push_back(Add());
  // 0, 2 and 4 share a shard: closing 0 moves 4 into its place.
  streams[0]->stream->Close();
  const std::weak_ptr<detail::Stream> moved = streams[4]->stream;
  streams[4]->stream->Close();
  streams[4]->stream.reset();
  EXPECT_TRUE(moved.expired()) << "the shard still holds a closed connection";
  // The others still get what is sent to each.
  fanout_.SendToEach(Shared("<each>"), nullptr);
  fanout_.Drain();
  EXPECT_EQ(streams[2]->Arrived(), "<each>");
  EXPECT_EQ(streams[3]->Arrived(), "<each>");
}

}  // namespace
}  // namespace chat
