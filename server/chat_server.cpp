// SPDX-License-Identifier: MIT
#include "server/chat_server.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "protocol/errors.h"
#include "protocol/messages.h"
#include "protocol/online_list.h"
#include "server/list_pacing.h"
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

// One send of a walk over every connection: a connection's failure never
// stops the others.
template <class Send>
void SendOne(Send&& send) {
  try {
    send();
  } catch (const Exception&) {
  }
}

std::int64_t SystemSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Sets a flag for the life of a scope, whatever leaves it.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

// The changes that turn the rows `from` into `to`, as 6105 and 6104
// messages. A login appends its row and a departure takes one out, so `to`
// is mostly `from` less some rows plus some at the end: a row of `from` that
// matches the next one of `to` stays, any other goes, and the rows of `to`
// left over join. Whatever the two lists, applying the result to `from`
// gives `to`.
std::string ListChanges(const OnlineRows& from, const OnlineRows& to, Handle host) {
  std::string bytes;
  std::size_t next = 0;
  for (const OnlineRow& row : from) {
    if (next < to.size() && to[next] == row) {
      ++next;
    } else {
      bytes += MemberLeftMessage(row.handle);
    }
  }
  for (; next < to.size(); ++next) {
    const OnlineRow& row = to[next];
    bytes += MemberJoinedMessage({row.handle, row.text, row.handle == host});
  }
  return bytes;
}

}  // namespace

ChatServer::ChatServer(ServerPort& port, Notices& notices, Clock clock)
    : port_(port), notices_(notices), clock_(std::move(clock)), wall_clock_(SystemSeconds) {}

void ChatServer::SetLimits(const ServerLimits& limits) { limits_ = limits; }

std::optional<std::string> ChatServer::SenderName(const Peer& peer) {
  if (peer.host) return std::string(kHostName);
  if (peer.state == Peer::State::kLoggedIn) return peer.nickname;
  return std::nullopt;
}

void ChatServer::ServerSocket1ClientRead(ServerConnection& socket, std::string_view bytes) {
  const Handle handle = socket.SocketHandle();
  if (handle == kInvalidHandle) return;

  auto it = peers_.find(handle);
  if (it == peers_.end()) {
    // Nothing held for a connection without state: an empty read is a no-op.
    if (bytes.empty()) return;
    it = peers_.try_emplace(handle, limits_, clock_()).first;
    it->second.host = port_.IsHostConnection(socket);
    it->second.connection = &socket;
    it->second.live_from = socket.Data();
    if (it->second.host) host_handle_ = handle;
    handle_of_[&socket] = handle;
    // The host's own connection does not draw on the share of its address:
    // other programs on the host's machine cannot crowd it out.
    if (!it->second.host) JoinShare(socket, it->second);
  }
  Peer& peer = it->second;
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

  for (const Piece& piece : pieces) {
    if (piece.result == MessageReader::kOversized) {
      notices_.ErrorBox(OversizedMessageText(limits_.max_message));
      return;
    }
    try {
      HandleMessage(socket, handle, piece.bytes, sender);
    } catch (const Exception& e) {
      // The rest of the messages taken with it are dropped; the connection
      // stays open.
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
      if (open) Depart(socket, handle, DepartReason::kLeave);
      break;
    case kHello:
      if (open) SayHello(peer->second, handle, *message);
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
  if (peer.state != Peer::State::kLoggedIn) peer.first_list_owed = true;
  peer.state = Peer::State::kLoggedIn;
  peer.nickname = name;
  sender = SenderName(peer);
  if (events_ != nullptr) events_->Joined(handle, name, ip);
  // Owed before the list goes: a failing send in its walk may end this peer.
  OweReplay(peer, handle);
  ListChanged();
}

void ChatServer::SayHello(Peer& peer, Handle handle, const Message& message) {
  if (!peer.hello) ++hello_peers_;
  peer.hello = ParseHello(message);
  // Changes apply only to a list the client holds whole: a peer that holds
  // one keeps the kind it asked for first.
  if (peer.list_version == 0) {
    const bool changes = peer.hello->version >= kMemberChangesVersion;
    if (changes != peer.changes) changes ? ++changes_peers_ : --changes_peers_;
    peer.changes = changes;
  }
  if (peer.state != Peer::State::kLoggedIn) return;
  // A hello after the login: the replay goes now, or after a list on its way.
  OweReplay(peer, handle);
  if (!list_pending_) SendOwedReplays();
}

void ChatServer::OweReplay(Peer& peer, Handle handle) {
  if (peer.replayed || peer.replay_owed) return;
  if (!peer.hello && !(history_options_.replay_to_all && history_options_.replay > 0)) return;
  peer.replay_owed = true;
  owed_.push_back(handle);
}

void ChatServer::SendOwedReplays() {
  if (owed_.empty()) return;
  std::vector<Handle> owed;
  owed.swap(owed_);
  for (const Handle handle : owed) {
    const auto it = peers_.find(handle);
    if (it == peers_.end() || !it->second.replay_owed) continue;
    Peer& peer = it->second;
    peer.replay_owed = false;
    peer.replayed = true;
    const SharedBytes bytes = Replay(peer);
    ServerConnection* const connection = peer.connection;
    // A failing send may end the peer: `peer` is not used after it.
    if (!bytes->empty()) SendOne([&] { connection->SendShared(bytes); });
  }
}

bool ChatServer::SaidHello(const ServerConnection& connection) const {
  if (hello_peers_ == 0) return false;
  const auto peer = peers_.find(connection.SocketHandle());
  return peer != peers_.end() && peer->second.hello.has_value();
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

void ChatServer::Relay(std::string_view sender, std::string_view text) {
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
    stamped = std::make_shared<const std::string>(StampedLineMessage({std::move(line), id, time}));
  }
  port_.ForEachConnection([&](ServerConnection& connection) {
    SendOne([&] { connection.SendShared(stamped && SaidHello(connection) ? stamped : message); });
  });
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
  const auto peer = peers_.find(handle);
  if (peer == peers_.end() || peer->second.state != Peer::State::kLoggedIn) return;
  events_->Departed(handle, peer->second.nickname, reason);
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
  const auto peer = peers_.find(handle);
  if (peer == peers_.end()) return;
  LeaveShare(peer->second);
  handle_of_.erase(peer->second.connection);
  if (peer->second.hello) --hello_peers_;
  if (peer->second.changes) --changes_peers_;
  if (handle == host_handle_) host_handle_ = kInvalidHandle;
  peers_.erase(peer);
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
  socket.SetData(history_->LastId() + 1);
}

void ChatServer::ServerSocket1ClientDisconnect(ServerConnection& socket) {
  Handle handle = socket.SocketHandle();
  if (handle == kInvalidHandle) {
    const auto known = handle_of_.find(&socket);
    if (known != handle_of_.end()) handle = known->second;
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

SharedBytes ChatServer::FullList(const Peer* peer) {
  if (!lists_.plain) {
    StringList texts;
    texts.reserve(published_.size());
    for (const OnlineRow& row : published_) texts.push_back(row.text);
    lists_.plain = std::make_shared<const std::string>(OnlineListMessage(EncodeOnlineList(texts)));
  }
  if (peer == nullptr || !peer->hello) return lists_.plain;
  SharedBytes& list = peer->changes ? lists_.with_ids : lists_.with_host;
  if (!list) {
    std::optional<std::size_t> host_row;
    std::vector<std::uint64_t> ids;
    ids.reserve(published_.size());
    for (const OnlineRow& row : published_) {
      if (row.handle == host_handle_ && host_handle_ != kInvalidHandle) host_row = ids.size();
      ids.push_back(row.handle);
    }
    list = std::make_shared<const std::string>(peer->changes
                                                   ? ListWithIds(*lists_.plain, host_row, ids)
                                                   : ListWithHostRow(*lists_.plain, host_row));
  }
  return list;
}

void ChatServer::ListChanged() {
  if (publishing_) {
    // The walk under way publishes again when it ends.
    list_pending_ = true;
    return;
  }
  if (!post_) {
    list_pending_ = true;
    SendPendingList();
    return;
  }
  if (list_pending_) return;
  list_pending_ = true;
  post_();
}

void ChatServer::SendPendingList() {
  if (publishing_) return;
  const SteadyTime now = clock_();
  if (timer_due_ && now >= *timer_due_) timer_due_.reset();
  const auto due = [&] {
    return (full_owed_ && now >= next_full_) || (!changes_owed_.empty() && now >= next_changes_);
  };
  while (list_pending_ || due()) Publish(false, now);
  if (timer_ && !timer_due_ && (full_owed_ || !changes_owed_.empty())) {
    SteadyTime next = SteadyTime::max();
    if (full_owed_) next = std::min(next, next_full_);
    if (!changes_owed_.empty()) next = std::min(next, next_changes_);
    timer_due_ = next;
    timer_(std::chrono::ceil<std::chrono::milliseconds>(next - now));
  }
  SendOwedReplays();
}

void ChatServer::BoardCast() {
  if (publishing_) {
    list_pending_ = true;
    return;
  }
  const SteadyTime now = clock_();
  Publish(true, now);
  SendPendingList();
}

void ChatServer::Publish(bool everyone, SteadyTime now) {
  list_pending_ = false;
  const FlagScope walking(publishing_);
  OnlineRows rows = members_.GetOnlineRows(CollectLiveHandles(port_));
  const bool changed = rows != published_;
  if (changed) {
    if (changes_peers_ > 0) changes_owed_ += ListChanges(published_, rows, host_handle_);
    published_ = std::move(rows);
    ++list_version_;
    lists_ = {};
  }
  const bool whole_now = everyone || now >= next_full_;
  const bool owed_before = full_owed_;
  if (whole_now) full_owed_ = false;
  bool sent_whole = false;  // a whole list went
  // The changes gathered since the last round go to every member that holds
  // the list, one copy shared, at most once per kListIntervalMin: a storm of
  // logins costs each member one write per round, not one per login.
  const bool changes_now = now >= next_changes_ && !changes_owed_.empty();
  const SharedBytes changes =
      changes_now ? std::make_shared<const std::string>(changes_owed_) : nullptr;
  // A send that fails in the walk ends a member: its change is published by
  // the next walk, once this one is over.
  port_.ForEachConnection([&](ServerConnection& connection) {
    const auto it = peers_.find(connection.SocketHandle());
    Peer* const peer = it == peers_.end() ? nullptr : &it->second;
    SharedBytes bytes;
    if (peer != nullptr && peer->first_list_owed) {
      bytes = FullList(peer);
      sent_whole = true;
    } else if (peer != nullptr && !everyone && peer->changes && peer->list_version != 0) {
      // It holds a list: the changes after it, when their round has come.
      if (!changes_now) return;
      const std::size_t from = peer->changes_round == changes_round_ ? peer->changes_from : 0;
      bytes = from == 0 ? changes
                        : std::make_shared<const std::string>(
                              changes_owed_.substr(std::min(from, changes_owed_.size())));
      peer->list_version = list_version_;
      SendOne([&] { connection.SendShared(bytes); });
      return;
    } else if (peer != nullptr && !everyone && peer->list_version == list_version_) {
      return;
    } else if (peer == nullptr && !everyone && !changed && !owed_before) {
      return;  // nothing new for a connection that never spoke
    } else if (!whole_now) {
      full_owed_ = true;
      return;
    } else {
      bytes = FullList(peer);
      sent_whole = true;
    }
    // A peer that asked for changes gets its whole lists in order with the
    // changes after them: a list it holds is never replaced in its queue.
    const bool replaceable = peer == nullptr || !peer->changes;
    if (peer != nullptr) {
      peer->first_list_owed = false;
      peer->list_version = list_version_;
      // The changes gathered so far are in this list.
      peer->changes_from = changes_owed_.size();
      peer->changes_round = changes_round_;
    }
    // A failing send may end the peer: `peer` is not used after it.
    if (!bytes || bytes->empty()) return;
    SendOne([&] { replaceable ? connection.SendList(bytes) : connection.SendShared(bytes); });
  });
  // The interval starts at a round of whole lists; the first lists of the
  // logins meanwhile go at once and move it not, or a storm of logins would
  // keep the members listed already from ever getting theirs.
  if (sent_whole && whole_now) {
    const std::size_t size = lists_.plain ? lists_.plain->size() : 0;
    next_full_ = timer_ ? now + ListInterval(size) : now;
  }
  if (changes_now) {
    changes_owed_.clear();
    ++changes_round_;
    next_changes_ = timer_ ? now + kListIntervalMin : now;
  }
}

}  // namespace chat
