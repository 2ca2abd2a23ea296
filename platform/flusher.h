// SPDX-License-Identifier: MIT
#pragma once

// Private to platform/: the per-thread flusher that hands the streams' send
// queues to the system once per pass of the event loop, on several threads
// when a pass has many streams.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QTimer>

namespace chat::detail {

class Fanout;
class QueueLedger;
class Stream;
class WritePool;

// Collects the streams that got bytes queued during one pass of the event loop
// and sends each of them once, from a queued invocation: it runs before the
// loop next waits (a posted event keeps the loop from blocking), also while a
// stream of other posted events keeps the loop from ever waiting.
class Flusher {
 public:
  static Flusher& ForThisThread();

  Flusher();
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  void Add(const std::shared_ptr<Stream>& stream);
  // `stream` has drained and keeps its room until the next flush finds it
  // still drained, or a short grace passes.
  void AddSpare(const std::shared_ptr<Stream>& stream);
  // `fanout` has messages waiting for its shards: they are put into the
  // queues first in the next pass (before the streams listed with Add).
  void AddFanout(Fanout* fanout);
  void ForgetFanout(Fanout* fanout);
  // Threads to write with (the loop's own among them), at least: a server
  // that spreads its fan-out over N threads asks for N.
  void UseThreads(std::size_t threads);
  // Runs job(i) for every i in [0, count), one index at a time, on this
  // thread and up to `threads` - 1 write threads (no more than UseThreads
  // allows); returns when all are done.
  void RunOnThreads(std::size_t count, std::size_t threads,
                    const std::function<void(std::size_t)>& job);

 private:
  // Gives back the room of the queues that stayed drained; a queue that got
  // bytes again meanwhile keeps it (it is listed again at its next drain).
  void FreeSpare();
  // After queues gave memory back: when their ledger has seen a large drain,
  // asks the allocator to return its free pages to the system, at most once
  // per kTrimInterval (a later pass or a timer does it when it is too soon).
  void NoteDrain(QueueLedger* ledger);
  void TrimHeap();
  void Run();
  // The first write of every stream on several threads; then the results
  // taken and the events raised on this thread.
  void RunParallel(const std::vector<std::shared_ptr<Stream>>& streams);

  QObject context_;
  std::vector<std::weak_ptr<Stream>> dirty_;
  bool scheduled_ = false;
  std::vector<std::weak_ptr<Stream>> spare_;  // drained, still holding their room
  QTimer spare_timer_;
  bool trim_due_ = false;  // a large drain waits for the allocator to be asked
  std::chrono::steady_clock::time_point last_trim_{};
  QTimer trim_timer_;  // runs while a trim waits for its interval to pass
  // The write threads, at least `workers` of them (within the most allowed):
  // a pool is started with what its first use needs and started again,
  // larger, when a larger room needs more, so that a small room holds no
  // more threads than it uses.
  WritePool& Pool(std::size_t workers);

  std::unique_ptr<WritePool> pool_;  // started at the first flush that uses it
  std::size_t most_workers_;         // the write threads allowed besides this one
  std::vector<Fanout*> fanouts_;     // not owned; each unlists itself as it goes
};

}  // namespace chat::detail
