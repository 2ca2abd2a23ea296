// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/fields.h"

namespace chat {

// The message codes of the wire protocol.
enum MessageCode : std::int32_t {
  kLogin = 1001,       // client to server: nickname
  kSay = 1002,         // client to server: name, chat text
  kLeave = 1003,       // client to server: nothing
  kOnlineList = 6001,  // server to every connection: online-list text
  kChatLine = 6002,    // server to every connection: chat line
};

// The TCP port a room is hosted on unless the host picks another; the
// connection dialog offers it to those who join.
inline constexpr int kDefaultPort = 7878;

// Bound on the bytes one connection may hold unsent, at the server and at the
// client: past it the peer is a slow consumer and the connection fails. The
// online list is the largest message on the wire, so the bound is set by it:
// the list of a room of 10,000 (rows of the longest nickname with an address,
// about 90 bytes each) fits nine times over.
inline constexpr std::size_t kSendQueueBound = std::size_t{8} << 20;
// Bound on one received online list, up to its ESC: no longer list fits in
// the server's send queue, so none can arrive whole.
inline constexpr std::size_t kOnlineListBound = kSendQueueBound;

// Longest message, up to its ESC, that our server takes unless its operator
// sets another: a chat line is typed by a person, so a longer one is a
// mistake or an attack. Our client sends no longer chat line, so that what a
// person types is never dropped by a host on its defaults (a host tells
// nobody its setting).
inline constexpr std::size_t kMessageBound = std::size_t{64} << 10;

// Framing bytes.
inline constexpr std::string_view kFieldEnd = "\x0D";
inline constexpr std::string_view kMessageEnd = "\x1B";

// Fixed Big5 texts, written from their bytes so that the source encoding plays no part.
// "[站長]:" - the name field of the host's chat lines.
inline constexpr std::string_view kHostName = "\x5B\xAF\xB8\xAA\xF8\x5D\x3A";
// "站長" - the host's word inside those brackets, which no member may claim.
inline constexpr std::string_view kHostWord = kHostName.substr(1, kHostName.size() - 3);
// "說: " - between the name and the chat text of a chat line.
inline constexpr std::string_view kSays = "\xBB\xA1\x3A\x20";
// "  來自:" - between the nickname and the address of an online-list entry.
inline constexpr std::string_view kFrom = "\x20\x20\xA8\xD3\xA6\xDB\x3A";
// "無法連線到SERVER端" - shown when the client connection is opened without an address.
inline constexpr std::string_view kCannotConnect =
    "\xB5\x4C\xAA\x6B\xB3\x73\xBD\x75\xA8\xEC\x53\x45\x52\x56\x45\x52\xBA\xDD";

// One received message, cut into fields. fields[0] is the code's text.
struct Message {
  std::int32_t code = 0;
  StringList fields;

  // Field `index`, or the empty text when the message has fewer fields.
  std::string_view Field(std::size_t index) const {
    return index < fields.size() ? std::string_view(fields[index]) : std::string_view();
  }
};

// Takes one complete message (its bytes before the ESC) apart: trimmed and cut
// at CR by SplitText, field 0 converted by TextToInt. Returns nothing when the
// bytes are only 0x00-0x20 (no message); throws EConvertError when the code
// field is not an integer.
std::optional<Message> ParseMessage(std::string_view bytes);

// Builders of the five messages, with CR after every field and one ESC.
std::string LoginMessage(std::string_view nickname);
std::string SayMessage(std::string_view name, std::string_view text);
std::string LeaveMessage();
std::string OnlineListMessage(std::string_view online_list_text);
std::string ChatLineMessage(std::string_view line);

}  // namespace chat
