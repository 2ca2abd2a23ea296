#include "server/chat_server.h"

#include <utility>
#include <vector>

#include "protocol/errors.h"
#include "protocol/messages.h"

namespace chat {

namespace {

// What the reader handed out for one complete message of a read.
struct Piece {
  MessageReader::Result result;
  std::string bytes;
};

// The name for a relayed line: the recorded one, or the name field as sent
// when that is the recorded name followed only by bytes 0x00-0x20. A login
// loses its nickname's trailing blanks to the trimming of its last field,
// while the 1002 keeps them in its middle field; an honest peer's line then
// keeps its bytes, and nobody can claim a name other than their own.
std::string_view NameAsSent(std::string_view recorded, std::string_view field) {
  if (field.size() <= recorded.size() || field.substr(0, recorded.size()) != recorded) {
    return recorded;
  }
  return TrimBlanks(field.substr(recorded.size())).empty() ? field : recorded;
}

// One send of a walk over every connection: a connection's failure never
// stops the others.
void SendOne(ServerConnection& connection, std::string_view message) {
  try {
    connection.SendText(message);
  } catch (const Exception&) {
  }
}

}  // namespace

ChatServer::ChatServer(ServerPort& port, Notices& notices) : port_(port), notices_(notices) {}

std::optional<std::string> ChatServer::SenderName(const Peer& peer) {
  if (peer.host) return std::string(kHostName);
  if (peer.state == Peer::State::kLoggedIn) return peer.nickname;
  return std::nullopt;
}

void ChatServer::ServerSocket1ClientRead(ServerConnection& socket, std::string_view bytes) {
  const Handle handle = socket.SocketHandle();
  if (handle == kInvalidHandle || bytes.empty()) return;

  auto [it, fresh] = peers_.try_emplace(handle);
  Peer& peer = it->second;
  if (fresh) {
    peer.host = port_.IsHostConnection(socket);
    peer.connection = &socket;
    handle_of_[&socket] = handle;
  }
  peer.reader.Append(bytes);

  // Handling may end this connection's state (a leave, a nested error), and
  // with it the reader: take every complete message out first.
  std::vector<Piece> pieces;
  for (;;) {
    std::string message;
    const MessageReader::Result result = peer.reader.Next(message);
    if (result == MessageReader::kNone) break;
    pieces.push_back({result, std::move(message)});
  }
  std::optional<std::string> sender = SenderName(peer);

  for (const Piece& piece : pieces) {
    if (piece.result == MessageReader::kOversized) {
      notices_.ErrorBox(OversizedMessageText());
      return;
    }
    try {
      HandleMessage(socket, handle, piece.bytes, sender);
    } catch (const Exception& e) {
      // The rest of this read is dropped; the connection stays open.
      notices_.ErrorBox(e.Message());
      return;
    }
  }
}

void ChatServer::HandleMessage(ServerConnection& socket, Handle handle, std::string_view bytes,
                               std::optional<std::string>& sender) {
  const std::optional<Message> message = ParseMessage(bytes);
  if (!message) return;
  // Looked up afresh: an earlier message may have ended the connection, and
  // then `socket` must not be touched any more.
  const auto peer = peers_.find(handle);
  const bool open = peer != peers_.end();
  switch (message->code) {
    case kLogin:
      if (open) Login(socket, handle, peer->second, message->Field(1), sender);
      break;
    case kSay:
      if (sender) Relay(NameAsSent(*sender, message->Field(1)), message->Field(2));
      break;
    case kLeave:
      if (open) Depart(socket, handle);
      break;
    default:
      break;
  }
}

void ChatServer::Login(ServerConnection& socket, Handle handle, Peer& peer,
                       std::string_view nickname, std::optional<std::string>& sender) {
  // Nobody but the host may appear under the host's name.
  if (!peer.host && nickname == kHostName) return;
  const std::string ip = socket.RemoteAddress();
  members_.ADDList(nickname, ip, handle);
  peer.state = Peer::State::kLoggedIn;
  peer.nickname = nickname;
  sender = SenderName(peer);
  BoardCast();
}

void ChatServer::Relay(std::string_view sender, std::string_view text) {
  std::string line;
  line.reserve(sender.size() + kSays.size() + text.size());
  line.append(sender).append(kSays).append(text);
  const std::string message = ChatLineMessage(line);
  port_.ForEachConnection([&](ServerConnection& connection) { SendOne(connection, message); });
}

void ChatServer::Depart(ServerConnection& socket, Handle handle) {
  members_.ServerCloseSocket(handle);
  Forget(handle);
  port_.Release(socket);
  BoardCast();
}

void ChatServer::Forget(Handle handle) {
  const auto peer = peers_.find(handle);
  if (peer == peers_.end()) return;
  handle_of_.erase(peer->second.connection);
  peers_.erase(peer);
}

void ChatServer::ServerSocket1ClientDisconnect(ServerConnection& socket) {
  Handle handle = socket.SocketHandle();
  if (handle == kInvalidHandle) {
    const auto known = handle_of_.find(&socket);
    if (known != handle_of_.end()) handle = known->second;
  }
  // A connection that never sent anything has no state and no entries; the
  // invalid handle then ends nothing.
  Depart(socket, handle);
}

void ChatServer::ServerSocket1ClientError(Handle socket, TErrorEvent /*error_event*/,
                                          int& error_code) {
  if (error_code == kEmptyAddressError) notices_.MessageBox(kCannotConnect);
  members_.ServerCloseSocket(socket);
  Forget(socket);
  error_code = 0;
  BoardCast();
}

void ChatServer::BoardCast() {
  std::uint64_t generation = members_.Generation();
  std::string message = OnlineListMessage(members_.GetOnlineList(CollectLiveHandles(port_)));
  port_.ForEachConnection([&](ServerConnection& connection) {
    // A nested error may have ended a member since the list was built.
    if (members_.Generation() != generation) {
      generation = members_.Generation();
      message = OnlineListMessage(members_.GetOnlineList(CollectLiveHandles(port_)));
    }
    SendOne(connection, message);
  });
}

}  // namespace chat
