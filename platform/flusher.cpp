// SPDX-License-Identifier: MIT
#include "platform/flusher.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/fanout.h"
#include "platform/socket_ops.h"
#include "platform/socket_stream.h"

namespace chat::detail {

namespace {

// Write threads besides the loop's own, for the flush of a pass with many
// streams: a send on loopback costs microseconds, mostly the receiver's side
// of TCP done inline, so one line to a large room is handed out by several
// CPUs at once. Only the sendmsg() calls run there; the queues change on the
// loop's thread alone.
constexpr int kWriteThreads = 3;
// Streams of one flush from which the write threads are used: below this the
// wake-up of the threads costs more than it saves.
constexpr std::size_t kParallelWritesFrom = 64;
// Streams a thread takes at a time from the shared list.
constexpr std::size_t kWriteGrain = 8;
// How long a drained queue keeps its room when no flush comes to find it
// still drained: long enough to span a pass, short enough that an idle room
// holds nothing.
constexpr std::chrono::milliseconds kSpareGrace{100};

// The shortest time between two requests to the allocator to return its free
// pages: the request walks the whole heap (milliseconds for hundreds of MB),
// so a room whose queues fill and drain all the time pays for it at most a
// small fraction of a second each second, while freed memory still leaves
// the process within a second.
constexpr std::chrono::milliseconds kTrimInterval{1000};

}  // namespace

// A few threads that run one job over an index range with the caller, and
// return when the range is done.
class WritePool {
 public:
  explicit WritePool(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  WritePool(const WritePool&) = delete;
  WritePool& operator=(const WritePool&) = delete;
  ~WritePool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  std::size_t Workers() const { return threads_.size(); }

  // Runs job(i) for every i in [0, count), here and on the workers, `grain`
  // indices at a time.
  void ForEach(std::size_t count, const std::function<void(std::size_t)>& job,
               std::size_t grain = kWriteGrain) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      count_ = count;
      grain_ = grain;
      next_.store(0);
      busy_ = static_cast<int>(threads_.size());
      ++generation_;
    }
    wake_.notify_all();
    Take(job, count, grain);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
  }

 private:
  void Take(const std::function<void(std::size_t)>& job, std::size_t count, std::size_t grain) {
    for (std::size_t first; (first = next_.fetch_add(grain)) < count;) {
      for (std::size_t i = first; i < std::min(count, first + grain); ++i) job(i);
    }
  }
  void Work() {
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(std::size_t)>* job;
      std::size_t count;
      std::size_t grain;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        job = job_;
        count = count_;
        grain = grain_;
      }
      Take(*job, count, grain);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0;
  std::size_t grain_ = kWriteGrain;
  std::atomic<std::size_t> next_{0};
  std::uint64_t generation_ = 0;
  int busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;  // last: they start once the rest exists
};

Flusher& Flusher::ForThisThread() {
  thread_local Flusher flusher;
  return flusher;
}

Flusher::Flusher() : most_workers_(kWriteThreads) {
  spare_timer_.setSingleShot(true);
  spare_timer_.setInterval(kSpareGrace);
  QObject::connect(&spare_timer_, &QTimer::timeout, &context_, [this] { FreeSpare(); });
  trim_timer_.setSingleShot(true);
  QObject::connect(&trim_timer_, &QTimer::timeout, &context_, [this] { TrimHeap(); });
}

Flusher::~Flusher() = default;

void Flusher::Add(const std::shared_ptr<Stream>& stream) {
  dirty_.push_back(stream);
  if (scheduled_) return;
  scheduled_ = true;
  Defer(&context_, [this] { Run(); });
}

void Flusher::AddSpare(const std::shared_ptr<Stream>& stream) {
  spare_.push_back(stream);
  if (!spare_timer_.isActive()) spare_timer_.start();
}

void Flusher::AddFanout(Fanout* fanout) {
  if (std::find(fanouts_.begin(), fanouts_.end(), fanout) == fanouts_.end()) {
    fanouts_.push_back(fanout);
  }
  if (scheduled_) return;
  scheduled_ = true;
  Defer(&context_, [this] { Run(); });
}

void Flusher::ForgetFanout(Fanout* fanout) { std::erase(fanouts_, fanout); }

void Flusher::UseThreads(std::size_t threads) {
  most_workers_ = std::max(most_workers_, threads > 0 ? threads - 1 : 0);
}

WritePool& Flusher::Pool(std::size_t workers) {
  const std::size_t wanted = std::clamp<std::size_t>(workers, kWriteThreads, most_workers_);
  if (!pool_ || pool_->Workers() < wanted) {
    // Twice what it had, so that a room that grows starts it again seldom.
    const std::size_t had = pool_ ? pool_->Workers() : 0;
    pool_.reset();
    pool_ = std::make_unique<WritePool>(
        static_cast<int>(std::min(most_workers_, std::max(wanted, 2 * had))));
  }
  return *pool_;
}

void Flusher::RunOnThreads(std::size_t count, std::size_t threads,
                           const std::function<void(std::size_t)>& job) {
  if (count <= 1 || threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) job(i);
    return;
  }
  Pool(threads - 1).ForEach(count, job, 1);
}

void Flusher::FreeSpare() {
  std::vector<std::weak_ptr<Stream>> spare;
  spare.swap(spare_);
  QueueLedger* seen = nullptr;
  for (const auto& weak : spare) {
    if (const std::shared_ptr<Stream> stream = weak.lock()) {
      // A queue about to be filled keeps its room: listed for this pass, or
      // in a fan-out whose shards have a round waiting.
      const bool refilled =
          stream->flush_scheduled_ || (stream->fanout_ && stream->fanout_->Pending());
      if (!refilled) stream->queue_.FreeRoom();
      QueueLedger* const ledger = stream->queue_.Ledger();
      if (ledger && ledger != seen) NoteDrain(seen = ledger);
    }
  }
}

void Flusher::NoteDrain(QueueLedger* ledger) {
  // A queue drains in a pass of the flusher, or is dropped while a handler
  // queues for others (a flush follows): looking at the ledger once a pass,
  // and once spare room is freed, sees every large drain.
  if (ledger && ledger->TakeLargeDrain()) trim_due_ = true;
  if (!trim_due_ || trim_timer_.isActive()) return;
  const auto since = std::chrono::steady_clock::now() - last_trim_;
  if (since < kTrimInterval) {
    trim_timer_.start(std::chrono::ceil<std::chrono::milliseconds>(kTrimInterval - since));
    return;
  }
  TrimHeap();
}

void Flusher::TrimHeap() {
  trim_due_ = false;
  last_trim_ = std::chrono::steady_clock::now();
  ::malloc_trim(0);
}

void Flusher::Run() {
  scheduled_ = false;
  FreeSpare();
  // What waits in the shards of a fan-out goes first: it was queued before
  // anything a connection got since (which waits behind it in the shard).
  while (!fanouts_.empty()) fanouts_.front()->Drain();  // each unlists itself
  // Sends here may raise error events whose handlers queue more bytes; those
  // go into a fresh list and a fresh pass.
  std::vector<std::weak_ptr<Stream>> batch;
  batch.swap(dirty_);
  std::vector<std::shared_ptr<Stream>> streams;
  streams.reserve(batch.size());
  for (const auto& weak : batch) {
    if (std::shared_ptr<Stream> stream = weak.lock()) {
      stream->flush_scheduled_ = false;
      streams.push_back(std::move(stream));
    }
  }
  if (streams.size() < kParallelWritesFrom) {
    for (const auto& stream : streams) Guarded([&] { stream->TrySend(); });
  } else {
    RunParallel(streams);
  }
  // The streams of a pass share their server's ledger: the first that has one
  // stands for them all (the rest are seen at the spare room's release).
  for (const auto& stream : streams) {
    if (QueueLedger* const ledger = stream->queue_.Ledger()) {
      NoteDrain(ledger);
      break;
    }
  }
}

void Flusher::RunParallel(const std::vector<std::shared_ptr<Stream>>& streams) {
  // Nothing else runs while the threads write. Then, on this thread, every
  // result is taken before any event is raised, so that no handler sees a
  // queue whose bytes went but are still listed.
  std::vector<Stream::WriteResult> results(streams.size());
  Pool(kWriteThreads).ForEach(streams.size(), [&](std::size_t i) {
    results[i] = streams[i]->WriteOnce();
  });
  std::vector<Stream::WriteOutcome> outcomes(streams.size());
  for (std::size_t i = 0; i < streams.size(); ++i) outcomes[i] = streams[i]->TakeWrite(results[i]);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    Guarded([&] {
      switch (outcomes[i]) {
        case Stream::WriteOutcome::kFailed:
          streams[i]->RaiseError(TErrorEvent::eeSend, results[i].err, "send");
          break;
        case Stream::WriteOutcome::kMore:
          streams[i]->TrySend();
          break;
        default:
          streams[i]->SettleQueue();
      }
    });
  }
}

}  // namespace chat::detail
