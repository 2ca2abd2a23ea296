// SPDX-License-Identifier: MIT
#include "server/nickname.h"

#include <array>
#include <cstdint>

#include "protocol/char_reference.h"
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

// The full-width square brackets "［］" (U+FF3B, U+FF3D), which Big5 lacks:
// they come as references.
constexpr std::array<std::uint32_t, 1> kOpenBracketReferences = {0xFF3B};
constexpr std::array<std::uint32_t, 1> kCloseBracketReferences = {0xFF3D};

// Takes one of `choices`, or a reference to one of `referenced`, off the
// front of `text`; false when none is there.
template <std::size_t N, std::size_t M>
bool TakePrefix(std::string_view& text, const std::array<std::string_view, N>& choices,
                const std::array<std::uint32_t, M>& referenced) {
  for (const std::string_view choice : choices) {
    if (text.starts_with(choice)) {
      text.remove_prefix(choice.size());
      return true;
    }
  }
  const CharReference ref = ReferenceAt(text);
  if (ref.kind != CharReference::Kind::kCharacter) return false;
  for (const std::uint32_t c : referenced) {
    if (ref.value == c) {
      text.remove_prefix(ref.length);
      return true;
    }
  }
  return false;
}

// Bytes of the character at the start of `text` (not empty) as the cut
// counts them: a reference whole, a lead byte with the byte after it.
std::size_t CharacterLength(std::string_view text) {
  if (const CharReference ref = ReferenceAt(text); ref.kind != CharReference::Kind::kNone) {
    return ref.length;
  }
  return IsBig5LeadByte(text.front()) ? 2 : 1;
}

// True when `text` starts with the host's name between brackets.
bool StartsWithHostName(std::string_view text) {
  if (!TakePrefix(text, kOpenBrackets, kOpenBracketReferences) || !text.starts_with(kHostWord)) {
    return false;
  }
  text.remove_prefix(kHostWord.size());
  return TakePrefix(text, kCloseBrackets, kCloseBracketReferences);
}

}  // namespace

std::string_view CutNickname(std::string_view nickname) {
  if (nickname.size() <= kMaxNicknameBytes) return nickname;
  std::size_t end = 0;
  for (;;) {
    const std::size_t next = end + CharacterLength(nickname.substr(end));
    if (next > kMaxNicknameBytes) break;
    end = next;
  }
  return nickname.substr(0, end);
}

bool ClaimsHostName(std::string_view nickname) {
  for (;;) {
    // A reference may be a bracket as well as something blank, so the name
    // is looked for before each character taken off.
    if (StartsWithHostName(nickname)) return true;
    if (!nickname.empty() && IsBlankByte(nickname.front())) {
      nickname.remove_prefix(1);
    } else if (nickname.starts_with(kFullWidthSpace)) {
      nickname.remove_prefix(kFullWidthSpace.size());
    } else if (const CharReference ref = ReferenceAt(nickname);
               ref.kind == CharReference::Kind::kCharacter) {
      nickname.remove_prefix(ref.length);
    } else {
      return false;
    }
  }
}

}  // namespace chat
