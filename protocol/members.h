// SPDX-License-Identifier: MIT
#pragma once

// The members list and the chat lines as the window is told them: typed
// values cut from the wire's text once, in the client core, so that no layer
// above it splits or matches wire text of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/row_edits.h"

namespace chat {

// One row of the members list. Texts are bytes (Big5).
struct MemberRow {
  std::string nickname;
  // What follows the row's last "  來自:"; nothing for a row without one.
  std::optional<std::string> address;
  bool is_host = false;  // the server marks it as the host's row
  bool is_me = false;    // this instance's own row, which only a host can tell
  friend bool operator==(const MemberRow&, const MemberRow&) = default;
};

// The row of online-list item `row`, cut at its last "  來自:" (a nickname
// may hold those bytes, an address never); neither flag set.
MemberRow ParseMemberRow(std::string_view row);
// The online-list item of `row`: ParseMemberRow's inverse.
std::string MemberRowText(const MemberRow& row);

struct MemberRowHash {
  std::size_t operator()(const MemberRow& row) const;
};

// A change of the members list: which rows went and which came (`edits`),
// and the rows that came, in the order of edits.inserted.
struct MemberEdits {
  RowEdits edits;
  std::vector<MemberRow> rows;
  bool empty() const { return edits.empty(); }
  friend bool operator==(const MemberEdits&, const MemberEdits&) = default;
};

// The edits from `before` to `after` (DiffRows over whole rows, flags
// included: a row whose mark changes goes and comes again).
MemberEdits DiffMembers(const std::vector<MemberRow>& before, const std::vector<MemberRow>& after);
// The edits that remove every row of a list of `rows` rows.
MemberEdits RemoveAllMembers(std::size_t rows);

// One line of the log. Texts are bytes (Big5).
struct ChatLine {
  // Who said it: the text before the line's first "說: "; nothing for a line
  // without one (it names nobody).
  std::optional<std::string> sender;
  std::string text;  // what was said: the rest of the line
  bool from_host = false;
  // When it was said, in seconds since 1970 UTC, when the server told it.
  std::optional<std::int64_t> said_at;
  // Said before this login and replayed: nobody is to be notified of it.
  bool replayed = false;
  friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

// The sender and text of chat-line text `line`; no flag set, no time.
ChatLine ParseChatLine(std::string_view line);
// The line's text as the server sent it: ParseChatLine's inverse.
std::string ChatLineText(const ChatLine& line);

}  // namespace chat
