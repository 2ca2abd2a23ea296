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

#include "protocol/messages.h"

namespace chat {

enum ExtensionCode : std::int32_t {
  // client to server, before its 1001: version, room, last id seen
  kHello = 1101,
  // server to a client that said hello: chat line, id, time (as an extended 6002)
  kReplayedLine = 6102,
  // server to a client that said hello, after the replayed lines: room, last id, gone
  kReplayEnd = 6103,
};

// The version of the extension a hello announces. A server answers any
// version with what it knows; later versions add fields, never change these.
inline constexpr std::int32_t kExtensionVersion = 1;

// What a client says in its hello: the room its last id belongs to and that
// id; both empty on a first join.
struct Hello {
  std::string room;
  std::optional<std::uint64_t> last_id;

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

// 6002 with the line's id and time after the line: what a client that said
// hello gets live.
std::string StampedLineMessage(const StampedLine& line);
// 6102: the same fields, for a line said before the client logged in.
std::string ReplayedLineMessage(const StampedLine& line);
// The line, id and time of a 6002 or 6102; nothing when the id or the time
// is missing or not a number (a legacy 6002).
std::optional<StampedLine> ParseStampedLine(const Message& message);

std::string ReplayEndMessage(const ReplayEnd& end);
std::optional<ReplayEnd> ParseReplayEnd(const Message& message);

// An online list message (6001, as OnlineListMessage builds it) with the row
// of the host's entry as field 2; the message unchanged without a row.
std::string ListWithHostRow(std::string_view list_message, std::optional<std::size_t> row);
// The host's row of a 6001; nothing when the message names none.
std::optional<std::size_t> ParseHostRow(const Message& message);

// "[12/25 10:00] ": the prefix a legacy peer's replayed line carries, in the
// local time of `time`.
std::string TimePrefix(std::int64_t time);

}  // namespace chat
