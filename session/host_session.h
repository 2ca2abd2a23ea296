// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>

#include "protocol/vocabulary.h"
#include "server/history.h"
#include "server/limits.h"

namespace chat {

class ChatServer;
class ClientSession;
class ServerEvents;

// The host's side of a chat room: the listening socket and the server core,
// with every socket event wired to its handler. A failure that escapes a
// handler goes to `notices`' error box. `notices` must outlive the session.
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
  // timeout). Without a call the socket layer caps nothing.
  void SetLimits(const ServerLimits& limits);
  const ServerLimits& Limits() const;
  // Who hears of logins, departures and refused connections (the headless
  // server's log); not
  // owned, may be null; must outlive the session or be unset.
  void SetEvents(ServerEvents* events);

  // Takes `client`'s connection (not owned; must outlive this session or be
  // unset with nullptr) for this instance's own, recognised among the
  // accepted ones.
  void SetSelfClient(const ClientSession* client);

  // The one handler of socket errors, for the server side and for the
  // instance's client connection alike.
  void SocketError(Handle handle, TErrorEvent kind, int& error_code);

  // Publishes the room on the LAN (DNS-SD through the Avahi daemon) under
  // the host's `nickname` (Big5), with the port it listens on and its member
  // count, kept up to date. Without a daemon nothing is published and nothing
  // is said; the room works as ever. Call once it listens.
  void Announce(const std::string& nickname);
  void StopAnnouncing();

  // What the room keeps of its lines, and the file it keeps them in (empty:
  // in memory only); before Listen. Without a call the host keeps the
  // defaults in the file that the application object's kHistoryFileProperty
  // names (the desktop program's DesktopHistoryFile()), or in memory. A file
  // that cannot be used is told in one message box (the headless server's
  // log line) and the room runs with a fresh history.
  void SetHistory(const HistoryOptions& options, const std::string& file);
  // Drops every kept line.
  void ClearHistory();

  const ChatServer& Server() const;

 private:
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

// The desktop host's own history file, in the program's data folder.
std::string DesktopHistoryFile();
// The application object's property (a file name) that gives a host without
// SetHistory its file.
inline constexpr char kHistoryFileProperty[] = "chatroom.historyFile";

}  // namespace chat
