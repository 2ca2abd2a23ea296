// SPDX-License-Identifier: MIT
#include "bench/chat_wire.h"

#include <algorithm>

#include "testsupport/bytes.h"

namespace chat::bench {

void WriteNick(char* out, std::uint64_t index) {
  out[0] = kNickLetter;
  PutDigits(out + 1, index, kNickDigits);
}

SayTemplate MakeSayTemplate(std::string_view nick) {
  std::string text(kTextSize, '\0');
  WriteText(text.data(), 0, 0);
  SayTemplate say;
  say.bytes = SayMessage(nick, text);
  // The text is the last field: only its end and the message's end follow it.
  say.text_at = say.bytes.size() - kMessageEnd.size() - kFieldEnd.size() - kTextSize;
  return say;
}

std::optional<std::string_view> ListText(std::string_view m, bool hello) {
  if (!HasCode<kOnlineList>(m) || !m.ends_with(kFieldEnd)) return std::nullopt;
  constexpr std::size_t kListAt = CodeFieldOf(kOnlineList).size;
  std::string_view list = m.substr(kListAt, m.size() - kListAt - kFieldEnd.size());
  if (hello) list = list.substr(0, list.find(kFieldEnd));
  return list;
}

std::int64_t ListRows(std::string_view list) {
  return list.empty() ? 0
                      : 1 + static_cast<std::int64_t>(std::count(list.begin(), list.end(), '\n'));
}

int RowChange(std::string_view m) {
  if (HasCode<kMemberJoined>(m)) return 1;
  if (HasCode<kMemberLeft>(m)) return -1;
  return 0;
}

std::string LoginBytes(std::string_view nick, bool hello) {
  std::string bytes;
  if (hello) bytes = HelloMessage({});
  bytes += LoginMessage(nick);
  return bytes;
}

std::string Hex(std::string_view bytes) {
  // Enough to tell one message from another; a huge list is not printed whole.
  constexpr std::size_t kShown = 64;
  std::string out = test::ToHex(bytes.substr(0, kShown));
  if (bytes.size() > kShown) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace chat::bench
