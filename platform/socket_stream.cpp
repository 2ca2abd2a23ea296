// SPDX-License-Identifier: MIT
#include "platform/socket_stream.h"

#include <limits.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <utility>

#include <QObject>
#include <QTimer>

#include "platform/fanout.h"
#include "platform/flusher.h"
#include "platform/handles.h"
#include "protocol/errors.h"

namespace chat::detail {

namespace {

// Moves bytes between one non-blocking socket and its owner, driven by epoll events that OnEvents
// hands to the write or the read side. Reads go through the owner's ReadEvent, in which it can
// call Receive; an end met there is only noted in state_, and ReportEnd raises it afterwards.
// Sends are appended to queue_ and written by the flusher, or by TrySend when room is short.
// Failures meet in RaiseError, which closes the stream. A hook may release the stream, so OnEvents
// and the deferred steps hold a shared_ptr to it while they run.
constexpr std::size_t kReadChunk = std::size_t{64} << 10;
// sendmsg() refuses a message of more than IOV_MAX pieces with EMSGSIZE.
static_assert(SendQueue::kSendVectors <= IOV_MAX);

}  // namespace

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

// hooks_ is a raw pointer, good only while keeper_ can be locked. An owner already being destroyed
// has no shared_ptr left, so null comes back and the event is skipped.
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
  // A pause leaves want_read_ set and only takes the read bits out of the mask, so the end of the
  // pause needs no new WatchReads(). Paused with a full socket, the mask is EPOLLOUT alone.
  const std::uint32_t events =
      (want_read_ && !reads_paused_ ? EPOLLIN | EPOLLRDHUP : 0u) | (want_write_ ? EPOLLOUT : 0u);
  Poller::ForThisThread().Watch(interest_, fd_, events, this);
}

void Stream::OnEvents(std::uint32_t events) {
  const auto keep = shared_from_this();
  // An error or a hang-up goes to whichever side is watched.
  constexpr std::uint32_t kEnd = EPOLLERR | EPOLLHUP;
  if ((events & (EPOLLOUT | kEnd)) && want_write_) OnWritable();
  // The write side ran first and may have closed the stream or paused it, so every condition is
  // read again here.
  if ((events & (EPOLLIN | EPOLLRDHUP | kEnd)) && want_read_ && !reads_paused_ && fd_ >= 0) {
    OnReadable();
  }
}

void Stream::PauseReads(std::chrono::milliseconds delay) {
  if (fd_ < 0 || !context_ || state_ != Lifecycle::kOpen) return;
  reads_paused_ = true;
  UpdateInterest();
  // Earlier timers are not cancelled, only outdated. After a pause of 100 ms and at once another
  // of 500 ms, the first timer holds generation 1, finds 2 and does nothing; the second ends the
  // pause.
  const std::uint64_t generation = ++pause_generation_;
  QTimer::singleShot(delay, context_, [weak = weak_from_this(), generation] {
    const auto self = weak.lock();
    if (!self || self->pause_generation_ != generation || !self->reads_paused_) return;
    self->reads_paused_ = false;
    if (self->state_ != Lifecycle::kOpen) return;
    self->UpdateInterest();
    if (self->NoteFailureWhilePaused()) {
      Guarded([&] { self->ReportEnd(); });
    } else {
      // Raised even when no new bytes wait: the handler may hold messages it has already read, and
      // epoll knows nothing of those.
      self->RaiseRead(true);
    }
  });
}

bool Stream::NoteFailureWhilePaused() {
  // A handler that holds messages back may pause again and again without a
  // read: a reset (or a timeout) that came meanwhile ends the connection now,
  // not once all it sent before has been handled.
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it in the system, so the code has to be kept in end_errno_ for
  // ReportEnd.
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
  // Only a connecting stream opens; one that failed or was closed meanwhile stays as it is.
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
    // The smaller size keeps the result within `most`: with most = 16384 and 10000 bytes read, the
    // next recv() asks for 6384.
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
    // Within a read event RaiseRead reports the end itself. A call from elsewhere has nobody to do
    // so after it, hence the deferred step.
    if (read_depth_ == 0 && context_) {
      Defer(context_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) Guarded([&] { self->ReportEnd(); });
      });
    }
  }
  return bytes;
}

void Stream::OnReadable() {
  const auto keep = shared_from_this();
  // A wakeup that finds nothing waiting and no end also goes to ReportEnd, which then returns at
  // once.
  if (state_ == Lifecycle::kOpen && BytesWait()) {
    RaiseRead(false);
  } else {
    Guarded([this] { ReportEnd(); });
  }
}

void Stream::RaiseRead(bool resumed) {
  std::shared_ptr<const void> keep_owner;
  if (StreamHooks* hooks = Hooks(keep_owner)) {
    ++read_depth_;
    // Guarded keeps a handler's std::exception from skipping the decrement and the report of the
    // end below.
    Guarded([&] { hooks->ReadEvent(resumed); });
    --read_depth_;
  }
  Guarded([this] { ReportEnd(); });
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
    // The state moves on before the hook runs, so a nested ReportEnd finds nothing to report and
    // PeerClosed runs once.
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
  // The min keeps the unsigned subtraction from wrapping. With a limit of 1000, 900 bytes queued
  // leave room for 100, and 1200 queued leave 0.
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
  queue_.Append(bytes);
  Queued();
}

void Stream::QueueShared(const SharedBytes& chunk, bool list, std::size_t queue_limit) {
  if (!chunk || chunk->empty() || !MakeRoom(chunk->size(), queue_limit)) return;
  queue_.AppendShared(chunk, list);
  Queued();
}

void Stream::Queued() {
  ScheduleFlush();
  // Comes last because it may close this very stream or throw.
  EnforceBudget();
}

void Stream::ScheduleFlush() {
  // While writability is watched, OnWritable does the sending, so the flusher is not needed.
  if (!want_write_ && !flush_scheduled_) {
    flush_scheduled_ = true;
    Flusher::ForThisThread().Add(shared_from_this());
  }
}

void Stream::DropForBudget() {
  const auto keep = shared_from_this();
  KeepBudget(*queue_.Ledger());
}

void Stream::KeepBudget(QueueLedger& budget) {
  QueueLedger* const ledger = &budget;
  // The largest queue first gets the chance to hand the system what it
  // takes; if the queues still hold too much, it is the slow consumer.
  while (ledger->OverBudget()) {
    SendQueue* const queue = ledger->Largest();
    if (!queue) return;
    Stream* const largest = static_cast<Stream*>(queue->Owner());
    const auto hold = largest->shared_from_this();
    largest->TrySend();
    if (!ledger->OverBudget()) return;
    // An empty queue has nothing to give up, so failing its stream would not help the budget.
    if (largest->QueuedBytes() == 0) return;
    // RaiseError clears the queue, so a further round finds less queued. It throws when the
    // handler leaves a code, which ends the loop.
    largest->RaiseError(TErrorEvent::eeSend, ENOBUFS, "send");
  }
}

Stream::WriteResult Stream::WriteOnce() const {
  WriteResult result;
  if (!Sending() || fd_ < 0 || queue_.Drained()) return result;
  iovec vectors[SendQueue::kSendVectors];
  const int count = queue_.Gather(vectors, result.offered);
  if (count == 0) return result;
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = static_cast<std::size_t>(count);
  result.tried = true;
  result.took = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
  // errno belongs to the thread that wrote, and TakeWrite may run on another, so the code travels
  // in the result.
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
  queue_.Took(static_cast<std::size_t>(result.took));
  // A short write means a full socket: with 3000 bytes offered and 2000 taken, the other 1000 wait
  // for writability instead of a further sendmsg() that would likely get EAGAIN.
  if (static_cast<std::size_t>(result.took) < result.offered) return WriteOutcome::kFull;
  queue_.SkipReplaced();
  return queue_.Drained() ? WriteOutcome::kDone : WriteOutcome::kMore;
}

void Stream::TrySend() {
  if (!Sending() || fd_ < 0) return;
  for (;;) {
    queue_.SkipReplaced();
    if (queue_.Drained()) break;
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
  const bool drained = queue_.Drained();
  // Settle() stands first so that it runs for an undrained queue too; its answer counts only for a
  // drained one.
  const bool holds_room = queue_.Settle() && drained;
  Settled(drained, holds_room);
}

void Stream::Settled(bool drained, bool holds_room) {
  if (!Sending() || fd_ < 0) return;
  if (drained) {
    // The room stays for the rest of the pass; the flusher gives it back
    // when the queue stays drained.
    if (holds_room) Flusher::ForThisThread().AddSpare(shared_from_this());
    WatchWrites(false);
    return;
  }
  WatchWrites(true);
}

void Stream::OnWritable() {
  const auto keep = shared_from_this();
  Guarded([this] {
    if (state_ != Lifecycle::kConnecting) {
      TrySend();
      return;
    }
    // Switched off before the hook, so that a watch started by a send inside ConnectDone is not
    // undone. SO_ERROR then tells how the connect ended, 0 meaning well.
    WatchWrites(false);
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    std::shared_ptr<const void> keep_owner;
    if (StreamHooks* hooks = Hooks(keep_owner)) hooks->ConnectDone(so_error);
  });
}

void Stream::RaiseError(TErrorEvent kind, int err, const char* api) {
  if (state_ == Lifecycle::kFailing || state_ == Lifecycle::kClosed) return;
  const auto keep = shared_from_this();
  std::shared_ptr<const void> keep_owner;
  StreamHooks* const hooks = Hooks(keep_owner);
  // Set before the handler runs: its sends are then refused, and a second error raised from inside
  // it is ignored.
  state_ = Lifecycle::kFailing;
  queue_.Clear();
  int code = err;
  {
    // Whatever the handler does, the stream is closed once it returns.
    struct CloseAfter {
      Stream& stream;
      // Runs in a destructor, so StreamClosed() must not let an exception out.
      ~CloseAfter() { stream.Close(); }
    } close_after{*this};
    if (hooks) hooks->ErrorEvent(handle_, kind, CauseOf(kind, err), code);
  }
  // The stream is already closed here. A handler that set the code to 0 ends the matter without a
  // throw.
  if (code != 0) throw ESocketError(SocketErrorText(code, api));
}

void Stream::RaiseErrorLater(TErrorEvent kind, int err, const char* api) {
  if (!context_) return;
  // `api` is kept as a bare pointer, so it must outlive the deferred step, as a string literal
  // does.
  Defer(context_, [weak = weak_from_this(), kind, err, api] {
    if (const auto self = weak.lock()) Guarded([&] { self->RaiseError(kind, err, api); });
  });
}

void Stream::Close() {
  if (state_ == Lifecycle::kClosed) return;
  // This sets kClosed before the hook runs, so a Close() from within StreamClosed() returns at
  // once.
  CloseSocket();
  std::shared_ptr<const void> keep_owner;
  if (StreamHooks* hooks = Hooks(keep_owner)) hooks->StreamClosed();
}

void Stream::Abandon() {
  hooks_ = nullptr;
  CloseSocket();
  context_ = nullptr;
  // CloseSocket() has emptied the queue by now, so the ledger is let go with no bytes of this
  // stream waiting.
  queue_.SetLedger(nullptr);
}

void Stream::CloseSocket() {
  state_ = Lifecycle::kClosed;
  if (fanout_) fanout_->Remove(*this);
  queue_.Clear();
  want_read_ = false;
  want_write_ = false;
  if (fd_ >= 0) {
    // Forgotten while still open: after close() the same number may name a new socket. The -1
    // below lets the destructor come here again after a Close().
    Poller::ForThisThread().Forget(interest_, fd_);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace chat::detail
