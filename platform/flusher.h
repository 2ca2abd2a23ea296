// SPDX-License-Identifier: MIT
#pragma once

// Private to platform/: the per-thread flusher that hands the streams' send
// queues to the system once per pass of the event loop, on several threads
// when a pass has many streams.

#include <chrono>
#include <memory>
#include <vector>

#include <QObject>
#include <QTimer>

namespace chat::detail {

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
  QTimer trim_timer_;                // runs while a trim waits for its interval to pass
  std::unique_ptr<WritePool> pool_;  // started at the first flush that uses it
};

}  // namespace chat::detail
