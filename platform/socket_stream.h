// SPDX-License-Identifier: MIT
#pragma once

// Private to platform/: the non-blocking TCP stream under both socket
// components, and its lifecycle. Its bytes wait in a SendQueue; the flusher
// of its thread hands them to the system.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <QObject>

#include "platform/poller.h"
#include "platform/send_queue.h"
#include "platform/socket_ops.h"
#include "protocol/vocabulary.h"
#include "server/ports.h"

namespace chat::detail {

class Fanout;

// What a stream reports to the socket component that owns it. Raised from
// the event loop (ErrorEvent also nested in a send), never after Abandon().
class StreamHooks {
 public:
  // Bytes wait, or (`resumed`) the pause of PauseReads is over.
  virtual void ReadEvent(bool resumed) = 0;
  virtual void PeerClosed() = 0;                              // the orderly close, once
  virtual void ConnectDone(int so_error) { (void)so_error; }  // a connect has ended
  virtual void ErrorEvent(Handle handle, TErrorEvent kind, FailureCause cause, int& code) = 0;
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
  std::size_t QueuedBytes() const { return queue_.Bytes(); }
  // Counts this stream's queue in `ledger` (not owned; it outlives the
  // stream or the stream is abandoned first), when the ledger has a budget.
  // Set before anything is queued.
  void SetLedger(QueueLedger* ledger) { queue_.SetLedger(ledger); }

  // What a read takes at most before it hands over; what is left raises the
  // next read event. Keeps one flooding peer from holding the loop, and keeps
  // what one read can make the others queue well below their queue bound.
  static constexpr std::size_t kReadLimit = std::size_t{256} << 10;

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
  friend class Fanout;
  Stream(QObject* context, int fd, Handle handle, Lifecycle initial, StreamHooks* hooks,
         std::weak_ptr<const void> keeper);

  // The hooks while the owner lives; `keep` holds the owner for the event.
  StreamHooks* Hooks(std::shared_ptr<const void>& keep) const;
  void OnEvents(std::uint32_t events) override;
  void UpdateInterest();
  void OnReadable();
  // The read event (and then the end, if the read met one).
  void RaiseRead(bool resumed);
  bool BytesWait();
  // Takes note of a recv() that gave no bytes: the peer's close, a failure
  // (both reported later), or nothing waiting. False when it was interrupted
  // and should be tried again.
  bool NoteReadEnd(ssize_t got);
  // At the end of a pause: a failure the system has for the socket makes the
  // read side failed (reported as after a read). True when there was one.
  bool NoteFailureWhilePaused();
  // Past the bound, first hands the system what it takes; then fails the slow
  // consumer. False when nothing may be queued on this stream.
  bool MakeRoom(std::size_t bytes, std::size_t queue_limit);
  // After bytes were queued: the flush of this pass, and the budget kept.
  void Queued();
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
  // What follows a queue's Settle (done here, or by a fan-out's shard): a
  // drained one keeps its room for a while, one the socket did not take all
  // of waits for writability.
  void Settled(bool drained, bool holds_room);
  void ScheduleFlush();
  // Keeps the budget of the queues after bytes were queued here. Checked
  // inline, as it is after every message queued; DropForBudget does the rest.
  void EnforceBudget() {
    if (const QueueLedger* ledger = queue_.Ledger(); ledger && ledger->OverBudget()) {
      DropForBudget();
    }
  }
  void DropForBudget();
  // While the queues of `ledger` (or its group) hold more than their
  // budget: the largest hands the system what it takes, else it fails as
  // the slow consumer.
  static void KeepBudget(QueueLedger& ledger);
  bool ReadHasEnded() const {
    return state_ == Lifecycle::kReadEnded || state_ == Lifecycle::kReadFailed;
  }
  void OnWritable();
  void WatchWrites(bool on);
  void ReportEnd();
  void CloseSocket();

  // What a round of the fan-out reads and changes for every connection comes
  // first and together (with the queue), so that a round over thousands of
  // streams touches few cache lines of each.
  QObject* context_;  // not owned; null once abandoned
  int fd_;
  const Handle handle_;
  Lifecycle state_;
  bool want_write_ = false;  // writability watched: the end of a connect, or a full socket
  // Its place in the fan-out of a server whose queues are filled on several
  // threads (fanout.h); changed on the loop's thread, or on its shard's
  // while the loop's thread waits for the shards.
  bool extended_ = false;         // takes the extended form of a message for each
  bool touched_ = false;          // queued for in the shards' current round
  int drain_error_ = 0;           // a failure met in the round, raised after it
  std::uint64_t fanout_seq_ = 0;  // the order of its joining
  SendQueue queue_{this};
  Fanout* fanout_ = nullptr;                // not owned; null when not in one
  std::uint32_t shard_ = 0;                 // which shard
  std::uint32_t slot_ = 0;                  // where in the shard's list
  StreamHooks* hooks_;                      // not owned; null once abandoned
  const std::weak_ptr<const void> keeper_;  // the owner of `hooks_`
  Poller::Interest interest_;               // in the thread's epoll set
  bool want_read_ = false;                  // reads watched (and not paused)
  bool flush_scheduled_ = false;            // listed with the flusher for this pass
  bool reads_paused_ = false;               // PauseReads is running: reads stay unwatched
  std::uint64_t pause_generation_ = 0;      // tells a stale pause's end from the current one
  int end_errno_ = 0;                       // the failure of kReadFailed
  int read_depth_ = 0;                      // read events of this stream now running

 public:
  // Whether a message for each connection gives this one its extended form.
  void SetExtended(bool extended) { extended_ = extended; }
};

}  // namespace chat::detail
