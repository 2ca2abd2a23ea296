// SPDX-License-Identifier: MIT
#pragma once

// Private to platform/: the non-blocking TCP stream under both socket
// components, its send queue and the per-thread flusher.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

#include <QObject>

#include "platform/poller.h"
#include "protocol/vocabulary.h"
#include "server/ports.h"

namespace chat::detail {

// "Windows socket error: <strerror> (<err>), on API '<api>'", as CP950.
std::string SocketErrorText(int err, const char* api);

// "a.b.c.d" for an IPv4 address in network byte order.
std::string DottedIPv4(std::uint32_t network_order);

// Hands a failure that escaped an event raised from the event loop to the
// handler set with SetEventFailureHandler (or prints it).
void ReportEventFailure(const std::exception& failure);

// Posts `step` to run from the event loop of `context`'s thread; dropped when
// `context` is destroyed first.
template <typename Step>
void Defer(QObject* context, Step step);

class Stream;

// The memory the send queues of one owner hold together: each chunk once
// (however many queues share it) plus the bookkeeping of every queue entry.
// Past its budget the stream with the largest queue is the slow consumer.
class QueueLedger {
 public:
  // What a queue entry costs besides its bytes, and what a chunk costs
  // besides its bytes (the shared control block and the string).
  static constexpr std::size_t kEntryOverhead = 32;
  static constexpr std::size_t kChunkOverhead = 64;

  QueueLedger() = default;
  QueueLedger(const QueueLedger&) = delete;
  QueueLedger& operator=(const QueueLedger&) = delete;

  void SetBudget(std::size_t bytes) { budget_ = bytes; }
  // Whether there is a budget to keep (else the streams need not count).
  bool Bounded() const { return budget_ != static_cast<std::size_t>(-1); }
  bool OverBudget() const { return held_ > budget_; }

  // A queue entry starts or stops referring to the shared `chunk`.
  void AddShared(const std::string* chunk);
  void DropShared(const std::string* chunk);
  // Bytes of a chunk one queue owns alone (counted as they are added).
  void AddOwn(std::size_t bytes) { held_ += bytes; }
  void DropOwn(std::size_t bytes) { held_ -= bytes; }
  // The streams that hold a queue, for finding the largest.
  void Track(Stream* stream, bool holds_queue);
  Stream* Largest() const;

 private:
  std::size_t budget_ = static_cast<std::size_t>(-1);
  std::size_t held_ = 0;
  std::unordered_map<const std::string*, std::size_t> shared_;  // chunk -> entries using it
  // The count of the chunk met last: a broadcast adds (and the flusher
  // drops) one chunk for every connection in a row. Null when that chunk is gone.
  const std::string* last_chunk_ = nullptr;
  std::size_t* last_count_ = nullptr;
  std::unordered_set<Stream*> holders_;
};

// What a stream reports to the socket component that owns it. Raised from
// the event loop (ErrorEvent also nested in a send), never after Abandon().
class StreamHooks {
 public:
  // Bytes wait, or (`resumed`) the pause of PauseReads is over.
  virtual void ReadEvent(bool resumed) = 0;
  virtual void PeerClosed() = 0;                              // the orderly close, once
  virtual void ConnectDone(int so_error) { (void)so_error; }  // a connect has ended
  virtual void ErrorEvent(Handle handle, TErrorEvent kind, int& code) = 0;
  virtual void StreamClosed() {}  // after every close

 protected:
  ~StreamHooks() = default;
};

// One connected (or connecting) TCP socket. Owned through shared_ptr, so that a
// callback frame can keep it alive while a handler releases it. All events are
// raised from the event loop of the thread that created it.
class Stream final : public std::enable_shared_from_this<Stream>, private Poller::Watcher {
 public:
  // The one lifecycle of a connection:
  //   kConnecting -> kOpen              (the connect has ended well)
  //   kOpen -> kReadEnded               (the peer's FIN was read; reported after the read)
  //   kOpen -> kReadFailed              (recv failed; reported after the read)
  //   kReadEnded -> kClosing            (PeerClosed runs; the owner closes afterwards)
  //   kConnecting|kOpen|kReadEnded|kReadFailed|kClosing -> kFailing (the error handler runs)
  //   any -> kClosed                    (the socket is closed; no events any more)
  // Sends still go while the read side has ended or closes (kReadEnded,
  // kReadFailed, kClosing): a handler of the close may still answer.
  enum class Lifecycle { kConnecting, kOpen, kReadEnded, kReadFailed, kClosing, kFailing, kClosed };

  // `context` receives the deferred steps and the timers; it must
  // outlive the stream or Abandon() it first. `hooks` (not owned) receives the
  // events while `keeper` lives; each event holds `keeper` for its duration.
  static std::shared_ptr<Stream> Create(QObject* context, int fd, Handle handle, Lifecycle initial,
                                        StreamHooks* hooks, std::weak_ptr<const void> keeper);

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();  // closes the socket without events; gives its handle back (ReleaseHandle)

  Lifecycle State() const { return state_; }
  // The stream can take bytes to send.
  bool Sending() const {
    return state_ == Lifecycle::kOpen || state_ == Lifecycle::kReadEnded ||
           state_ == Lifecycle::kReadFailed || state_ == Lifecycle::kClosing;
  }
  // The handle until the socket closes; kInvalidHandle afterwards.
  Handle StreamHandle() const { return state_ == Lifecycle::kClosed ? kInvalidHandle : handle_; }
  int Descriptor() const { return fd_; }
  // Bytes queued and not yet taken by the system.
  std::size_t QueuedBytes() const { return queued_; }
  // Counts this stream's queue in `ledger` (not owned; it outlives the
  // stream or the stream is abandoned first), when the ledger has a budget.
  // Set before anything is queued.
  void SetLedger(QueueLedger* ledger) { ledger_ = ledger && ledger->Bounded() ? ledger : nullptr; }

  // Every byte waiting now (empty when not open), up to a bound per read
  // event (or up to `most`). A close or an error met on the way is
  // remembered and reported once the read event has returned (or from a
  // deferred step), never from inside this call.
  std::string Receive();
  std::string Receive(std::size_t most);
  // Appends a copy of `bytes` to the send queue (nothing unless sending).
  // Past `queue_limit`, or past the ledger's budget, a slow consumer gets the
  // error event (send, ENOBUFS) at once, nested in this call (this stream, or
  // for the budget the one with the largest queue); may throw what
  // RaiseError throws.
  void Queue(std::string_view bytes, std::size_t queue_limit);
  // As Queue, keeping a reference to `chunk` instead of a copy. A `list`
  // replaces the list queued before it while that one still waits whole.
  void QueueShared(const SharedBytes& chunk, bool list, std::size_t queue_limit);
  // Hands the system what is queued as far as it takes it now; the rest
  // waits for writability. A failure raises the error event (send). May throw.
  void TrySend();
  // Leaves the socket unread for `delay`, then raises ReadEvent(true).
  void PauseReads(std::chrono::milliseconds delay);
  bool ReadsPaused() const { return reads_paused_; }
  // Closes the socket now: no events, nothing more sent, the queue dropped.
  // Runs StreamClosed() once.
  void Close();
  // As Close(), from an owner that is going away: no hook runs any more.
  void Abandon();

  // Starts watching for reads (an open stream) or for the end of a connect.
  void WatchReads();
  void WatchConnect();
  // Marks the stream failed, raises the error event through ErrorEvent(),
  // then closes it. Does nothing when the stream is already failing or closed
  // (each error is raised once). Throws ESocketError with `api` when the
  // handler left a non-zero code.
  void RaiseError(TErrorEvent kind, int err, const char* api);
  // Raises RaiseError() from a deferred step (for failures found while the
  // caller must not be re-entered).
  void RaiseErrorLater(TErrorEvent kind, int err, const char* api);
  // Switches a connecting stream to open (for the connect's completion).
  void SetOpen();

 private:
  friend class Flusher;
  Stream(QObject* context, int fd, Handle handle, Lifecycle initial, StreamHooks* hooks,
         std::weak_ptr<const void> keeper);

  // The hooks while the owner lives; `keep` holds the owner for the event.
  StreamHooks* Hooks(std::shared_ptr<const void>& keep) const;
  void OnEvents(std::uint32_t events) override;
  void UpdateInterest();
  void OnReadable();
  bool BytesWait();
  // Takes note of a recv() that gave no bytes: the peer's close, a failure
  // (both reported later), or nothing waiting. False when it was interrupted
  // and should be tried again.
  bool NoteReadEnd(ssize_t got);
  // At the end of a pause: a failure the system has for the socket makes the
  // read side failed (reported as after a read). True when there was one.
  bool NoteFailureWhilePaused();
  struct Entry {
    SharedBytes bytes;  // null once replaced by a newer list
    bool list;          // an online list: a newer one replaces it while it waits whole
    bool own;           // made from this queue's own tail: counted as its own bytes
  };
  // Past the bound, first hands the system what it takes; then fails the slow
  // consumer. False when nothing may be queued on this stream.
  bool MakeRoom(std::size_t bytes, std::size_t queue_limit);
  // Appends a shared entry after the own tail.
  void Append(Entry entry);
  // One sendmsg() of the front of the queue, and what came of it. WriteOnce
  // changes nothing, so that write threads may run it for many streams while
  // the loop's thread waits; TakeWrite then takes the result on that thread
  // and raises nothing.
  struct WriteResult {
    bool tried = false;
    ssize_t took = 0;
    int err = 0;
    std::size_t offered = 0;
  };
  enum class WriteOutcome { kDone, kFull, kMore, kFailed };
  WriteResult WriteOnce() const;
  WriteOutcome TakeWrite(const WriteResult& result);
  // After the writes: gives a drained queue's memory back, or waits for
  // writability.
  void SettleQueue();
  void SkipReplaced();
  void ScheduleFlush();
  void EnforceBudget();
  void DropQueue();
  // A drained queue keeps its room for the rest of the pass (a busy
  // connection is queued for again at once); the flusher gives it back when
  // the queue stays drained.
  void EmptyQueue();
  void FreeSpareRoom();
  void PopFront();
  // Moves the own tail into an entry, so that a shared entry may follow it.
  void SealTail();
  bool Drained() const { return head_ == queue_.size() && tail_offset_ == tail_.size(); }
  bool ReadHasEnded() const {
    return state_ == Lifecycle::kReadEnded || state_ == Lifecycle::kReadFailed;
  }
  void OnWritable();
  void WatchWrites(bool on);
  void ReportEnd();
  void CloseSocket();

  QObject* context_;  // not owned; null once abandoned
  int fd_;
  const Handle handle_;
  Lifecycle state_;
  StreamHooks* hooks_;                      // not owned; null once abandoned
  const std::weak_ptr<const void> keeper_;  // the owner of `hooks_`
  Poller::Interest interest_;               // in the thread's epoll set
  bool want_read_ = false;                  // reads watched (and not paused)
  bool want_write_ = false;  // writability watched: the end of a connect, or a full socket
  static constexpr std::size_t kNoList = static_cast<std::size_t>(-1);
  std::vector<Entry> queue_;  // queue_[0, head_) already taken
  std::size_t head_ = 0;
  std::size_t offset_ = 0;              // bytes of queue_[head_] already taken
  std::string tail_;                    // own bytes queued after every entry (one buffer, no entry)
  std::size_t tail_offset_ = 0;         // bytes of tail_ already taken (the entries have all gone)
  std::size_t queued_ = 0;              // bytes waiting, over every entry and the tail
  std::size_t waiting_list_ = kNoList;  // index of the list that waits whole
  QueueLedger* ledger_ = nullptr;       // not owned
  bool flush_scheduled_ = false;        // listed with the flusher for this pass
  bool reads_paused_ = false;           // PauseReads is running: reads stay unwatched
  std::uint64_t pause_generation_ = 0;  // tells a stale pause's end from the current one
  int end_errno_ = 0;                   // the failure of kReadFailed
  int read_depth_ = 0;                  // read events of this stream now running
};

template <typename Step>
void Defer(QObject* context, Step step) {
  QMetaObject::invokeMethod(context, std::move(step), Qt::QueuedConnection);
}

}  // namespace chat::detail
