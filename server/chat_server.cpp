// SPDX-License-Identifier: MIT
#include "server/chat_server.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "protocol/errors.h"
#include "protocol/messages.h"
#include "server/nickname.h"

namespace chat {

namespace {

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

std::int64_t SystemSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

ChatServer::ChatServer(ServerPort& port, Notices& notices, Clock clock)
    : port_(port),
      notices_(notices),
      clock_(std::move(clock)),
      publisher_(
          port, clock_, [this] { return members_.GetOnlineRows(CollectLiveHandles(port_)); },
          [](ServerConnection& connection) -> ListSubscription* {
            Peer* const peer = PeerOf(connection);
            return peer != nullptr ? &peer->list : nullptr;
          }),
      wall_clock_(SystemSeconds) {}

ChatServer::Connection& ChatServer::ContextOf(ServerConnection& socket) {
  if (socket.Context() == nullptr) socket.SetContext(std::make_unique<Connection>());
  // Only the server sets a connection's context.
  return static_cast<Connection&>(*socket.Context());
}

ChatServer::Peer* ChatServer::PeerOf(const ServerConnection& socket) {
  auto* const context = static_cast<Connection*>(socket.Context());
  return context != nullptr && context->peer ? &*context->peer : nullptr;
}

ChatServer::Peer* ChatServer::FindPeer(Handle handle) {
  const auto it = peers_.find(handle);
  return it != peers_.end() ? PeerOf(*it->second) : nullptr;
}

ChatServer::Peer& ChatServer::AddPeer(ServerConnection& socket, Handle handle) {
  Connection& context = ContextOf(socket);
  Peer& peer = context.peer.emplace(limits_, clock_(), handle);
  peer.host = port_.IsHostConnection(socket);
  peer.live_from = context.live_from;
  if (peer.host) publisher_.SetHost(handle);
  peers_[handle] = &socket;
  // The host's own connection does not draw on the share of its address:
  // other programs on the host's machine cannot crowd it out.
  if (!peer.host) JoinShare(socket, peer);
  return peer;
}

void ChatServer::SetLimits(const ServerLimits& limits) { limits_ = limits; }

std::optional<std::string> ChatServer::SenderName(const Peer& peer) {
  if (peer.host) return std::string(kHostName);
  if (peer.state == Peer::State::kLoggedIn) return peer.nickname;
  return std::nullopt;
}

void ChatServer::ServerSocket1ClientRead(ServerConnection& socket, std::string_view bytes) {
  const Handle handle = socket.SocketHandle();
  if (handle == kInvalidHandle) return;

  Peer* known = PeerOf(socket);
  if (known == nullptr) {
    // Nothing held for a connection without state: an empty read is a no-op.
    if (bytes.empty()) return;
    known = &AddPeer(socket, handle);
  }
  Peer& peer = *known;
  socket.NoteUnfinished(peer.reader.Append(bytes));

  // Handling may end this connection's state (a leave, a nested error), and
  // with it the reader: take out first every complete message the flood bound
  // lets through now. One that must wait is held, and the connection paused.
  std::vector<Piece> pieces;
  std::optional<SteadyTime> now;  // read once, when a message is there
  for (;;) {
    if (!peer.held) {
      Piece piece;
      piece.result = peer.reader.Next(piece.bytes);
      if (piece.result == MessageReader::kNone) break;
      peer.held = std::move(piece);
    }
    if (!now) now = clock_();
    if (const auto wait = FloodWait(peer, *peer.held, *now); wait.count() > 0) {
      socket.PauseReads(wait);
      break;
    }
    TakeFlood(peer, *peer.held, *now);
    pieces.push_back(std::move(*peer.held));
    peer.held.reset();
  }
  std::optional<std::string> sender = SenderName(peer);
  const bool host = peer.host;

  // A message dropped for its size drops only itself: the messages after it
  // are handled, and then it is told once. The box may run a nested loop, so
  // it waits for them; a read handled inside it must come after them.
  bool oversized = false;
  for (const Piece& piece : pieces) {
    if (piece.result == MessageReader::kOversized) {
      oversized = true;
      continue;
    }
    try {
      HandleMessage(socket, handle, piece.bytes, sender, host);
    } catch (const Exception& e) {
      // The rest of the messages taken with it are dropped; the connection
      // stays open.
      if (oversized) notices_.ErrorBox(OversizedMessageText(limits_.max_message));
      notices_.ErrorBox(e.Message());
      return;
    }
  }
  if (oversized) notices_.ErrorBox(OversizedMessageText(limits_.max_message));
}

void ChatServer::HandleMessage(ServerConnection& socket, Handle handle, std::string_view bytes,
                               std::optional<std::string>& sender, bool host) {
  const std::optional<Message> message = ParseMessage(bytes);
  if (!message) return;
  // Looked up afresh: an earlier message may have ended the connection, and
  // then `socket` must not be touched any more.
  Peer* const peer = FindPeer(handle);
  const bool open = peer != nullptr;
  switch (message->code) {
    case kLogin:
      if (open) Login(socket, handle, *peer, message->Field(1), sender);
      break;
    case kSay:
      if (sender) Relay(NameAsSent(*sender, message->Field(1)), message->Field(2), host);
      break;
    case kLeave:
      if (open) Depart(socket, handle, DepartReason::kLeave);
      break;
    case kHello:
      if (open) SayHello(*peer, handle, *message);
      break;
    case kPrivateSend:
      // Only from a member still here and in the list: its answer needs its
      // connection, and a reply needs its row.
      if (open && sender && peer->state == Peer::State::kLoggedIn) {
        if (const std::optional<PrivateSend> send = ParsePrivateSend(*message)) {
          SendPrivate(socket, handle, *sender, *send);
        }
      }
      break;
    default:
      break;
  }
}

void ChatServer::Login(ServerConnection& socket, Handle handle, Peer& peer,
                       std::string_view nickname, std::optional<std::string>& sender) {
  // Nobody but the host may appear under the host's name.
  if (!peer.host && ClaimsHostName(nickname)) return;
  const std::string ip = socket.RemoteAddress();
  // The connection closed under this read: its close event follows, and
  // there is nothing to tell.
  if (ip.empty()) return;
  const std::string_view name = CutNickname(nickname);
  members_.ADDList(name, ip, handle);
  // The first login's list goes at once: it tells the member it is in.
  if (peer.state != Peer::State::kLoggedIn) publisher_.LoggedIn(peer.list);
  peer.state = Peer::State::kLoggedIn;
  peer.nickname = name;
  sender = SenderName(peer);
  if (events_ != nullptr) events_->Joined(handle, name, ip);
  // Owed before the list goes: a failing send in its walk may end this peer.
  OweReplay(peer, handle);
  ListChanged();
  OfferPrivate(handle);
}

void ChatServer::SayHello(Peer& peer, Handle handle, const Message& message) {
  if (!peer.hello) ++hello_peers_;
  // Its relayed lines come stamped from now on.
  if (const auto it = peers_.find(handle); it != peers_.end()) it->second->SetExtended(true);
  peer.hello = ParseHello(message);
  publisher_.SaidHello(peer.list, peer.hello->version >= kMemberChangesVersion);
  if (peer.state != Peer::State::kLoggedIn) return;
  // A hello after the login: the replay goes now, or after a list on its way.
  OweReplay(peer, handle);
  if (!publisher_.Pending()) SendOwedReplays();
  OfferPrivate(handle);
}

bool ChatServer::CanReceivePrivate(const Peer& peer) {
  return peer.state == Peer::State::kLoggedIn && peer.hello &&
         peer.hello->version >= kPrivateVersion;
}

void ChatServer::OfferPrivate(Handle handle) {
  const Peer* const peer = FindPeer(handle);
  if (peer == nullptr || !CanReceivePrivate(*peer)) return;
  std::vector<std::uint64_t> receivers;
  std::vector<Handle> others;
  port_.ForEachConnection([&](ServerConnection& connection) {
    const Peer* const other = PeerOf(connection);
    if (other == nullptr || !CanReceivePrivate(*other)) return;
    receivers.push_back(other->handle);
    if (other->handle != handle) others.push_back(other->handle);
  });
  const SharedBytes joined =
      std::make_shared<const std::string>(PrivateReceiversMessage({std::uint64_t{handle}}));
  // Each send may end a connection: each is looked up again before its turn.
  for (const Handle other : others) {
    const auto it = peers_.find(other);
    if (it == peers_.end()) continue;
    ServerConnection* const connection = it->second;
    SendOne([&] { connection->SendShared(joined); });
  }
  const auto self = peers_.find(handle);
  if (self == peers_.end()) return;
  ServerConnection* const connection = self->second;
  const SharedBytes all = std::make_shared<const std::string>(PrivateReceiversMessage(receivers));
  SendOne([&] { connection->SendShared(all); });
}

void ChatServer::SendPrivate(ServerConnection& socket, Handle handle, std::string_view sender,
                             const PrivateSend& send) {
  PrivateOutcome outcome = PrivateOutcome::kGone;
  const auto target = send.to <= std::uint64_t{std::numeric_limits<Handle>::max()}
                          ? peers_.find(static_cast<Handle>(send.to))
                          : peers_.end();
  const Peer* const recipient = target != peers_.end() ? PeerOf(*target->second) : nullptr;
  if (recipient != nullptr && recipient->state == Peer::State::kLoggedIn) {
    outcome = PrivateOutcome::kCannotReceive;
    if (CanReceivePrivate(*recipient)) {
      // Stamped with the name the server holds for the sender's connection:
      // nothing the sender wrote names it.
      const std::string delivered =
          PrivateDeliveredMessage({std::string(sender), std::uint64_t{handle}, send.text});
      outcome = PrivateOutcome::kTooLong;
      if (delivered.size() - kMessageEnd.size() <= kPrivateMessageBound) {
        const Handle to = target->first;
        ServerConnection* const connection = target->second;
        SendOne([&] { connection->SendShared(std::make_shared<const std::string>(delivered)); });
        // A send that failed ended the recipient: it never got the text.
        outcome = FindPeer(to) != nullptr ? PrivateOutcome::kDelivered : PrivateOutcome::kGone;
      }
    }
  }
  // The delivery's failure may have ended the sender too (its own id).
  if (FindPeer(handle) == nullptr) return;
  const std::string answer = PrivateAnswerMessage({send.to, outcome});
  SendOne([&] { socket.SendShared(std::make_shared<const std::string>(answer)); });
}

void ChatServer::OweReplay(Peer& peer, Handle handle) {
  if (peer.replay != Peer::ReplayState::kNotOwed) return;
  if (!peer.hello && !(history_options_.replay_to_all && history_options_.replay > 0)) return;
  peer.replay = Peer::ReplayState::kOwed;
  owed_.push_back(handle);
}

void ChatServer::SendOwedReplays() {
  if (owed_.empty()) return;
  std::vector<Handle> owed;
  owed.swap(owed_);
  for (const Handle handle : owed) {
    const auto it = peers_.find(handle);
    Peer* const peer = it != peers_.end() ? PeerOf(*it->second) : nullptr;
    if (peer == nullptr || peer->replay != Peer::ReplayState::kOwed) continue;
    peer->replay = Peer::ReplayState::kSent;
    const SharedBytes bytes = Replay(*peer);
    ServerConnection* const connection = it->second;
    // A failing send may end the peer: `peer` is not used after it.
    if (!bytes->empty()) SendOne([&] { connection->SendShared(bytes); });
  }
}

bool ChatServer::SaidHello(const ServerConnection& connection) const {
  if (hello_peers_ == 0) return false;
  const Peer* const peer = PeerOf(connection);
  return peer != nullptr && peer->hello.has_value();
}

void ChatServer::SetHistory(History* history, const HistoryOptions& options) {
  history_ = history != nullptr ? history : &no_history_;
  history_options_ = options;
  first_join_ = {};
  legacy_ = {};
  history_->Trim(options.keep, wall_clock_() - options.days * kSecondsPerDay);
}

void ChatServer::ClearHistory() {
  history_->Clear();
  first_join_ = {};
  legacy_ = {};
}

void ChatServer::Relay(std::string_view sender, std::string_view text, bool host) {
  SendPendingList();
  std::string line;
  line.reserve(sender.size() + kSays.size() + text.size());
  line.append(sender).append(kSays).append(text);
  const std::int64_t time = wall_clock_();
  const std::uint64_t id = history_->Append(time, line);
  history_->Trim(history_options_.keep, time - history_options_.days * kSecondsPerDay);
  const SharedBytes message = std::make_shared<const std::string>(ChatLineMessage(line));
  // Those that said hello get the line with its id and time.
  SharedBytes stamped;
  if (hello_peers_ > 0) {
    stamped =
        std::make_shared<const std::string>(StampedLineMessage({std::move(line), id, time}, host));
  }
  port_.SendToEach(message, stamped);
}

void ChatServer::CloseRoom() {
  if (hello_peers_ == 0) return;
  const SharedBytes closed = std::make_shared<const std::string>(RoomClosedMessage());
  port_.ForEachConnection([&](ServerConnection& connection) {
    if (!SaidHello(connection) || port_.IsHostConnection(connection)) return;
    SendOne([&] {
      connection.SendShared(closed);
      connection.FlushNow();
    });
  });
}

void ChatServer::ReportDeparture(Handle handle, DepartReason reason) {
  if (events_ == nullptr) return;
  const Peer* const peer = FindPeer(handle);
  if (peer == nullptr || peer->state != Peer::State::kLoggedIn) return;
  events_->Departed(handle, peer->nickname, reason);
}

void ChatServer::Depart(ServerConnection& socket, Handle handle, DepartReason reason) {
  SendPendingList();
  ReportDeparture(handle, reason);
  members_.ServerCloseSocket(handle);
  Forget(handle);
  // What it was owed so far (the relays of its own lines in the same read)
  // goes to the socket before the close.
  SendOne([&] { socket.FlushNow(); });
  port_.Release(socket);
  ListChanged();
}

void ChatServer::Forget(Handle handle) {
  const auto it = peers_.find(handle);
  if (it == peers_.end()) return;
  Connection& context = ContextOf(*it->second);
  Peer& peer = *context.peer;
  LeaveShare(peer);
  if (peer.hello) --hello_peers_;
  it->second->SetExtended(false);
  publisher_.Forget(peer.list);
  if (peer.host) publisher_.SetHost(kInvalidHandle);
  context.peer.reset();
  peers_.erase(it);
}

namespace {

// What a message costs the bounds in bytes: its bytes and its ESC (a message
// dropped for its size costs its ESC alone; it is never relayed).
double BytesOf(const std::string& message) { return static_cast<double>(message.size() + 1); }

}  // namespace

void ChatServer::JoinShare(ServerConnection& socket, Peer& peer) {
  if (limits_.flood_bytes_per_address == 0) return;
  std::string address;
  try {
    address = socket.RemoteAddress();
  } catch (const Exception&) {
    // A connection whose address the system cannot tell has gone or is
    // going; its own bounds still hold.
    return;
  }
  if (address.empty()) return;
  auto [share, added] = shares_.try_emplace(std::move(address), limits_, clock_());
  if (!added && share->second.peers == 0) --idle_shares_;
  ++share->second.peers;
  peer.share = &*share;
}

void ChatServer::LeaveShare(Peer& peer) {
  if (!peer.share) return;
  AddressShare& share = peer.share->second;
  peer.share = nullptr;
  if (--share.peers > 0) return;
  ++idle_shares_;
  if (idle_shares_ < sweep_idle_at_) return;
  // Shares full again hold nothing worth keeping.
  const SteadyTime now = clock_();
  std::erase_if(shares_, [&](const AddressShares::value_type& entry) {
    const bool drop = entry.second.peers == 0 && entry.second.bytes.Full(now);
    if (drop) --idle_shares_;
    return drop;
  });
  sweep_idle_at_ = std::max(kFirstIdleSweep, 2 * idle_shares_);
}

std::chrono::milliseconds ChatServer::FloodWait(const Peer& peer, const Piece& piece,
                                                SteadyTime now) const {
  const double bytes = BytesOf(piece.bytes);
  auto wait = std::max(peer.bucket.UntilNext(now), peer.bytes.UntilNext(now, bytes));
  if (peer.share) wait = std::max(wait, peer.share->second.bytes.UntilNext(now, bytes));
  return wait;
}

void ChatServer::TakeFlood(Peer& peer, const Piece& piece, SteadyTime now) {
  const double bytes = BytesOf(piece.bytes);
  peer.bucket.Take(now);
  peer.bytes.Take(now, bytes);
  if (peer.share) peer.share->second.bytes.Take(now, bytes);
}

void ChatServer::ServerSocket1ClientConnect(ServerConnection& socket) {
  ContextOf(socket).live_from = history_->LastId() + 1;
}

void ChatServer::ServerSocket1ClientDisconnect(ServerConnection& socket) {
  Handle handle = socket.SocketHandle();
  if (const Peer* const peer = PeerOf(socket); handle == kInvalidHandle && peer != nullptr) {
    handle = peer->handle;
  }
  // A connection that never sent anything has no state and no entries; the
  // invalid handle then ends nothing.
  Depart(socket, handle, DepartReason::kClosed);
}

void ChatServer::ServerSocket1ClientError(Handle socket, TErrorEvent /*error_event*/,
                                          FailureCause cause, int& error_code) {
  if (error_code == kEmptyAddressError) notices_.MessageBox(kCannotConnect);
  ReportDeparture(socket, DepartReasonOf(cause));
  members_.ServerCloseSocket(socket);
  Forget(socket);
  error_code = 0;
  ListChanged();
}

void ChatServer::ListChanged() {
  if (publisher_.Changed()) SendOwedReplays();
}

void ChatServer::SendPendingList() {
  if (publisher_.SendPending()) SendOwedReplays();
}

void ChatServer::BoardCast() {
  if (publisher_.SendEveryone()) SendOwedReplays();
}

}  // namespace chat
