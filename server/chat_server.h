#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/message_reader.h"
#include "server/member_table.h"
#include "server/ports.h"

namespace chat {

// The chat server's handlers. Wire the socket layer's events to them:
// the bytes of a read -> ServerSocket1ClientRead, error (server side and the client
// connection) -> ServerSocket1ClientError, the peer's orderly close ->
// ServerSocket1ClientDisconnect. `port` and `notices` must outlive the server.
class ChatServer {
 public:
  ChatServer(ServerPort& port, Notices& notices);
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // `bytes` arrived on `socket`: handle every message they complete. A
  // conversion failure, or a message dropped for its size, is shown in the
  // error box and ends the handling of this read; the connection stays open.
  void ServerSocket1ClientRead(ServerConnection& socket, std::string_view bytes);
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
  // What the server keeps of one connection between its reads. Dropped when
  // the connection leaves, closes or fails; handles are never reused, so a
  // dropped handle never comes back.
  struct Peer {
    MessageReader reader;
    enum class State { kConnected, kLoggedIn };
    State state = State::kConnected;
    bool host = false;                             // the host's own client connection
    std::string nickname;                          // of its latest login (kLoggedIn)
    const ServerConnection* connection = nullptr;  // not owned; valid while the Peer exists
  };

  // The name a connection's chat lines carry; nullopt while it may not talk.
  static std::optional<std::string> SenderName(const Peer& peer);
  // Handles one complete message of `socket`. `sender` is the name recorded for
  // the connection; it outlives the connection's state for the rest of a read.
  // Throws what parsing or the login's address query throws.
  void HandleMessage(ServerConnection& socket, Handle handle, std::string_view bytes,
                     std::optional<std::string>& sender);
  void Login(ServerConnection& socket, Handle handle, Peer& peer, std::string_view nickname,
             std::optional<std::string>& sender);
  void Relay(std::string_view sender, std::string_view text);
  // Ends the entries of `handle`, forgets its state and releases `socket`
  // (dangling afterwards), then broadcasts.
  void Depart(ServerConnection& socket, Handle handle);
  void Forget(Handle handle);

  ServerPort& port_;
  Notices& notices_;
  MemberTable members_;
  std::unordered_map<Handle, Peer> peers_;
  // Handle of each connection that has a Peer, for a connection that reports
  // the invalid handle by the time its close is handled.
  std::unordered_map<const ServerConnection*, Handle> handle_of_;
};

}  // namespace chat
