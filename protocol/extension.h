// SPDX-License-Identifier: MIT
#pragma once

// The messages our own clients and server add to the chat protocol, so that a
// member who reconnects or joins late sees what was said, and every window
// knows which member is the host. A legacy peer never sees them: it never sends
// a hello, so the server never answers it with any of this; and what our
// client sends a legacy server (the hello) has a code that server skips.
// docs/protocol-extension.md describes the bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.h"

namespace chat {

enum ExtensionCode : std::int32_t {
  // client to server, before its 1001: version, room, last id seen
  kHello = 1101,
  // server to a client that said hello: chat line, id, time (as an extended 6002)
  kReplayedLine = 6102,
  // server to a client that said hello, after the replayed lines: room, last id, gone
  kReplayEnd = 6103,
  // server to a client whose hello asked for changes: a member's id, its row, host mark
  kMemberJoined = 6104,
  // server to a client whose hello asked for changes: the id of a member gone
  kMemberLeft = 6105,
  // server to a client that said hello, right before the connection closes:
  // the host ended the room on purpose (no fields)
  kRoomClosed = 6106,
  // client to server, from a client told it may: target's id, text
  kPrivateSend = 1104,
  // server to a client of version 3: the ids of members that can receive
  // private messages, and how many
  kPrivateReceivers = 6107,
  // server to the one member named: sender's login name, sender's id, text
  kPrivateDelivered = 6108,
  // server to the sender of a 1104: the target's id, the outcome
  kPrivateAnswer = 6109,
};

// The version of the extension a hello announces. A server answers any
// version with what it knows; later versions add fields, never change these.
// Version 2 adds the members list as changes (6104, 6105) after one full list.
inline constexpr std::int32_t kExtensionVersion = 2;
// The first version whose client applies the list's changes.
inline constexpr std::uint64_t kMemberChangesVersion = 2;
// The first version whose client sends and receives private messages.
inline constexpr std::uint64_t kPrivateVersion = 3;

// What a client says in its hello: the room its last id belongs to and that
// id; both empty on a first join.
struct Hello {
  std::string room;
  std::optional<std::uint64_t> last_id;
  std::uint64_t version = kExtensionVersion;  // 0 when the hello names none

  friend bool operator==(const Hello&, const Hello&) = default;
};

// A chat line with the id and time the server gave it (time: seconds since
// 1970-01-01 UTC).
struct StampedLine {
  std::string line;
  std::uint64_t id = 0;
  std::int64_t time = 0;

  friend bool operator==(const StampedLine&, const StampedLine&) = default;
};

// The end of a replay: the server's room, the id of the last line it has had
// (what the client holds now), and how many lines after the client's id are
// no longer kept.
struct ReplayEnd {
  std::string room;
  std::uint64_t last_id = 0;
  std::uint64_t gone = 0;

  friend bool operator==(const ReplayEnd&, const ReplayEnd&) = default;
};

// A whole decimal number without sign or blanks that fits 64 bits; nothing
// for any other text.
std::optional<std::uint64_t> ParseCount(std::string_view text);

std::string HelloMessage(const Hello& hello);
// Never fails: a field it cannot read counts as absent.
Hello ParseHello(const Message& message);

// 6002 with the line's id and time after the line, and with `host` the host
// mark after them: what a client that said hello gets live. The mark says the
// line came from the host's own connection, so that a window styles it as
// the host's by the server's word, not by the look of its name.
std::string StampedLineMessage(const StampedLine& line, bool host = false);
// 6102: the same fields, for a line said before the client logged in.
std::string ReplayedLineMessage(const StampedLine& line);
// The line, id and time of a 6002 or 6102; nothing when the id or the time
// is missing or not a number (a legacy 6002).
std::optional<StampedLine> ParseStampedLine(const Message& message);

// Whether a stamped 6002 carries the host mark; false for any other message.
bool ParseHostMark(const Message& message);

std::string ReplayEndMessage(const ReplayEnd& end);
std::optional<ReplayEnd> ParseReplayEnd(const Message& message);

// An online list message (6001, as OnlineListMessage builds it) with the row
// of the host's entry as field 2; the message unchanged without a row.
std::string ListWithHostRow(std::string_view list_message, std::optional<std::size_t> row);
// The host's row of a 6001; nothing when the message names none.
std::optional<std::size_t> ParseHostRow(const Message& message);

// A member who came into the list a client holds: the id the server gives
// its row (unique among the rows of one list), the row as the list shows it,
// and whether it is the host's.
struct MemberJoined {
  std::uint64_t id = 0;
  std::string row;
  bool host = false;

  friend bool operator==(const MemberJoined&, const MemberJoined&) = default;
};

std::string MemberJoinedMessage(const MemberJoined& member);
// Nothing when the id is missing or not a number.
std::optional<MemberJoined> ParseMemberJoined(const Message& message);
std::string MemberLeftMessage(std::uint64_t id);
std::optional<std::uint64_t> ParseMemberLeft(const Message& message);

// An online list message (6001, as OnlineListMessage builds it) for a client
// that applies changes: the host's row as field 2 (empty without one) and the
// id of every row, in order, joined by LF, as field 3, and their count as
// field 4 (never the last field, so that trimming leaves an empty one).
std::string ListWithIds(std::string_view list_message, std::optional<std::size_t> row,
                        const std::vector<std::uint64_t>& ids);
// The ids of a 6001's rows; nothing when the count is absent, when one of
// the ids is not a number or when they are not as many as the count says.
std::optional<std::vector<std::uint64_t>> ParseListIds(const Message& message);

// 6106: the room is closed by its host.
std::string RoomClosedMessage();

// The ids of members that can receive private messages (6107): LF-joined as
// field 1, their count as field 2 (never the last field, so that trimming
// leaves an empty field 1).
std::string PrivateReceiversMessage(const std::vector<std::uint64_t>& ids);
// Nothing when the count is absent or the ids are not as many numbers.
std::optional<std::vector<std::uint64_t>> ParsePrivateReceivers(const Message& message);

// A private message a client asks the server to pass to the member whose
// row has id `to`.
struct PrivateSend {
  std::uint64_t to = 0;
  std::string text;

  friend bool operator==(const PrivateSend&, const PrivateSend&) = default;
};
std::string PrivateSendMessage(const PrivateSend& send);
// Nothing when the id is missing or not a number.
std::optional<PrivateSend> ParsePrivateSend(const Message& message);

// A private message as its one recipient gets it: the name the sender
// logged in with (as the server recorded it), the id of the sender's row,
// the text.
struct PrivateDelivered {
  std::string from;
  std::uint64_t from_id = 0;
  std::string text;

  friend bool operator==(const PrivateDelivered&, const PrivateDelivered&) = default;
};
std::string PrivateDeliveredMessage(const PrivateDelivered& delivered);
std::optional<PrivateDelivered> ParsePrivateDelivered(const Message& message);

// What became of a private message, as its sender is told.
enum class PrivateOutcome : std::uint8_t {
  kDelivered = 0,      // queued to the member's connection
  kGone = 1,           // no member has that id now (left, or never was)
  kCannotReceive = 2,  // the member's program does not take private messages
  kTooLong = 3,        // the delivered message would pass the bound of one message
};
struct PrivateAnswer {
  std::uint64_t to = 0;
  PrivateOutcome outcome = PrivateOutcome::kDelivered;

  friend bool operator==(const PrivateAnswer&, const PrivateAnswer&) = default;
};
std::string PrivateAnswerMessage(const PrivateAnswer& answer);
// Nothing when a field is missing, not a number or an outcome not listed.
std::optional<PrivateAnswer> ParsePrivateAnswer(const Message& message);

// "[12/25 10:00] ": the prefix a legacy peer's replayed line carries, in the
// local time of `time`.
std::string TimePrefix(std::int64_t time);

}  // namespace chat
