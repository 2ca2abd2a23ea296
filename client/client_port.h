// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "protocol/extension.h"
#include "protocol/fields.h"
#include "protocol/members.h"
#include "protocol/vocabulary.h"

namespace chat {

// The client connection, as the client's handlers see it.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;

  // True from the connected event until the connection closes.
  virtual bool Connected() const = 0;
  // Queues a whole message; it goes out in order, at the latest when the event
  // loop next waits. Not connected: nothing is sent, no event, no error.
  virtual void SendText(std::string_view bytes) = 0;
  // The handle under which the connection's errors reach the shared error handler.
  virtual Handle SocketHandle() const = 0;

 protected:
  ClientConnection() = default;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;
};

// One row of the members list as a private message names it: the id the
// server gave the row, and whether that member's program can receive them.
struct PrivateTarget {
  std::uint64_t id = 0;
  bool can_receive = false;

  friend bool operator==(const PrivateTarget&, const PrivateTarget&) = default;
};

// The window services the client's handlers use. Texts are bytes (Big5); the
// implementation converts where a person reads or types them.
class ClientView {
 public:
  virtual ~ClientView() = default;

  // Active of the server socket: this instance is the host.
  virtual bool ServerActive() const = 0;
  // Text of NAME in the connection dialog, read afresh at each call.
  virtual std::string Nickname() const = 0;
  // ModalResult of the connection dialog := OK.
  virtual void CloseDialog() = 0;
  // Text of TALK, and clearing it.
  virtual std::string TalkText() const = 0;
  virtual void ClearTalk() = 0;
  // The nickname under which the members list shows this instance's own
  // row, as the server records it, when the instance can tell its own row
  // (it hosts: the server keeps others from taking that name); empty: it
  // cannot, and no row is its own. Read as each row arrives.
  virtual std::string OwnRowNickname() const { return std::string(); }
  // Memo1: append one line at the end. `line.from_host`: the host said it (a
  // server of ours says so; a legacy server's host line is known by its
  // sender "[站長]:"), and it is shown in the host's style. A replayed line
  // (`line.replayed`, from a server of ours to a client that said hello) was
  // said before this login, at `line.said_at`: nobody is to be notified of
  // it.
  virtual void AppendChatLine(const ChatLine& line) = 0;
  // ListBox1: the rows that went and came since the previous call (the first
  // call of a connection starts from the list as the last one left it). The
  // rows carry the host's mark (from a server of ours) and this instance's
  // own (OwnRowNickname).
  virtual void EditMembers(const MemberEdits& change) = 0;

  // What a server of ours adds for a client that said hello; a legacy server
  // sends none of it. The window may ignore it (these do nothing).
  //
  // The replayed lines are over; `gone` lines after the last one this client
  // had are no longer kept by the server.
  virtual void ReplayDone(std::uint64_t /*gone*/) {}

  // Private messages, from a server of ours that offered them to a client
  // that takes them (ChatClient::SetPrivate). The window may ignore them.
  //
  // The row ids of the latest members list, in its order, and which of
  // those members can receive private messages. Comes after each EditMembers
  // and whenever who can receive changes; empty when this connection cannot
  // send them (a legacy server, a list without ids).
  virtual void SetPrivateTargets(const std::vector<PrivateTarget>& /*rows*/) {}
  // A private message to this member. `from` is the sender's login name as
  // the server recorded it (bytes, Big5), never a name the sender chose.
  virtual void AppendPrivateMessage(const PrivateDelivered& /*message*/) {}
  // What became of a private message this client sent to the row id `to`.
  virtual void PrivateAnswered(const PrivateAnswer& /*answer*/) {}

 protected:
  ClientView() = default;
  ClientView(const ClientView&) = delete;
  ClientView& operator=(const ClientView&) = delete;
};

}  // namespace chat
