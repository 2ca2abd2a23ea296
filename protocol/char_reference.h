// SPDX-License-Identifier: MIT
#pragma once

// Numeric character references in the text of messages. A character that the
// code page lacks travels as "&#" decimal digits ";" (the convention of Big5
// web pages), and a literal "&#" that a digit follows travels as "&#38;#", so
// that a reader does not take it for a reference. "&#38;" is '&' in that same
// convention, so a peer that decodes nothing still shows something a person
// can read back, and one that decodes web references gets the typed text.
//
// Bytes only: every byte of a reference is ASCII below 0x40, so none is ever
// the second byte of a Big5 character, and references are found without
// decoding the text around them.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace chat {

// The most digits a reference has: the seven of 1114111 (U+10FFFF, the last
// code point). A longer run is no reference, which also bounds how far a
// reader looks ahead from an '&'.
inline constexpr std::size_t kMaxReferenceDigits = 7;

// What a literal "&#" before a digit is written as.
inline constexpr std::string_view kEscapedReferenceStart = "&#38;#";

struct CharReference {
  enum class Kind {
    kNone,       // no reference starts here
    kCharacter,  // "&#" digits ";": `value` is the number written
    kEscape,     // kEscapedReferenceStart before a digit: the text "&#"
  };
  Kind kind = Kind::kNone;
  std::size_t length = 0;   // bytes taken, 0 for kNone
  std::uint32_t value = 0;  // kCharacter only; not necessarily a code point
};

// The reference at the start of `text`, if any.
CharReference ReferenceAt(std::string_view text);

// True when `text` starts with "&#" and a digit: a text that a reader may take
// for the start of a reference, so a literal one must be escaped.
bool StartsLikeReference(std::string_view text);

}  // namespace chat
