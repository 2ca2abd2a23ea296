// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QString>

#include "client/chat_client.h"
#include "protocol/vocabulary.h"

namespace chat {

class ClientView;
class TClientSocket;

// The first new attempt after an end waits a random time between these: a
// host that restarts loses all its members at the same moment, and a room of
// thousands that came back within the same second would meet a storm of
// logins; spread over 4.5 s they come back in a trickle, the first of them
// soon enough that a restart on the same machine looks like a blink.
inline constexpr std::chrono::milliseconds kFirstRetryMin = std::chrono::milliseconds(500);
inline constexpr std::chrono::milliseconds kFirstRetryMax = std::chrono::seconds(5);
// The backoff after that first attempt failed: 1 s, then doubled.
inline constexpr std::chrono::milliseconds kFirstRetryDelay = std::chrono::seconds(1);
// The delay doubles after each failed attempt up to this: a room whose host
// is gone for long costs a connect every half minute, and a host that returns
// sees its members back within that time.
inline constexpr std::chrono::milliseconds kMaxRetryDelay = std::chrono::seconds(30);
// A connect not answered by then is given up as timed out: a host on the LAN
// answers in milliseconds; this covers a slow link without leaving the user
// looking at 連線中… for the system's two minutes.
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(10);

// A room its host ended on purpose (a server of ours says so) is waited for
// quietly and more slowly: nobody comes back in a blink, so the first try
// comes between these, spread over ten seconds, and the tries after it wait
// kClosedRoomRetryDelay, doubled up to kMaxClosedRoomRetryDelay. A host that
// opens the room again sees its members back within that minute; one that
// closed it for good costs each member a connect a minute.
inline constexpr std::chrono::milliseconds kClosedRoomFirstRetryMin = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kClosedRoomFirstRetryMax = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kClosedRoomRetryDelay = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kMaxClosedRoomRetryDelay = std::chrono::seconds(60);

// Each wait of the backoff is moved by up to this share of it, either way:
// members that failed together do not keep retrying in step.
inline constexpr double kRetryJitter = 0.25;

// The backoff's wait before the next attempt when one after `delay` has failed.
std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds delay);

// A source of random numbers, uniform in [0, 1).
using RetryRandom = std::function<double()>;
// The wait before the first attempt after an end, for a draw `u` in [0, 1):
// kFirstRetryMin to kFirstRetryMax.
std::chrono::milliseconds FirstRetryDelay(double u);
// The wait before the first attempt after the host closed the room:
// kClosedRoomFirstRetryMin to kClosedRoomFirstRetryMax.
std::chrono::milliseconds ClosedRoomFirstRetryDelay(double u);
// The backoff's `delay` with its jitter, for a draw `u` in [0, 1).
std::chrono::milliseconds JitteredDelay(std::chrono::milliseconds delay, double u);

// Where the client connection stands.
enum class ConnectionState {
  kIdle,          // no attempt yet (the dialog is up)
  kConnecting,    // looking up the host or waiting for the connect
  kConnected,     // logged in
  kDisconnected,  // the attempt failed or the connection ended
};

// What the client session tells the window about its connection. The calls
// come from the event loop (or from inside Connect()); they may not destroy
// the session.
class ConnectionListener {
 public:
  virtual ~ConnectionListener() = default;
  virtual void ConnectionStateChanged(ConnectionState state) = 0;
  // One local notice line for the log: connecting, connected, refused, the
  // end of an outage, and SAY while not connected.
  virtual void ConnectionNotice(const QString& text) = 0;
  // The line of an outage of a made connection, told when it starts
  // (`first`) and afresh at each new attempt and each failed one: a later
  // text replaces the line of the outage's first, so that an outage of many
  // tries stays one line. A listener that cannot replace a line adds it.
  virtual void OutageNotice(const QString& text, bool /*first*/) { ConnectionNotice(text); }
};

// Looks `host` up without blocking the event loop and later calls `done` once
// with a dotted IPv4 address, or with an empty address and the reason in
// words. `done` may be dropped unanswered when the looker-up goes away.
using HostResolver = std::function<void(
    const std::string& host, std::function<void(std::string address, QString reason)> done)>;

// The member's side of a chat room: the client connection and the client
// core, with every event wired to its handler. It owns the connection's state:
// once a connection was made, an end of it (the host's close, a reset, a
// failed send) is followed by new attempts, the first after a random 0.5 to
// 5 s, the next after 1, 2, 4 ... 30 s with their jitter, each logging in
// again, until one succeeds or StopReconnecting(). After a room its host
// closed, the attempts are slower (kClosedRoomFirstRetryMin on) and its one
// line stays as it was told. A failure that escapes a
// handler goes to `notices`' error box. `view` and `notices` must outlive it.
class ClientSession {
 public:
  // Where the connection's errors go: the program's one error handler. It
  // sets `error_code` to 0 when it has handled the error.
  using ErrorHandler =
      std::function<void(Handle handle, TErrorEvent kind, FailureCause cause, int& error_code)>;

  ClientSession(ClientView& view, Notices& notices, ErrorHandler on_error);
  ~ClientSession();  // closes without events and without sending
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Not owned; must outlive the session or be unset with nullptr.
  void SetListener(ConnectionListener* listener);
  // Whether each login asks a server of ours for what was missed (ChatClient::SetAnnounce).
  void SetAnnounce(bool on);
  // Whether the hello says this client takes private messages (ChatClient::SetPrivate).
  void SetPrivate(bool on);
  // How host names are looked up; without one, only dotted IPv4 is taken.
  void SetResolver(HostResolver resolver);
  // Where the waits before new attempts draw their randomness; by default a
  // generator seeded from the system.
  void SetRetryRandom(RetryRandom random);
  // How long a connect may go unanswered; kConnectTimeout unless set.
  void SetConnectTimeout(std::chrono::milliseconds timeout);

  // Opens the connection to `address` (dotted IPv4, or a host name when a
  // resolver is set) at `port`; the login goes out once it is made. Throws
  // ESocketError for an address that is neither (text of digits and dots is
  // never looked up) or a connect that fails at once; an empty address raises
  // the error event (1110) instead.
  void Connect(const std::string& address, int port);
  // The SAY action: sends TALK when connected and clears it; not connected,
  // or with a line too long for the host once encoded, it keeps TALK and adds
  // a notice that says why.
  void Say();
  // Sends `text` privately to the member of row id `to` (ChatClient::SendPrivate).
  ChatClient::PrivateResult SendPrivate(std::uint64_t to, std::string_view text);
  // The way out: sends the leave when connected (once per connection) and
  // hands it to the system before returning, since the program ends next.
  // No new attempt starts afterwards.
  void Leave();
  // Ends the connection in order (the leave goes out) and makes no new
  // attempt; ReconnectNow() connects again. Does nothing unless connected.
  void Disconnect();
  // After an end: a new attempt now, or no more attempts. Either does
  // nothing while connected or before the first connection was made.
  void ReconnectNow();
  void StopReconnecting();

  bool Connected() const;
  ConnectionState State() const;
  // True while a new attempt is scheduled or running after an end.
  bool Reconnecting() const;
  // True from the end of a connection whose server said its host closed the
  // room until the next connection is made: the room is waited for, and
  // what tells of it uses no failure's words.
  bool RoomClosed() const;
  // The wait chosen for the scheduled new attempt (zero while none is).
  std::chrono::milliseconds RetryDelay() const;
  // True when ReconnectNow() would start an attempt.
  bool CanReconnect() const;
  // The address and port of the latest Connect() (as typed).
  const std::string& Address() const;
  int Port() const;
  // This end's port once an attempt has started; 0 before.
  int LocalPort() const;

  // The connection itself, for the host side's recognition of its own.
  const TClientSocket& Socket() const;

 private:
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

// How long an outage lasted, in words: "35 秒", "3 分 5 秒", "2 小時 5 分".
QString OutageLength(std::chrono::milliseconds length);

// The words for why a connection failed or ended; `error_code` (the
// failure's errno) tells an unnamed cause apart.
QString DisconnectReason(FailureCause cause, int error_code = 0);

}  // namespace chat
