// SPDX-License-Identifier: MIT
#include "server/nickname.h"

#include <array>
#include <cstdint>
#include <optional>

#include "protocol/char_reference.h"
#include "protocol/fields.h"
#include "protocol/messages.h"
#include "server/limits.h"

namespace chat {

namespace {

// Big5 bytes, written out so that the source encoding plays no part.
// "　" (U+3000), the full-width space.
constexpr std::string_view kFullWidthSpace = "\xA1\x40";
// The two characters of the host's word, "站" and "長".
constexpr std::string_view kStationBig5 = kHostWord.substr(0, 2);
constexpr std::string_view kLongBig5 = kHostWord.substr(2, 2);
// The brackets a name can show around the host's word. Big5 has no
// full-width square bracket (U+FF3B); its look-alikes are "〔〕" (0xA1 0x65,
// 0xA1 0x66), "【】" (0xA1 0x69, 0xA1 0x6A) and "﹝﹞" (0xA1 0xA3, 0xA1 0xA4).
constexpr std::array<std::string_view, 4> kOpenBrackets = {"[", "\xA1\x65", "\xA1\x69", "\xA1\xA3"};
constexpr std::array<std::string_view, 4> kCloseBrackets = {"]", "\xA1\x66", "\xA1\x6A",
                                                            "\xA1\xA4"};

// How a character of a nickname counts when it is compared with the host's
// name: what it looks like, not what its bytes are.
enum class Shape {
  kInvisible,  // shows nothing: a default-ignorable code point
  kBlank,      // a space
  kOpen,       // an opening bracket
  kClose,      // a closing bracket
  kStation,    // "站"
  kLong,       // "長"
  kOther,
};

// The default-ignorable code points (Unicode's Default_Ignorable_Code_Point):
// invisible wherever they stand, so a name with them inside the host's word
// shows as the word. Zero widths, joiners, direction marks, soft hyphen, word
// joiner and invisible operators, variation selectors, the byte order mark,
// Hangul fillers, tags and the unassigned rest of their blocks.
struct CodePointRange {
  std::uint32_t first;
  std::uint32_t last;
};
constexpr std::array<CodePointRange, 17> kInvisibleRanges = {{
    {0x00AD, 0x00AD},
    {0x034F, 0x034F},
    {0x061C, 0x061C},
    {0x115F, 0x1160},
    {0x17B4, 0x17B5},
    {0x180B, 0x180F},
    {0x200B, 0x200F},
    {0x202A, 0x202E},
    {0x2060, 0x206F},
    {0x3164, 0x3164},
    {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFF8},
    {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
}};

// The full-width forms of ASCII (U+FF01-U+FF5E) stand U+FEE0 above it.
constexpr std::uint32_t kFullWidthFirst = 0xFF01;
constexpr std::uint32_t kFullWidthLast = 0xFF5E;
constexpr std::uint32_t kFullWidthOffset = 0xFEE0;

// Brackets that a reference can bring: the full-width square ones, those of
// Big5 above written out, and the white, double and other square look-alikes
// that Big5 lacks ("⟦〖〘〚⁅❲").
constexpr std::array<std::uint32_t, 9> kOpenBracketPoints = {0x3014, 0x3010, 0xFE5D, 0x27E6, 0x3016,
                                                             0x3018, 0x301A, 0x2045, 0x2772};
constexpr std::array<std::uint32_t, 9> kCloseBracketPoints = {
    0x3015, 0x3011, 0xFE5E, 0x27E7, 0x3017, 0x3019, 0x301B, 0x2046, 0x2773};
// "站" and "長" written out, and the radicals that look like "長" ("⾧⻑").
constexpr std::uint32_t kStationPoint = 0x7AD9;
constexpr std::array<std::uint32_t, 3> kLongPoints = {0x9577, 0x2FA7, 0x2ED1};

template <std::size_t N>
bool OneOf(std::uint32_t c, const std::array<std::uint32_t, N>& points) {
  for (const std::uint32_t p : points) {
    if (p == c) return true;
  }
  return false;
}

Shape ShapeOfAscii(char c) {
  if (IsBlankByte(c)) return Shape::kBlank;
  if (c == '[') return Shape::kOpen;
  if (c == ']') return Shape::kClose;
  return Shape::kOther;
}

// The shape of the code point a reference stands for, full-width forms
// folded to ASCII.
Shape ShapeOfCodePoint(std::uint32_t c) {
  for (const CodePointRange& range : kInvisibleRanges) {
    if (c >= range.first && c <= range.last) return Shape::kInvisible;
  }
  if (c >= kFullWidthFirst && c <= kFullWidthLast) {
    return ShapeOfAscii(static_cast<char>(c - kFullWidthOffset));
  }
  if (c == 0x3000) return Shape::kBlank;
  if (OneOf(c, kOpenBracketPoints)) return Shape::kOpen;
  if (OneOf(c, kCloseBracketPoints)) return Shape::kClose;
  if (c == kStationPoint) return Shape::kStation;
  if (OneOf(c, kLongPoints)) return Shape::kLong;
  return Shape::kOther;
}

template <std::size_t N>
bool StartsWithOneOf(std::string_view text, const std::array<std::string_view, N>& choices) {
  for (const std::string_view choice : choices) {
    if (text.starts_with(choice)) return true;
  }
  return false;
}

// One character at the front of a nickname: its bytes and its shape.
struct Character {
  std::size_t length = 0;
  Shape shape = Shape::kOther;
  bool reference = false;  // written as a numeric character reference
};

// The character at the front of `text` (not empty), as the cut counts its
// bytes: a reference whole, a Big5 lead byte with the byte after it, or one
// byte.
Character CharacterAt(std::string_view text) {
  if (const CharReference ref = ReferenceAt(text); ref.kind == CharReference::Kind::kCharacter) {
    return {ref.length, ShapeOfCodePoint(ref.value), true};
  } else if (ref.kind == CharReference::Kind::kEscape) {
    return {ref.length, Shape::kOther, false};  // shows as "&#"
  }
  if (!IsBig5LeadByte(text.front())) return {1, ShapeOfAscii(text.front())};
  const std::string_view pair = text.substr(0, 2);
  Shape shape = Shape::kOther;
  if (pair == kFullWidthSpace) {
    shape = Shape::kBlank;
  } else if (StartsWithOneOf(pair, kOpenBrackets)) {
    shape = Shape::kOpen;
  } else if (StartsWithOneOf(pair, kCloseBrackets)) {
    shape = Shape::kClose;
  } else if (pair == kStationBig5) {
    shape = Shape::kStation;
  } else if (pair == kLongBig5) {
    shape = Shape::kLong;
  }
  return {2, shape};
}

// True when `text` shows the host's word between brackets at its front:
// "[", "站", "長", "]" in any of their forms, with nothing visible between.
bool StartsWithHostName(std::string_view text) {
  constexpr std::array<Shape, 4> kName = {Shape::kOpen, Shape::kStation, Shape::kLong,
                                          Shape::kClose};
  std::size_t matched = 0;
  while (matched < kName.size() && !text.empty()) {
    const Character c = CharacterAt(text);
    text.remove_prefix(c.length);
    if (c.shape == kName[matched]) {
      ++matched;
    } else if (c.shape != Shape::kInvisible || matched == 0) {
      return false;
    }
  }
  return matched == kName.size();
}

}  // namespace

std::string_view CutNickname(std::string_view nickname) {
  if (nickname.size() <= kMaxNicknameBytes) return nickname;
  std::size_t end = 0;
  for (;;) {
    const std::size_t next = end + CharacterAt(nickname.substr(end)).length;
    if (next > kMaxNicknameBytes) break;
    end = next;
  }
  return nickname.substr(0, end);
}

bool ClaimsHostName(std::string_view nickname) {
  while (!nickname.empty()) {
    if (StartsWithHostName(nickname)) return true;
    // Past what shows nothing or a space, and past any reference: another
    // peer may show one as nothing.
    const Character c = CharacterAt(nickname);
    if (c.shape != Shape::kInvisible && c.shape != Shape::kBlank && !c.reference) return false;
    nickname.remove_prefix(c.length);
  }
  return false;
}

std::string RecordedNickname(std::string_view nickname) {
  // Read back as the server reads a login, so that the two cannot differ.
  const std::string login = LoginMessage(nickname);
  const std::optional<Message> message =
      ParseMessage(std::string_view(login).substr(0, login.find(kMessageEnd)));
  return message ? std::string(CutNickname(message->Field(1))) : std::string();
}

}  // namespace chat
