// SPDX-License-Identifier: MIT
#include "server/nickname.h"

#include <array>

#include "protocol/fields.h"
#include "protocol/messages.h"
#include "server/limits.h"

namespace chat {

namespace {

// Big5 bytes, written out so that the source encoding plays no part.
// "　" (U+3000), the full-width space.
constexpr std::string_view kFullWidthSpace = "\xA1\x40";
// The brackets a name can show around the host's word. Big5 has no
// full-width square bracket (U+FF3B); its look-alikes are "〔〕" (0xA1 0x65,
// 0xA1 0x66) and "【】" (0xA1 0x69, 0xA1 0x6A).
constexpr std::array<std::string_view, 3> kOpenBrackets = {"[", "\xA1\x65", "\xA1\x69"};
constexpr std::array<std::string_view, 3> kCloseBrackets = {"]", "\xA1\x66", "\xA1\x6A"};

// Takes one of `choices` off the front of `text`; false when none is there.
template <std::size_t N>
bool TakePrefix(std::string_view& text, const std::array<std::string_view, N>& choices) {
  for (const std::string_view choice : choices) {
    if (text.starts_with(choice)) {
      text.remove_prefix(choice.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view CutNickname(std::string_view nickname) {
  if (nickname.size() <= kMaxNicknameBytes) return nickname;
  std::size_t end = 0;
  for (;;) {
    const std::size_t next = end + (IsBig5LeadByte(nickname[end]) ? 2 : 1);
    if (next > kMaxNicknameBytes) break;
    end = next;
  }
  return nickname.substr(0, end);
}

bool ClaimsHostName(std::string_view nickname) {
  for (;;) {
    if (!nickname.empty() && IsBlankByte(nickname.front())) {
      nickname.remove_prefix(1);
    } else if (nickname.starts_with(kFullWidthSpace)) {
      nickname.remove_prefix(kFullWidthSpace.size());
    } else {
      break;
    }
  }
  if (!TakePrefix(nickname, kOpenBrackets) || !nickname.starts_with(kHostWord)) return false;
  nickname.remove_prefix(kHostWord.size());
  return TakePrefix(nickname, kCloseBrackets);
}

}  // namespace chat
