// SPDX-License-Identifier: MIT
#pragma once

// Private to platform/: the fan-out of a large room over several threads.
// The connections of a server are split into shards; a message for every
// connection is handed once to each shard, and at the end of the pass each
// shard, on a thread of its own, puts it into its connections' queues and
// hands them to the system. Reading, the room's rules and every event stay
// on the loop's thread, which waits while the shards run: a connection is
// only ever touched by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/send_queue.h"
#include "platform/socket_stream.h"

namespace chat::detail {

class Fanout {
 public:
  // Connections from which a message for each goes through the shards: below
  // this, putting a short line into every queue on the loop's thread costs
  // less than waking the threads (about a microsecond per hundred queues,
  // against tens for the wake-up), so a small room pays nothing for them.
  static constexpr std::size_t kShardFrom = 128;
  // Connections per thread woken for a round: filling and sending a queue
  // takes about a microsecond, so a thread's share pays for its wake-up
  // many times over.
  static constexpr std::size_t kStreamsPerThread = 64;

  // `shards` (at least 2) threads' worth of connections, the loop's own
  // among them; `queue_limit` bounds each connection's queue.
  Fanout(std::size_t shards, std::size_t queue_limit);
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  LedgerGroup& Ledgers() { return ledgers_; }
  std::size_t Shards() const { return shards_.size(); }

  // A connection joins (at its accept) and leaves (at its close).
  void Add(const std::shared_ptr<Stream>& stream);
  void Remove(Stream& stream);

  // Whether messages wait in the shards for the end of the pass: anything
  // queued for one of their connections meanwhile waits behind them.
  bool Pending() const { return pending_; }
  // Whether a message for each connection goes through the shards now.
  bool Spreads() const { return pending_ || streams_ >= kShardFrom; }
  // For every connection added before this call that can take bytes:
  // `extended` for those that take it (when it is not null), else `plain`.
  void SendToEach(const SharedBytes& plain, const SharedBytes& extended);
  // One message for one connection, in order with what waits for it.
  void Send(Stream& stream, const SharedBytes& bytes, bool list);
  // Whether a connection takes the extended form of the messages for each
  // sent from now on (those that wait keep the form they were sent for).
  void SetExtended(Stream& stream, bool extended);
  // Puts what waits into the queues and hands them to the system, on the
  // threads; then, on this thread, raises what came of it (failed sends,
  // queues past their bound or the budget) and settles the queues.
  void Drain();

 private:
  struct Delivery {
    std::shared_ptr<Stream> target;  // null: every connection of the shard
    SharedBytes plain;               // a target's message
    SharedBytes extended;
    std::uint64_t before = 0;  // every connection: those added before it
    bool list = false;
    bool form = false;  // no message: the target takes `extended_form` from here on
    bool extended_form = false;
  };
  struct Touched {
    Stream* stream = nullptr;
    bool written = false;
    Stream::WriteResult result;
    Stream::WriteOutcome outcome = Stream::WriteOutcome::kDone;
    // Settled on the shard's thread, where the queue was just touched: what
    // is left for the loop's thread to do.
    bool settled = false;
    bool drained = false;
    bool holds_room = false;
  };
  struct Shard {
    std::vector<std::shared_ptr<Stream>> streams;  // in no order
    std::vector<Delivery> inbox;                   // in order
    std::vector<Touched> touched;                  // queued for in this drain
  };

  void MarkPending();
  // On a shard's thread.
  void RunShard(Shard& shard);
  void Put(Shard& shard, Stream& stream, const SharedBytes& bytes, bool list);
  // On the loop's thread, after the shards ran.
  void Finish(const Touched& touched);

  const std::size_t queue_limit_;
  LedgerGroup ledgers_;
  std::vector<Shard> shards_;
  std::size_t next_shard_ = 0;
  std::uint64_t next_seq_ = 1;
  std::size_t streams_ = 0;
  bool pending_ = false;
  // The lists of a drain, kept between drains for their room.
  std::vector<Touched> touched_;
  // False once the fan-out is gone, for a drain whose handler ended it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace chat::detail
