// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/extension.h"
#include "protocol/message_reader.h"
#include "server/history.h"
#include "server/limits.h"
#include "server/list_publisher.h"
#include "server/member_table.h"
#include "server/ports.h"
#include "server/server_events.h"
#include "server/token_bucket.h"

namespace chat {

// The chat server's handlers. Wire the socket layer's events to them:
// an accepted connection -> ServerSocket1ClientConnect, the bytes of a read ->
// ServerSocket1ClientRead, error (server side and the client connection) ->
// ServerSocket1ClientError, the peer's orderly close ->
// ServerSocket1ClientDisconnect. `port` and `notices` must outlive the server.
class ChatServer {
 public:
  // The steady time, asked once per read for the flood bound.
  using Clock = std::function<SteadyTime()>;
  // Seconds since 1970 UTC: the time a chat line is stamped with.
  using WallClock = std::function<std::int64_t()>;
  // Asks for one call of SendPendingList later in the same pass of the event
  // loop, once the reads of that pass are handled.
  using PostList = ListPublisher::PostList;
  // Asks for one call of SendPendingList after `delay`.
  using ListTimer = ListPublisher::ListTimer;

  ChatServer(ServerPort& port, Notices& notices, Clock clock = std::chrono::steady_clock::now);
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // The bounds of what a connection may send: max_message holds for
  // connections that send their first bytes from now on, the flood bound
  // likewise. The rest of ServerLimits belongs to the socket layer.
  void SetLimits(const ServerLimits& limits);
  // Who hears of logins and departures; not owned, may be null (nobody).
  // Must outlive the server or be unset.
  void SetEvents(ServerEvents* events) { events_ = events; }
  // Gathers the online lists of a pass: with `post` set, a login, a
  // departure or an error only marks the list pending and posts once; the
  // list then goes out when the posted call comes, or before anything else is
  // sent (a relay, a departure). Consecutive logins then cost one list, not
  // one each. Unset (the default), every change is sent at once.
  void SetListPost(PostList post) { publisher_.SetPost(std::move(post)); }
  // Paces the full lists: with `timer` set, a connection is sent a full list
  // at most once per ListInterval of the list's size (the newest one, when
  // the interval is over), besides the first list of its login, which goes
  // at once since it tells the member it is in; the changes for those that
  // asked for them go at most once per kListIntervalMin, gathered. Unset (the
  // default), lists and changes are not paced. The timer asks for one call of SendPendingList after
  // `delay`; it is asked again only once that call has come.
  void SetListTimer(ListTimer timer) { publisher_.SetTimer(std::move(timer)); }
  // Sends what is pending: the changed list (whole to those that get whole
  // lists and whose interval is over, as changes to those that asked for
  // changes, whole to each new member), the paced lists that are due, and
  // then the replays owed to the members who logged in meanwhile. Chat lines
  // never wait for a paced list.
  void SendPendingList();

  // Where the room's lines are kept, and how many are replayed to whom. Not
  // owned; must outlive the server or be replaced. Null (the default): the
  // lines are counted in memory and none is kept. The store is trimmed to
  // `options` at once.
  void SetHistory(History* history, const HistoryOptions& options);
  void SetWallClock(WallClock clock) { wall_clock_ = std::move(clock); }
  // Drops every kept line; members who come back are told they are gone.
  void ClearHistory();

  // `bytes` (may be empty) arrived on `socket`: handle the messages they
  // complete, as many as the flood bounds allow now (the connection's, in
  // messages and in bytes, and its address's, in bytes). The rest
  // wait in the connection's reader; then `socket` is paused until a message
  // may go, and the call that follows the pause (with or without bytes)
  // goes on with them. A conversion failure is shown in the error box and
  // ends the handling of the messages taken with it. A message dropped for
  // its size is shown in the error box (once per read, after the messages
  // taken with it) and ends nothing. The connection stays open.
  void ServerSocket1ClientRead(ServerConnection& socket, std::string_view bytes);
  // A connection accepted: every chat line from now on is relayed to it, also
  // before it speaks, so that its replay (once it asks) leaves those out.
  void ServerSocket1ClientConnect(ServerConnection& socket);
  // The peer closed `socket` without an error: handled like a leave.
  void ServerSocket1ClientDisconnect(ServerConnection& socket);
  // A socket error on the connection with handle `socket`: 1110 shows the
  // message box; the connection's entries end; error_code becomes 0; every
  // connection gets the online list. May run nested inside a send.
  void ServerSocket1ClientError(Handle socket, TErrorEvent error_event, FailureCause cause,
                                int& error_code);
  // Sends every connection the current online list (6001) whole, now, one
  // copy shared by all (one per kind of peer). Nested inside a broadcast (a
  // send's error) it only marks the list pending: the outer broadcast then
  // sends the new list to the connections that have not got it.
  void BoardCast();

  // The host ends the room: every connection that said hello is told so
  // (6106) and handed what it is owed now, since the connections close right
  // after. A connection that never said hello is sent nothing: it sees the
  // close as it always has.
  void CloseRoom();

  const MemberTable& Members() const { return members_; }

 private:
  // One complete message taken out of a reader.
  struct Piece {
    MessageReader::Result result = MessageReader::kNone;
    std::string bytes;
  };

  // The flood bound in bytes that the connections of one address share. Kept
  // after its last connection has gone until it is full again, so that
  // connecting anew does not renew the allowance.
  struct AddressShare {
    AddressShare(const ServerLimits& limits, SteadyTime now)
        : bytes(static_cast<double>(limits.flood_bytes_per_address), limits.flood_burst_seconds,
                now) {}

    TokenBucket bytes;
    std::size_t peers = 0;  // connections with a Peer that draw on it
  };
  using AddressShares = std::unordered_map<std::string, AddressShare>;

  // What the server keeps of one connection between its reads, from its
  // first bytes. Dropped when the connection leaves, closes or fails; a handle
  // comes back only once its connection has gone, so a dropped handle never
  // finds old state.
  struct Peer {
    Peer(const ServerLimits& limits, SteadyTime now, Handle handle)
        : handle(handle),
          reader(limits.max_message),
          bucket(limits.flood_limit, limits.flood_burst_seconds, now),
          bytes(static_cast<double>(limits.flood_bytes), limits.flood_burst_seconds, now) {}

    const Handle handle;  // the connection's, kept for when it reports none
    MessageReader reader;
    // A message taken out of the reader that waits for the flood bound.
    std::optional<Piece> held;
    TokenBucket bucket;  // the connection's flood bound in messages
    TokenBucket bytes;   // and in bytes
    // Its address's share (null: none, as for the host): an element of
    // shares_, whose place stays put while the map changes.
    AddressShares::value_type* share = nullptr;
    // Whether it logged in; before, its lines are not relayed.
    enum class State { kAwaitingLogin, kLoggedIn };
    State state = State::kAwaitingLogin;
    bool host = false;           // the host's own client connection
    std::string nickname;        // of its latest login (kLoggedIn)
    std::optional<Hello> hello;  // what it asked for, when it said hello
    // Its replay, one per connection: not owed (yet), owed (it waits for the
    // pending list), or sent.
    enum class ReplayState { kNotOwed, kOwed, kSent };
    ReplayState replay = ReplayState::kNotOwed;
    // The id of the first line relayed to it since its accept (0: not known),
    // which its replay leaves out with every line after it.
    std::uint64_t live_from = 0;
    ListSubscription list;  // what it was published of the online list
  };

  // The context the server hangs on each connection, from its accept (or its
  // first bytes, when the accept was not told).
  struct Connection final : ConnectionContext {
    // Its Peer's live_from, noted at the accept, before it has a Peer.
    std::uint64_t live_from = 0;
    std::optional<Peer> peer;  // from its first bytes until it is forgotten
  };
  // The context of `socket`, made when it has none yet.
  static Connection& ContextOf(ServerConnection& socket);
  // The state of `socket`; null before its first bytes or once forgotten.
  static Peer* PeerOf(const ServerConnection& socket);
  // The state of the connection with `handle`, while it has one.
  Peer* FindPeer(Handle handle);

  // The name a connection's chat lines carry; nullopt while it may not talk.
  static std::optional<std::string> SenderName(const Peer& peer);
  // Handles one complete message of `socket`. `sender` is the name recorded for
  // the connection; it outlives the connection's state for the rest of a read,
  // and so does `host`, whether it is the host's own connection.
  // Throws what parsing or the login's address query throws.
  void HandleMessage(ServerConnection& socket, Handle handle, std::string_view bytes,
                     std::optional<std::string>& sender, bool host);
  void Login(ServerConnection& socket, Handle handle, Peer& peer, std::string_view nickname,
             std::optional<std::string>& sender);
  // Relays a chat line; `host`: it came from the host's own connection, and
  // those that said hello are told so.
  void Relay(std::string_view sender, std::string_view text, bool host);
  void SayHello(Peer& peer, Handle handle, const Message& message);
  // Whether `peer` takes private messages: it logged in after a hello that
  // said so.
  static bool CanReceivePrivate(const Peer& peer);
  // `handle` logged in able to take private messages: it is told every
  // member that can, and those that can are told of it. May end peers (a
  // failing send).
  void OfferPrivate(Handle handle);
  // Passes `send` from `handle`, recorded as `sender`, to the one member it
  // names, and tells the sender what became of it.
  void SendPrivate(ServerConnection& socket, Handle handle, std::string_view sender,
                   const PrivateSend& send);
  // `peer` gets its replay after the next list, once per connection: a peer
  // that said hello always, another one with replay_to_all.
  void OweReplay(Peer& peer, Handle handle);
  void SendOwedReplays();
  // What `peer` is replayed: stamped lines and the end for a peer that said
  // hello, plain lines with their time in front for another.
  SharedBytes Replay(const Peer& peer);
  // Whether `line` was relayed to `peer` since its accept, before it spoke:
  // then it had the line live, and its replay leaves it out.
  static bool HadLive(const Peer& peer, const StampedLine& line) {
    return peer.live_from != 0 && line.id >= peer.live_from;
  }
  struct ReplayCache;
  // The last `replay` lines, each as `message` writes it, then `end`; without
  // the lines `peer` had live. One copy in `cache` for every peer that had none.
  SharedBytes LastLines(const Peer& peer, ReplayCache& cache,
                        std::string (*message)(const StampedLine& line), std::string_view end);
  // Whether `connection` said hello (and so gets stamped lines and lists).
  bool SaidHello(const ServerConnection& connection) const;
  // The peer of `socket`, made at its first bytes.
  Peer& AddPeer(ServerConnection& socket, Handle handle);
  // Tells the observer that `handle` went, when it had logged in.
  void ReportDeparture(Handle handle, DepartReason reason);
  // Sends a pending list, ends the entries of `handle`, forgets its state,
  // hands the socket what `socket` still has queued and releases it (dangling
  // afterwards); then the list changes.
  void Depart(ServerConnection& socket, Handle handle, DepartReason reason);
  void Forget(Handle handle);
  // Sets `peer`'s address share, when the bound is on and the address known.
  void JoinShare(ServerConnection& socket, Peer& peer);
  void LeaveShare(Peer& peer);
  // How long `peer` must wait before `piece` may be handled; 0: it may now.
  std::chrono::milliseconds FloodWait(const Peer& peer, const Piece& piece, SteadyTime now) const;
  // Takes what `piece` costs from every bound of `peer` (FloodWait said 0).
  void TakeFlood(Peer& peer, const Piece& piece, SteadyTime now);
  // The table changed: send now, or mark the list pending and post.
  void ListChanged();

  ServerPort& port_;
  Notices& notices_;
  const Clock clock_;
  ServerLimits limits_;
  ServerEvents* events_ = nullptr;  // not owned
  MemberTable members_;
  // The connections that have a Peer, by handle: an error event names its
  // connection by its handle alone. Not owned; each valid while it is here.
  std::unordered_map<Handle, ServerConnection*> peers_;
  AddressShares shares_;
  // Shares without connections, and the count at which they are looked
  // through for those full again (doubled each time: the sweeps cost O(1)
  // per departure).
  std::size_t idle_shares_ = 0;
  std::size_t sweep_idle_at_ = kFirstIdleSweep;
  static constexpr std::size_t kFirstIdleSweep = 64;
  ListPublisher publisher_;

  MemoryHistory no_history_{0};      // counts ids when no store is set
  History* history_ = &no_history_;  // not owned
  HistoryOptions history_options_;
  WallClock wall_clock_;
  std::vector<Handle> owed_;     // peers whose replay waits, in login order
  std::size_t hello_peers_ = 0;  // peers that said hello
  // The first-join replays, shared by a storm of logins while nothing is said.
  struct ReplayCache {
    std::uint64_t last_id = 0;
    SharedBytes bytes;
  };
  ReplayCache first_join_;
  ReplayCache legacy_;
};

}  // namespace chat
