// SPDX-License-Identifier: MIT
#include "platform/socket_stream.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <QObject>
#include <QTimer>

#include "platform/handles.h"
#include "platform/socket_events.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"

namespace chat {

namespace {

EventFailureHandler& FailureHandler() {
  static EventFailureHandler handler;
  return handler;
}

}  // namespace

void SetEventFailureHandler(EventFailureHandler handler) { FailureHandler() = std::move(handler); }

namespace detail {

std::string SocketErrorText(int err, const char* api) {
  // strerror speaks the user's language in the locale's character set; the
  // program's texts are CP950.
  return "Windows socket error: " + LocaleToCp950(std::strerror(err)) + " (" + std::to_string(err) +
         "), on API '" + api + "'";
}

std::string DottedIPv4(std::uint32_t network_order) {
  const auto* b = reinterpret_cast<const unsigned char*>(&network_order);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

void ReportEventFailure(const std::exception& failure) {
  if (FailureHandler()) {
    FailureHandler()(failure);
  } else {
    std::fprintf(stderr, "%s\n", failure.what());
  }
}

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

  // Runs job(i) for every i in [0, count), here and on the workers.
  void ForEach(std::size_t count, const std::function<void(std::size_t)>& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      count_ = count;
      next_.store(0);
      busy_ = static_cast<int>(threads_.size());
      ++generation_;
    }
    wake_.notify_all();
    Take(job, count);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
  }

 private:
  void Take(const std::function<void(std::size_t)>& job, std::size_t count) {
    for (std::size_t first; (first = next_.fetch_add(kWriteGrain)) < count;) {
      for (std::size_t i = first; i < std::min(count, first + kWriteGrain); ++i) job(i);
    }
  }
  void Work() {
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(std::size_t)>* job;
      std::size_t count;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        job = job_;
        count = count_;
      }
      Take(*job, count);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::uint64_t generation_ = 0;
  int busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;  // last: they start once the rest exists
};

}  // namespace

// Collects the streams that got bytes queued during one pass of the event loop
// and sends each of them once, from a queued invocation: it runs before the
// loop next waits (a posted event keeps the loop from blocking), also while a
// stream of other posted events keeps the loop from ever waiting.
class Flusher {
 public:
  static Flusher& ForThisThread() {
    thread_local Flusher flusher;
    return flusher;
  }

  void Add(const std::shared_ptr<Stream>& stream) {
    dirty_.push_back(stream);
    if (scheduled_) return;
    scheduled_ = true;
    Defer(&context_, [this] { Run(); });
  }

  // `stream` has drained and keeps its room until the next flush finds it
  // still drained, or the grace below passes.
  void AddSpare(const std::shared_ptr<Stream>& stream) {
    spare_.push_back(stream);
    if (!spare_timer_.isActive()) spare_timer_.start();
  }

  Flusher() {
    spare_timer_.setSingleShot(true);
    spare_timer_.setInterval(kSpareGrace);
    QObject::connect(&spare_timer_, &QTimer::timeout, &context_, [this] { FreeSpare(); });
  }

 private:
  // Gives back the room of the queues that stayed drained; a queue that got
  // bytes again meanwhile keeps it (it is listed again at its next drain).
  void FreeSpare() {
    std::vector<std::weak_ptr<Stream>> spare;
    spare.swap(spare_);
    for (const auto& weak : spare) {
      if (const std::shared_ptr<Stream> stream = weak.lock()) {
        if (!stream->flush_scheduled_) stream->FreeSpareRoom();
      }
    }
  }

  void Run() {
    scheduled_ = false;
    FreeSpare();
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
      for (const auto& stream : streams) {
        try {
          stream->TrySend();
        } catch (const std::exception& failure) {
          ReportEventFailure(failure);
        }
      }
      return;
    }
    // The first write of every stream on several threads; nothing else runs
    // meanwhile. Then, on this thread, every result is taken before any event
    // is raised, so that no handler sees a queue whose bytes went but are
    // still listed.
    std::vector<Stream::WriteResult> results(streams.size());
    if (!pool_) pool_ = std::make_unique<WritePool>(kWriteThreads);
    pool_->ForEach(streams.size(), [&](std::size_t i) { results[i] = streams[i]->WriteOnce(); });
    std::vector<Stream::WriteOutcome> outcomes(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i)
      outcomes[i] = streams[i]->TakeWrite(results[i]);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      try {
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
      } catch (const std::exception& failure) {
        ReportEventFailure(failure);
      }
    }
  }

  QObject context_;
  std::vector<std::weak_ptr<Stream>> dirty_;
  bool scheduled_ = false;
  std::vector<std::weak_ptr<Stream>> spare_;  // drained, still holding their room
  QTimer spare_timer_;
  std::unique_ptr<WritePool> pool_;  // started at the first flush that uses it
};

namespace {

// A read takes at most this much before it hands over; what is left raises the
// next read event. Keeps one flooding peer from holding the loop, and keeps
// what one read can make the others queue well below their queue bound.
constexpr std::size_t kReadLimit = std::size_t{256} << 10;
constexpr std::size_t kReadChunk = std::size_t{64} << 10;
// Chunks handed to the system in one sendmsg(): enough that a queue of short
// chat lines goes out in few calls, well under IOV_MAX.
constexpr int kSendVectors = 256;
static_assert(kSendVectors <= IOV_MAX);
// Room the queue's own tail makes when it gets its first bytes: the chat
// lines of a busy pass, without growing it line by line.
constexpr std::size_t kFirstTailBytes = 512;
// A shared message shorter than this is copied into the queue's own chunk:
// a chat line costs less as a copy than as a reference (its count, and an
// entry of its own in every sendmsg()); a list or a long text is shared.
constexpr std::size_t kShareFrom = 256;
// Entries a queue makes room for when it gets its first: the messages of a
// busy pass, without growing the queue one entry at a time.
constexpr std::size_t kFirstEntries = 8;

}  // namespace

void QueueLedger::AddShared(const std::string* chunk) {
  held_ += kEntryOverhead;
  if (chunk != last_chunk_) {
    last_chunk_ = chunk;
    last_count_ = &shared_[chunk];  // elements keep their place across rehashes
  }
  if ((*last_count_)++ == 0) held_ += chunk->size() + kChunkOverhead;
}

void QueueLedger::DropShared(const std::string* chunk) {
  held_ -= kEntryOverhead;
  if (chunk != last_chunk_) {
    const auto it = shared_.find(chunk);
    if (it == shared_.end()) return;
    last_chunk_ = chunk;
    last_count_ = &it->second;
  }
  if (--*last_count_ == 0) {
    held_ -= chunk->size() + kChunkOverhead;
    shared_.erase(chunk);
    last_chunk_ = nullptr;
    last_count_ = nullptr;
  }
}

void QueueLedger::Track(Stream* stream, bool holds_queue) {
  if (holds_queue) {
    holders_.insert(stream);
  } else {
    holders_.erase(stream);
  }
}

Stream* QueueLedger::Largest() const {
  Stream* largest = nullptr;
  for (Stream* stream : holders_) {
    if (!largest || stream->QueuedBytes() > largest->QueuedBytes()) largest = stream;
  }
  return largest;
}

std::shared_ptr<Stream> Stream::Create(QObject* context, int fd, Handle handle, Lifecycle initial,
                                       StreamHooks* hooks, std::weak_ptr<const void> keeper) {
  return std::shared_ptr<Stream>(
      new Stream(context, fd, handle, initial, hooks, std::move(keeper)));
}

Stream::Stream(QObject* context, int fd, Handle handle, Lifecycle initial, StreamHooks* hooks,
               std::weak_ptr<const void> keeper)
    : context_(context),
      fd_(fd),
      handle_(handle),
      state_(initial),
      hooks_(hooks),
      keeper_(std::move(keeper)) {}

Stream::~Stream() {
  hooks_ = nullptr;
  CloseSocket();
  ReleaseHandle(handle_);
}

StreamHooks* Stream::Hooks(std::shared_ptr<const void>& keep) const {
  if (!hooks_) return nullptr;
  keep = keeper_.lock();
  return keep ? hooks_ : nullptr;
}

void Stream::WatchReads() {
  if (fd_ < 0 || !context_) return;
  want_read_ = true;
  UpdateInterest();
}

void Stream::UpdateInterest() {
  if (fd_ < 0) return;
  const std::uint32_t events =
      (want_read_ && !reads_paused_ ? EPOLLIN | EPOLLRDHUP : 0u) | (want_write_ ? EPOLLOUT : 0u);
  Poller::ForThisThread().Watch(interest_, fd_, events, this);
}

void Stream::OnEvents(std::uint32_t events) {
  const auto keep = shared_from_this();
  // An error or a hang-up goes to whichever side is watched.
  constexpr std::uint32_t kEnd = EPOLLERR | EPOLLHUP;
  if ((events & (EPOLLOUT | kEnd)) && want_write_) OnWritable();
  if ((events & (EPOLLIN | EPOLLRDHUP | kEnd)) && want_read_ && !reads_paused_ && fd_ >= 0) {
    OnReadable();
  }
}

void Stream::PauseReads(std::chrono::milliseconds delay) {
  if (fd_ < 0 || !context_ || state_ != Lifecycle::kOpen) return;
  reads_paused_ = true;
  UpdateInterest();
  const std::uint64_t generation = ++pause_generation_;
  QTimer::singleShot(delay, context_, [weak = weak_from_this(), generation] {
    const auto self = weak.lock();
    if (!self || self->pause_generation_ != generation || !self->reads_paused_) return;
    self->reads_paused_ = false;
    if (self->state_ != Lifecycle::kOpen) return;
    self->UpdateInterest();
    std::shared_ptr<const void> keep_owner;
    StreamHooks* const hooks = self->NoteFailureWhilePaused() ? nullptr : self->Hooks(keep_owner);
    if (hooks) {
      ++self->read_depth_;
      try {
        hooks->ReadEvent(true);
      } catch (const std::exception& failure) {
        ReportEventFailure(failure);
      }
      --self->read_depth_;
    }
    try {
      self->ReportEnd();
    } catch (const std::exception& failure) {
      ReportEventFailure(failure);
    }
  });
}

bool Stream::NoteFailureWhilePaused() {
  // A handler that holds messages back may pause again and again without a
  // read: a reset (or a timeout) that came meanwhile ends the connection now,
  // not once all it sent before has been handled.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) return false;
  state_ = Lifecycle::kReadFailed;
  end_errno_ = err;
  want_read_ = false;
  UpdateInterest();
  return true;
}

void Stream::WatchConnect() { WatchWrites(true); }

void Stream::WatchWrites(bool on) {
  if (fd_ < 0 || !context_ || want_write_ == on) return;
  want_write_ = on;
  UpdateInterest();
}

void Stream::SetOpen() {
  if (state_ == Lifecycle::kConnecting) state_ = Lifecycle::kOpen;
}

std::string Stream::Receive() { return Receive(kReadLimit); }

std::string Stream::Receive(std::size_t most) {
  std::string bytes;
  if (fd_ < 0 || state_ != Lifecycle::kOpen) return bytes;
  // One scratch chunk for every read of the thread: a read of a few bytes
  // neither allocates nor clears a whole chunk.
  thread_local char chunk[kReadChunk];
  while (bytes.size() < most) {
    const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, most - bytes.size()), 0);
    if (got > 0) {
      bytes.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (NoteReadEnd(got)) break;
  }
  if (ReadHasEnded()) {
    // Nothing more can be read; the end is reported once, after the read.
    want_read_ = false;
    UpdateInterest();
    if (read_depth_ == 0 && context_) {
      Defer(context_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
          try {
            self->ReportEnd();
          } catch (const std::exception& failure) {
            ReportEventFailure(failure);
          }
        }
      });
    }
  }
  return bytes;
}

void Stream::OnReadable() {
  const auto keep = shared_from_this();
  if (state_ == Lifecycle::kOpen && BytesWait()) {
    std::shared_ptr<const void> keep_owner;
    if (StreamHooks* hooks = Hooks(keep_owner)) {
      ++read_depth_;
      try {
        hooks->ReadEvent(false);
      } catch (const std::exception& failure) {
        ReportEventFailure(failure);
      }
      --read_depth_;
    }
  }
  try {
    ReportEnd();
  } catch (const std::exception& failure) {
    ReportEventFailure(failure);
  }
}

bool Stream::NoteReadEnd(ssize_t got) {
  if (got == 0) {
    state_ = Lifecycle::kReadEnded;
  } else if (errno == EINTR) {
    return false;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    state_ = Lifecycle::kReadFailed;
    end_errno_ = errno;
  }
  return true;
}

bool Stream::BytesWait() {
  // A close or a reset with nothing before it is reported as such, without a
  // read event that would find nothing.
  for (;;) {
    char byte;
    const ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK);
    if (got > 0) return true;
    if (!NoteReadEnd(got)) continue;
    if (ReadHasEnded()) {
      want_read_ = false;
      UpdateInterest();
    }
    return false;
  }
}

void Stream::ReportEnd() {
  if (!ReadHasEnded()) return;
  const auto keep = shared_from_this();
  std::shared_ptr<const void> keep_owner;
  StreamHooks* const hooks = Hooks(keep_owner);
  if (state_ == Lifecycle::kReadEnded) {
    state_ = Lifecycle::kClosing;
    if (hooks) hooks->PeerClosed();
  } else {
    const TErrorEvent kind =
        end_errno_ == ECONNRESET ? TErrorEvent::eeDisconnect : TErrorEvent::eeReceive;
    RaiseError(kind, end_errno_, "recv");
  }
}

bool Stream::MakeRoom(std::size_t bytes, std::size_t queue_limit) {
  if (!Sending() || fd_ < 0) return false;
  if (bytes <= queue_limit - std::min(queue_limit, QueuedBytes())) return true;
  // Before judging, hand the system what it takes now: a peer that reads
  // keeps up, however much one pass queued for it.
  TrySend();
  if (!Sending()) return false;
  if (bytes <= queue_limit - std::min(queue_limit, QueuedBytes())) return true;
  // A slow consumer: it alone fails; nothing is kept for it.
  RaiseError(TErrorEvent::eeSend, ENOBUFS, "send");
  return false;
}

void Stream::Queue(std::string_view bytes, std::size_t queue_limit) {
  if (bytes.empty() || !MakeRoom(bytes.size(), queue_limit)) return;
  const bool was_empty = queued_ == 0;
  if (tail_.empty()) {
    tail_.reserve(std::max(bytes.size(), kFirstTailBytes));
    if (ledger_) ledger_->AddOwn(QueueLedger::kEntryOverhead + QueueLedger::kChunkOverhead);
  }
  tail_.append(bytes);
  queued_ += bytes.size();
  if (ledger_) {
    ledger_->AddOwn(bytes.size());
    if (was_empty) ledger_->Track(this, true);
  }
  ScheduleFlush();
  EnforceBudget();
}

void Stream::SealTail() {
  if (tail_.empty()) return;
  // Counted already as own bytes; the entry gives them back when it goes.
  if (head_ == queue_.size()) offset_ = tail_offset_;
  if (queue_.capacity() == 0) queue_.reserve(kFirstEntries);
  queue_.push_back(Entry{std::make_shared<const std::string>(std::move(tail_)), false, true});
  tail_.clear();
  tail_.shrink_to_fit();
  tail_offset_ = 0;
}

void Stream::QueueShared(const SharedBytes& chunk, bool list, std::size_t queue_limit) {
  if (!chunk) return;
  if (!list && chunk->size() < kShareFrom) {
    Queue(*chunk, queue_limit);
    return;
  }
  if (chunk->empty() || !MakeRoom(chunk->size(), queue_limit)) return;
  if (list && waiting_list_ != kNoList) {
    // The older list has not begun to go: the newer one takes its place at
    // the end of the queue, since a client replaces its list whole.
    Entry& old = queue_[waiting_list_];
    queued_ -= old.bytes->size();
    if (ledger_) ledger_->DropShared(old.bytes.get());
    old.bytes.reset();
    waiting_list_ = kNoList;
  }
  Append(Entry{chunk, list, false});
  if (list) waiting_list_ = queue_.size() - 1;
}

void Stream::Append(Entry entry) {
  const bool was_empty = queued_ == 0;
  SealTail();
  queued_ += entry.bytes->size();
  if (ledger_) {
    ledger_->AddShared(entry.bytes.get());
    if (was_empty) ledger_->Track(this, true);
  }
  if (queue_.capacity() == 0) queue_.reserve(kFirstEntries);
  queue_.push_back(std::move(entry));
  ScheduleFlush();
  EnforceBudget();
}

void Stream::ScheduleFlush() {
  if (!want_write_ && !flush_scheduled_) {
    flush_scheduled_ = true;
    Flusher::ForThisThread().Add(shared_from_this());
  }
}

void Stream::EnforceBudget() {
  if (!ledger_ || !ledger_->OverBudget()) return;
  const auto keep = shared_from_this();
  // The largest queue first gets the chance to hand the system what it
  // takes; if the queues still hold too much, it is the slow consumer.
  QueueLedger* const ledger = ledger_;
  while (ledger->OverBudget()) {
    Stream* const largest = ledger->Largest();
    if (!largest) return;
    const auto hold = largest->shared_from_this();
    largest->TrySend();
    if (!ledger->OverBudget()) return;
    if (largest->QueuedBytes() == 0) return;
    largest->RaiseError(TErrorEvent::eeSend, ENOBUFS, "send");
  }
}

void Stream::PopFront() {
  Entry& front = queue_[head_];
  if (front.bytes) {
    queued_ -= front.bytes->size() - offset_;
    if (ledger_) {
      if (front.own) {
        ledger_->DropOwn(QueueLedger::kEntryOverhead + QueueLedger::kChunkOverhead +
                         front.bytes->size());
      } else {
        ledger_->DropShared(front.bytes.get());
      }
    }
  }
  if (waiting_list_ == head_) waiting_list_ = kNoList;
  front.bytes.reset();
  ++head_;
  offset_ = 0;
}

void Stream::DropQueue() {
  while (head_ < queue_.size()) PopFront();
  if (!tail_.empty() && ledger_) {
    ledger_->DropOwn(QueueLedger::kEntryOverhead + QueueLedger::kChunkOverhead + tail_.size());
  }
  // A drained queue holds no memory.
  std::vector<Entry>().swap(queue_);
  std::string().swap(tail_);
  tail_offset_ = 0;
  head_ = 0;
  offset_ = 0;
  queued_ = 0;
  waiting_list_ = kNoList;
  if (ledger_) ledger_->Track(this, false);
}

void Stream::EmptyQueue() {
  while (head_ < queue_.size()) PopFront();
  queue_.clear();
  tail_.clear();
  head_ = 0;
  offset_ = 0;
  tail_offset_ = 0;
  queued_ = 0;
  waiting_list_ = kNoList;
  if (ledger_) ledger_->Track(this, false);
  if (queue_.capacity() > 0 || tail_.capacity() > std::string().capacity()) {
    Flusher::ForThisThread().AddSpare(shared_from_this());
  }
}

void Stream::FreeSpareRoom() {
  if (!Drained()) return;
  std::vector<Entry>().swap(queue_);
  std::string().swap(tail_);
}

void Stream::SkipReplaced() {
  // Replaced lists leave empty places; they go without a send.
  while (head_ < queue_.size() && !queue_[head_].bytes) PopFront();
}

Stream::WriteResult Stream::WriteOnce() const {
  WriteResult result;
  if (!Sending() || fd_ < 0 || Drained()) return result;
  iovec vectors[kSendVectors];
  int count = 0;
  std::size_t i = head_;
  for (; i < queue_.size() && count < kSendVectors; ++i) {
    const SharedBytes& chunk = queue_[i].bytes;
    if (!chunk) continue;
    const std::size_t skip = i == head_ ? offset_ : 0;
    vectors[count].iov_base = const_cast<char*>(chunk->data() + skip);
    vectors[count].iov_len = chunk->size() - skip;
    result.offered += vectors[count].iov_len;
    ++count;
  }
  if (i == queue_.size() && count < kSendVectors && tail_offset_ < tail_.size()) {
    vectors[count].iov_base = const_cast<char*>(tail_.data() + tail_offset_);
    vectors[count].iov_len = tail_.size() - tail_offset_;
    result.offered += vectors[count].iov_len;
    ++count;
  }
  if (count == 0) return result;
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = static_cast<std::size_t>(count);
  result.tried = true;
  result.took = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
  if (result.took < 0) result.err = errno;
  return result;
}

Stream::WriteOutcome Stream::TakeWrite(const WriteResult& result) {
  if (!result.tried) return WriteOutcome::kDone;
  if (result.took < 0) {
    if (result.err == EINTR) return WriteOutcome::kMore;
    if (result.err == EAGAIN || result.err == EWOULDBLOCK) return WriteOutcome::kFull;
    return WriteOutcome::kFailed;
  }
  // Takes what went off the front of the queue.
  std::size_t left = static_cast<std::size_t>(result.took);
  while (left > 0 && head_ < queue_.size()) {
    Entry& front = queue_[head_];
    if (!front.bytes) {
      PopFront();
      continue;
    }
    const std::size_t rest = front.bytes->size() - offset_;
    if (left < rest) {
      offset_ += left;
      queued_ -= left;
      // Begun: a newer list no longer replaces it.
      if (waiting_list_ == head_) waiting_list_ = kNoList;
      break;
    }
    left -= rest;
    PopFront();
  }
  if (left > 0 && head_ == queue_.size()) {
    tail_offset_ += left;
    queued_ -= left;
    if (tail_offset_ == tail_.size()) {
      if (ledger_) {
        ledger_->DropOwn(QueueLedger::kEntryOverhead + QueueLedger::kChunkOverhead + tail_.size());
      }
      tail_.clear();
      tail_offset_ = 0;
    }
  }
  if (static_cast<std::size_t>(result.took) < result.offered) return WriteOutcome::kFull;
  SkipReplaced();
  return Drained() ? WriteOutcome::kDone : WriteOutcome::kMore;
}

void Stream::TrySend() {
  if (!Sending() || fd_ < 0) return;
  for (;;) {
    SkipReplaced();
    if (Drained()) break;
    const WriteResult result = WriteOnce();
    const WriteOutcome outcome = TakeWrite(result);
    if (outcome == WriteOutcome::kFailed) {
      RaiseError(TErrorEvent::eeSend, result.err, "send");
      return;
    }
    if (outcome != WriteOutcome::kMore) break;
  }
  SettleQueue();
}

void Stream::SettleQueue() {
  if (!Sending() || fd_ < 0) return;
  if (Drained()) {
    EmptyQueue();
    WatchWrites(false);
    return;
  }
  // Drop the entries that have gone once they are the larger part.
  if (head_ > queue_.size() / 2) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    if (waiting_list_ != kNoList) waiting_list_ -= head_;
    head_ = 0;
  }
  WatchWrites(true);
}

void Stream::OnWritable() {
  const auto keep = shared_from_this();
  try {
    if (state_ == Lifecycle::kConnecting) {
      WatchWrites(false);
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
      std::shared_ptr<const void> keep_owner;
      if (StreamHooks* hooks = Hooks(keep_owner)) hooks->ConnectDone(so_error);
    } else {
      TrySend();
    }
  } catch (const std::exception& failure) {
    ReportEventFailure(failure);
  }
}

void Stream::RaiseError(TErrorEvent kind, int err, const char* api) {
  if (state_ == Lifecycle::kFailing || state_ == Lifecycle::kClosed) return;
  const auto keep = shared_from_this();
  std::shared_ptr<const void> keep_owner;
  StreamHooks* const hooks = Hooks(keep_owner);
  state_ = Lifecycle::kFailing;
  DropQueue();
  int code = err;
  {
    // Whatever the handler does, the stream is closed once it returns.
    struct CloseAfter {
      Stream& stream;
      ~CloseAfter() { stream.Close(); }
    } close_after{*this};
    if (hooks) hooks->ErrorEvent(handle_, kind, code);
  }
  if (code != 0) throw ESocketError(SocketErrorText(code, api));
}

void Stream::RaiseErrorLater(TErrorEvent kind, int err, const char* api) {
  if (!context_) return;
  Defer(context_, [weak = weak_from_this(), kind, err, api] {
    if (const auto self = weak.lock()) {
      try {
        self->RaiseError(kind, err, api);
      } catch (const std::exception& failure) {
        ReportEventFailure(failure);
      }
    }
  });
}

void Stream::Close() {
  if (state_ == Lifecycle::kClosed) return;
  CloseSocket();
  std::shared_ptr<const void> keep_owner;
  if (StreamHooks* hooks = Hooks(keep_owner)) hooks->StreamClosed();
}

void Stream::Abandon() {
  hooks_ = nullptr;
  CloseSocket();
  context_ = nullptr;
  ledger_ = nullptr;
}

void Stream::CloseSocket() {
  state_ = Lifecycle::kClosed;
  DropQueue();
  want_read_ = false;
  want_write_ = false;
  if (fd_ >= 0) {
    Poller::ForThisThread().Forget(interest_, fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace detail
}  // namespace chat
