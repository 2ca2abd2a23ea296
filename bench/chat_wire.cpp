// SPDX-License-Identifier: MIT
#include "bench/chat_wire.h"

#include "testsupport/bytes.h"

namespace chat::bench {

void WriteNick(char* out, std::uint64_t index) {
  out[0] = 'c';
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
