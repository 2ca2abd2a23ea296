// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/vocabulary.h"
#include "server/history.h"
#include "server/limits.h"

namespace chat {

class ClientSession;

// What the host side tells a log of its members (the headless server's):
// who logged in, who went and why (a word: leave, closed, reset, slow
// consumer, timeout, error), and connections refused before they reached the
// room. Called from inside the handlers; must not call back into the session.
class HostEvents {
 public:
  virtual ~HostEvents() = default;
  // `nickname` as recorded (cut to its bound), from `address`.
  virtual void Joined(std::string_view nickname, std::string_view address) = 0;
  // The member whose latest login was `nickname` went, for `why`; `dropped`
  // when it did not leave or close in order (a reset, a slow consumer, ...).
  virtual void Departed(std::string_view nickname, std::string_view why, bool dropped) = 0;
  // A connection from `address` closed at once for `reason` (over a cap);
  // rate-limited by the socket layer.
  virtual void Refused(std::string_view address, std::string_view reason) = 0;
};

// The host's side of a chat room: the listening socket and the server core,
// with every socket event wired to its handler. A failure that escapes a
// handler, or one raised straight from the event loop, goes to `notices`'
// error box: the session is the one place that sets the process's failure
// handler (a program has one host side). `notices` must outlive the session.
class HostSession {
 public:
  explicit HostSession(Notices& notices);
  ~HostSession();  // closes every connection without events and without sending
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Listens on `port` (0: a free one) at the dotted IPv4 `bind_address`
  // (empty: every local address). Throws ESocketError when it cannot.
  void Listen(int port, const std::string& bind_address = std::string());
  bool Listening() const;
  // The port actually bound; 0 while not listening.
  int LocalPort() const;

  // The server's bounds; before Listen, so that they hold for every
  // connection: the core's part (message size, flood bound) and the socket
  // layer's (connection caps, the queues' budget, the partial-message
  // timeout). Without a call the socket layer caps nothing. The process's
  // descriptor limit stays as it is: a program that hosts a large room
  // raises it itself, once, at start (RaiseDescriptorLimit).
  void SetLimits(const ServerLimits& limits);
  // Who hears of logins, departures and refused connections (the headless
  // server's log); not owned, may be null; must outlive the session or be
  // unset.
  void SetEvents(HostEvents* events);

  // Takes `client`'s connection (not owned; must outlive this session or be
  // unset with nullptr) for this instance's own, recognised among the
  // accepted ones.
  void SetSelfClient(const ClientSession* client);

  // The one handler of socket errors, for the server side and for the
  // instance's client connection alike.
  void SocketError(Handle handle, TErrorEvent kind, FailureCause cause, int& error_code);

  // Publishes the room on the LAN (DNS-SD through the Avahi daemon) under
  // the host's `nickname` (Big5), with the port it listens on and its member
  // count, kept up to date. Without a daemon nothing is published; the room
  // works as ever. Only where others can join it (RoomReachOf the address
  // Listen bound): a room on loopback is not published, and `log` hears why.
  // `log`, when given, hears a line (UTF-8) when the room is published, when
  // it is not (`trouble`) and when it recovers. Call once it listens.
  using AnnounceLog = std::function<void(bool trouble, const std::string& line)>;
  void Announce(const std::string& nickname, AnnounceLog log = {});

  // What the room keeps of its lines, and the file it keeps them in (empty:
  // in memory only); before Listen. Without a call the host keeps the
  // defaults in memory. What goes wrong with the file (it cannot be used, it
  // cannot be written, it is written again) is told in one message box each
  // (the headless server's log line), and the room runs on its lines in
  // memory meanwhile.
  void SetHistory(const HistoryOptions& options, const std::string& file);
  // The same with one file per room in `folder`, named by the port it
  // listens on (PortHistoryFile), so that two rooms never share their lines.
  void SetHistoryFolder(const HistoryOptions& options, const std::string& folder);
  // Drops every kept line.
  void ClearHistory();

  // The host ends the room: the members of ours are told before their
  // connections close (ChatServer::CloseRoom).
  void EndRoom();

 private:
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

// The desktop host's folder of history files (one per port), the program's
// data folder; empty when there is none.
std::string DesktopHistoryFolder();

}  // namespace chat
