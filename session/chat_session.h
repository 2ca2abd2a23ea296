// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "protocol/vocabulary.h"
#include "session/client_session.h"
#include "session/host_session.h"

namespace chat {

// One instance of the chat room as the desktop program runs it: a host side
// that listens only when this instance hosts, and the client connection,
// whose errors go to the host side's one error handler. The host takes part
// in its own room: once it listens it connects to itself and logs in like
// any member. `view` and `notices` must outlive the session.
class ClientView;

class ChatSession {
 public:
  ChatSession(ClientView& view, Notices& notices);
  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;
  ~ChatSession();

  // Hosts on `port`: listens on every local address (or on `bind_address`),
  // runs `listening` (the caller's moment to close its dialog: from here on
  // the room exists, whatever the join meets), then connects to itself at
  // `local_address`. With `announce_as` (the host's nickname, Big5) the room
  // is published on the LAN from the moment it listens, with its member
  // count; without, nothing is published. Throws ESocketError when it cannot
  // listen (nothing has changed then) or when the join fails at once.
  void Host(int port, const std::string& local_address, const std::function<void()>& listening,
            const std::string& bind_address = std::string(),
            const std::optional<std::string>& announce_as = std::nullopt);
  // Joins the room at `address`:`port` as a member.
  void Join(const std::string& address, int port);

  bool Hosting() const { return host_.Listening(); }
  HostSession& HostSide() { return host_; }
  ClientSession& ClientSide() { return client_; }

 private:
  HostSession host_;
  ClientSession client_;
};

}  // namespace chat
