// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>

#include "session/client_session.h"
#include "session/host_session.h"
#include "session/session_view.h"

namespace chat {

// What the desktop program's command line chooses for its room.
struct ChatOptions {
  bool announce = true;  // a hosted room may be published on the LAN (DNS-SD)
  // The folder a hosted room keeps its lines in, one file per port; empty:
  // in memory only.
  std::string history_folder;
  // Each login starts with the hello of our extension, so that a server of
  // ours replays what was missed and names the host's row; a legacy server
  // skips it.
  bool say_hello = true;
};

// One instance of the chat room as the desktop program runs it, and the
// window's only door to it: a host side that listens only when this instance
// hosts, and the client connection, whose errors go to the host side's one
// error handler. The host takes part in its own room: once it listens it
// connects to itself and logs in like any member. The session holds what
// the dialog chose (the nickname, the role) and tells its view everything
// else.
class ChatSession {
 public:
  explicit ChatSession(ChatOptions options = {});
  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;
  ~ChatSession();

  // The window it reports to; not owned; unset with nullptr before it goes.
  // Without one, reports are dropped and boxes go to the program's warnings.
  void SetView(SessionView* view);

  // Hosts on `port` as `nickname` (Big5): listens on every local address (or
  // on `bind_address`), enters the room (from here on it exists, whatever the
  // join meets), then connects to itself at `local_address`. With `announce`,
  // unless the options forbid it, the room is published on the LAN from the
  // moment it listens, under the nickname, with its member count. Throws
  // ESocketError when it cannot listen (nothing has changed then) or when the
  // join fails at once.
  void Host(const std::string& nickname, int port, const std::string& local_address,
            const std::string& bind_address = std::string(), bool announce = true);
  // Joins the room at `address`:`port` as a member named `nickname` (Big5).
  void Join(const std::string& nickname, const std::string& address, int port);

  bool Hosting() const { return host_.Listening(); }
  // The nickname of the latest Host() or Join(), Big5; empty before.
  const std::string& Nickname() const { return nickname_; }
  // Whether the options let a hosted room be published.
  bool MayAnnounce() const { return options_.announce; }
  // Whether Host(..., `asked`) publishes the room: asked, and the options
  // let it.
  bool AnnounceWanted(bool asked) const { return asked && MayAnnounce(); }

  HostSession& HostSide() { return host_; }
  ClientSession& ClientSide() { return client_; }
  const ClientSession& ClientSide() const { return client_; }

 private:
  class Port;
  void EnterRoom();

  const ChatOptions options_;
  SessionView* view_ = nullptr;  // not owned
  std::string nickname_;
  bool room_entered_ = false;         // since the latest Host() or Join()
  const std::unique_ptr<Port> port_;  // before the sides: they report through it
  HostSession host_;
  ClientSession client_;
};

}  // namespace chat
