// SPDX-License-Identifier: MIT
// The text edge takes any bytes: decoding gives well-formed UTF-8, and what it
// gives goes back to bytes that decode to the same text (a U+FFFD as '?').
// Any well-formed text sent comes back whole, unless it holds U+FFFD or a
// character that a reference never brings back (those are shown as numbers).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/text_edge.h"

namespace {

// The code point of the well-formed UTF-8 sequence at `text[*pos]`, moving
// `*pos` past it; nothing for a malformed one.
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t* pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(*pos);
  std::size_t length = 0;
  char32_t c = 0, least = 0;
  if (b0 < 0x80) {
    ++*pos;
    return b0;
  } else if (b0 >= 0xC2 && b0 < 0xE0) {
    length = 2, c = b0 & 0x1F, least = 0x80;
  } else if (b0 >= 0xE0 && b0 < 0xF0) {
    length = 3, c = b0 & 0x0F, least = 0x800;
  } else if (b0 >= 0xF0 && b0 < 0xF5) {
    length = 4, c = b0 & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (*pos + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(*pos + k) & 0xC0) != 0x80) return std::nullopt;
    c = c << 6 | (byte(*pos + k) & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  *pos += length;
  return c;
}

bool WellFormed(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (!NextCodePoint(text, &pos)) return false;
  }
  return true;
}

// Sent, but shown as its reference.
bool ShownAsNumber(char32_t c) {
  return (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// True when `text` is well-formed UTF-8 that must come back whole.
bool ComesBackWhole(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::optional<char32_t> c = NextCodePoint(text, &pos);
    if (!c || *c == 0xFFFD || ShownAsNumber(*c)) return false;
  }
  return true;
}

std::string WithoutReplacement(std::string text) {
  for (std::size_t at; (at = text.find("\xEF\xBF\xBD")) != std::string::npos;) {
    text.replace(at, 3, "?");
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as bytes from the room.
  const std::string shown = chat::Cp950ToUtf8(input);
  FUZZ_CHECK(WellFormed(shown));
  const std::string again = chat::Utf8ToCp950(shown);
  FUZZ_CHECK(again.find('\x80') == std::string::npos);
  FUZZ_CHECK(chat::Cp950ToUtf8(again) == WithoutReplacement(shown));

  // The input as typed text.
  const std::string sent = chat::Utf8ToCp950(input);
  const std::string back = chat::Cp950ToUtf8(sent);
  FUZZ_CHECK(WellFormed(back));
  if (ComesBackWhole(input)) FUZZ_CHECK(back == input);
  return 0;
}
