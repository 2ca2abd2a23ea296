#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "server/member_table.h"
#include "server/ports.h"

namespace chat {

// The chat server's handlers. Wire the socket layer's events to them:
// read -> ServerSocket1ClientRead, error (server side and the client
// connection) -> ServerSocket1ClientError, the peer's orderly close ->
// ServerSocket1ClientDisconnect. `port` and `notices` must outlive the server.
class ChatServer {
 public:
  ChatServer(ServerPort& port, Notices& notices);
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // Bytes wait on `socket`: read them, handle every complete message. A
  // conversion failure, or a message dropped for its size, is shown in the
  // error box and ends the handling of this read; the connection stays open.
  void ServerSocket1ClientRead(ServerConnection& socket);
  // The peer closed `socket` without an error: handled like a leave.
  void ServerSocket1ClientDisconnect(ServerConnection& socket);
  // A socket error on the connection with handle `socket`: 1110 shows the
  // message box; the connection's entries end; error_code becomes 0; every
  // connection gets the online list. May run nested inside a send.
  void ServerSocket1ClientError(Handle socket, TErrorEvent error_event, int& error_code);
  // Sends every connection the current online list (6001).
  void BoardCast();

  const MemberTable& Members() const { return members_; }

 private:
  // Implementation state is the implementer's; see chat_server.cpp.
  ServerPort& port_;
  Notices& notices_;
  MemberTable members_;
};

}  // namespace chat
