// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "client/client_port.h"
#include "protocol/extension.h"
#include "protocol/members.h"
#include "protocol/message_reader.h"
#include "protocol/messages.h"
#include "protocol/vocabulary.h"

namespace chat {

// The chat client's handlers. Wire the client connection's events to them:
// connected -> ClientSocket1Connect, the bytes of a read -> ClientSocket1Read;
// its error event goes to the error handler of the session. The SAY button and Enter in
// TALK run Button1Click; the chat window's close query runs FormCloseQuery.
// `connection`, `view` and `notices` must outlive the client.
//
// The error box may run a nested event loop; a read event that arrives inside
// it is handled there, and the interrupted read handles nothing more.
class ChatClient {
 public:
  // Bound on one received message: the longest online list the server can
  // queue. Every other message keeps the reader's default bound.
  static constexpr std::size_t kOnlineListLimit = kOnlineListBound;

  ChatClient(ClientConnection& connection, ClientView& view, Notices& notices);
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;

  // With `on`, each login is preceded by a hello that tells the server the
  // last line this client has seen; a server of ours then replays what it
  // missed (or, on a first join, the room's last lines), and a legacy server
  // skips it. Off by default: the login alone, as a legacy client sends it.
  void SetAnnounce(bool on) { announce_ = on; }
  // With `on` (and announcing), the hello says this client takes private
  // messages; a server of ours then offers them and says who can receive
  // them. Off by default: the hello of a client without them.
  void SetPrivate(bool on) { private_ = on; }
  // The room and the id of the last line seen, as the next hello tells them.
  const Hello& Seen() const { return seen_; }

  // The connection is made: close the dialog, send the hello (when
  // announcing) and the login with NAME. Bytes of an earlier connection that
  // never formed a whole message are forgotten.
  void ClientSocket1Connect();
  // `bytes` arrived: handle every complete 6001 and 6002, and the list's
  // changes (6104, 6105) after a whole list that named its rows' ids. A whole
  // list is shown at once as the edits from the rows the window holds; the
  // changes of a read are shown once, at its end, as the edits they make; a 6106 marks the
  // connection's coming close as the host's end of the room (RoomClosed). A message cut across
  // reads is handled once its end has arrived. A conversion failure, or a message dropped for its
  // size, is shown in the error box and ends the handling of this read: its other complete messages
  // are dropped, a partial message at its end waits for the next read.
  void ClientSocket1Read(std::string_view bytes);
  // What SAY did.
  struct SayResult {
    enum class Kind {
      kSent,          // TALK went out and was cleared
      kNotConnected,  // nothing went out; TALK is kept
      kTooLong,  // a line would make a message past kMessageBound: nothing went out; TALK is kept
    };
    Kind kind = Kind::kSent;
    // kTooLong: the bytes of the longest line of TALK as it goes on the wire,
    // and the most a line may have with this name.
    std::size_t line_bytes = 0;
    std::size_t max_line_bytes = 0;

    friend bool operator==(const SayResult&, const SayResult&) = default;
  };

  // SAY when connected: sends TALK and clears it. TALK with line breaks goes
  // out as one chat line per non-empty line (a break inside a field would
  // cut the message on the wire), in order; TALK without one goes as it is,
  // even empty. Not connected, or with a line whose message a host on its
  // defaults would drop for its size: nothing is sent and TALK is kept, so
  // that nothing typed is lost.
  SayResult Button1Click();
  // What SendPrivate did.
  enum class PrivateResult {
    kSent,           // it went out; the server's answer follows (PrivateAnswered)
    kNotConnected,   // nothing went out
    kNotOffered,     // the server has not offered private messages: nothing went out
    kCannotReceive,  // the row is not one of a member that can receive them
    kTooLong,        // a line would make a message past kMessageBound: nothing went out
    kEmpty,          // no text, or nothing but line breaks: nothing went out
  };
  // Sends `text` to the member of the row with id `to`, one private message
  // per non-empty line (as TalkLines cuts it), all or none. Only on a
  // connection whose server offered them, to a member it said can receive.
  PrivateResult SendPrivate(std::uint64_t to, std::string_view text);
  // The chat window is closing: send the leave when connected, once per
  // connection. Never refuses.
  void FormCloseQuery();
  // A server of ours said, on the current connection, that its host ended
  // the room (6106): the close that follows is no failure.
  bool RoomClosed() const { return room_closed_; }
  // The connection is gone: the window's list is emptied (its members did not
  // leave, the connection did), and changes wait for the next whole list.
  void ClearMembers();

 private:
  // One row of the members list, with the id the server gave it, and what
  // the changes of the read being handled did to it.
  struct Row {
    std::uint64_t id = 0;
    MemberRow member;
    bool fresh = false;  // came in this read: the window does not hold it yet
    bool gone = false;   // left in this read: the window still holds it
  };

  // False when the message was dropped for its size.
  bool HandleMessage(std::string_view bytes);
  // A whole list: shown at once, and kept when it names its rows' ids.
  void TakeList(const Message& message);
  // A change of the list kept: applied, shown at the end of the read.
  void Joined(const MemberJoined& member);
  void Left(std::uint64_t id);
  // Hands the window the edits the changes since the last call made.
  void ShowMembers();
  // The typed row of online-list item `text`, this instance's own marked.
  MemberRow TypedRow(std::string_view text, bool host) const;
  // Hands the window the private targets of the rows kept.
  void ShowPrivateTargets();
  // Ids the server said can receive: the set grows, and is cut back to the
  // rows kept when it passes kMaxReceivers.
  void AddReceivers(const std::vector<std::uint64_t>& ids);

  ClientConnection& connection_;
  ClientView& view_;
  Notices& notices_;
  MessageReader reader_{kOnlineListLimit};
  bool left_ = false;         // the leave went out on the current connection
  bool room_closed_ = false;  // the server closed the room on the current connection
  bool announce_ = false;
  Hello seen_;  // kept across connections: a reconnect asks for what came after
  // The rows the window holds, in its order, with the changes of the read
  // being handled; their ids only while rows_kept_.
  std::vector<Row> rows_;
  // The latest list named its rows' ids: its changes can be placed.
  bool rows_kept_ = false;
  std::optional<std::uint64_t> host_id_;  // the id of the host's row in rows_
  bool rows_changed_ = false;             // changes not yet shown
  bool private_ = false;                  // the hello says it takes private messages
  // The server offered private messages on this connection (its 6107 came).
  bool private_offered_ = false;
  // The ids the server said can receive, on this connection. A row's id never
  // names another member later, so an id stays good while its row may still
  // come (the notice can come before the row's 6104); cut back past
  // kMaxReceivers.
  std::unordered_set<std::uint64_t> receivers_;
  bool targets_changed_ = false;  // receivers_ changed, not yet shown
  // Bound on receivers_ beyond the rows kept: a room churning logins for
  // days would grow it without end. Four times the server's default
  // connection bound, so that a live room never reaches it.
  static constexpr std::size_t kMaxReceivers = 16384;
};

// The lines of a typed text as they go out: the text whole when it holds no
// line break; otherwise its non-empty lines, cut at LF, CR LF and CR.
StringList TalkLines(std::string_view talk);

}  // namespace chat
