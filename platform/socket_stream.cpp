#include "platform/socket_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <QObject>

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

Handle NextHandle() {
  // 64 bits, so that running out is detected instead of wrapping to a value
  // an old connection had.
  static std::uint64_t last = 0;
  if (last + 1 >= kInvalidHandle) throw ESocketError("Can't create new socket");
  return static_cast<Handle>(++last);
}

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

 private:
  void Run() {
    scheduled_ = false;
    // Sends here may raise error events whose handlers queue more bytes; those
    // go into a fresh list and a fresh pass.
    std::vector<std::weak_ptr<Stream>> batch;
    batch.swap(dirty_);
    for (const auto& weak : batch) {
      const std::shared_ptr<Stream> stream = weak.lock();
      if (!stream) continue;
      stream->flush_scheduled_ = false;
      try {
        stream->TrySend();
      } catch (const std::exception& failure) {
        ReportEventFailure(failure);
      }
    }
  }

  QObject context_;
  std::vector<std::weak_ptr<Stream>> dirty_;
  bool scheduled_ = false;
};

namespace {

// A read takes at most this much before it hands over; what is left raises the
// next read event. Keeps one flooding peer from holding the loop, and keeps
// what one read can make the others queue well below their queue bound.
constexpr std::size_t kReadLimit = std::size_t{256} << 10;
constexpr std::size_t kReadChunk = std::size_t{64} << 10;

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
}

StreamHooks* Stream::Hooks(std::shared_ptr<const void>& keep) const {
  if (!hooks_) return nullptr;
  keep = keeper_.lock();
  return keep ? hooks_ : nullptr;
}

void Stream::WatchReads() {
  if (fd_ < 0 || !context_) return;
  if (!read_notifier_) {
    read_notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, context_);
    QObject::connect(read_notifier_, &QSocketNotifier::activated, context_,
                     [weak = weak_from_this()] {
                       if (const auto self = weak.lock()) self->OnReadable();
                     });
  }
  read_notifier_->setEnabled(true);
}

void Stream::WatchConnect() { WatchWrites(true); }

void Stream::WatchWrites(bool on) {
  if (fd_ < 0 || !context_) return;
  if (!write_notifier_) {
    if (!on) return;
    write_notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write, context_);
    QObject::connect(write_notifier_, &QSocketNotifier::activated, context_,
                     [weak = weak_from_this()] {
                       if (const auto self = weak.lock()) self->OnWritable();
                     });
  }
  write_notifier_->setEnabled(on);
}

void Stream::SetOpen() {
  if (state_ == Lifecycle::kConnecting) state_ = Lifecycle::kOpen;
}

std::string Stream::Receive() {
  std::string bytes;
  if (fd_ < 0 || state_ != Lifecycle::kOpen) return bytes;
  // One scratch chunk for every read of the thread: a read of a few bytes
  // neither allocates nor clears a whole chunk.
  thread_local char chunk[kReadChunk];
  while (bytes.size() < kReadLimit) {
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) {
      bytes.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (NoteReadEnd(got)) break;
  }
  if (ReadHasEnded()) {
    // Nothing more can be read; the end is reported once, after the read.
    if (read_notifier_) read_notifier_->setEnabled(false);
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
        hooks->ReadEvent();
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
    if (ReadHasEnded() && read_notifier_) read_notifier_->setEnabled(false);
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

void Stream::Queue(std::string_view bytes, std::size_t queue_limit) {
  if (!Sending() || fd_ < 0) return;
  if (bytes.empty()) return;
  if (bytes.size() > queue_limit - std::min(queue_limit, QueuedBytes())) {
    // Before judging, hand the system what it takes now: a peer that reads
    // keeps up, however much one pass queued for it.
    TrySend();
    if (!Sending()) return;
    if (bytes.size() > queue_limit - std::min(queue_limit, QueuedBytes())) {
      // A slow consumer: it alone fails; nothing is kept for it.
      RaiseError(TErrorEvent::eeSend, ENOBUFS, "send");
      return;
    }
  }
  out_.append(bytes);
  const bool waiting_for_writable = write_notifier_ && write_notifier_->isEnabled();
  if (!waiting_for_writable && !flush_scheduled_) {
    flush_scheduled_ = true;
    Flusher::ForThisThread().Add(shared_from_this());
  }
}

void Stream::TrySend() {
  if (!Sending() || fd_ < 0) return;
  while (sent_ < out_.size()) {
    const ssize_t took = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
    if (took >= 0) {
      sent_ += static_cast<std::size_t>(took);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    RaiseError(TErrorEvent::eeSend, errno, "send");
    return;
  }
  if (sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
    WatchWrites(false);
    return;
  }
  // Drop what has gone once it is the larger part, so the queue does not
  // keep its high-water mark of memory.
  if (sent_ > out_.size() / 2) {
    out_.erase(0, sent_);
    sent_ = 0;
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
  out_.clear();
  sent_ = 0;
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
}

void Stream::CloseSocket() {
  state_ = Lifecycle::kClosed;
  out_.clear();
  out_.shrink_to_fit();
  sent_ = 0;
  // The notifiers may be the senders of the event now running: they go later,
  // through their parent's loop (or with the parent).
  for (QPointer<QSocketNotifier>* notifier : {&read_notifier_, &write_notifier_}) {
    if (*notifier) {
      (*notifier)->setEnabled(false);
      (*notifier)->deleteLater();
    }
    *notifier = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace detail
}  // namespace chat
