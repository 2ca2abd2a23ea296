// SPDX-License-Identifier: MIT
#pragma once

// The fields of a message: building one (JoinFields), cutting received text
// (SplitText) and converting a code field (TextToInt).

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chat {

// An ordered list of byte texts, numbered from 0; may hold empty and repeated texts.
using StringList = std::vector<std::string>;

// One value of a message: an integer (written in decimal) or a text (written as is).
class FieldValue {
 public:
  FieldValue(std::int32_t number) : text_(std::to_string(number)) {}  // NOLINT: implicit on purpose
  FieldValue(std::string_view text) : text_(text) {}                  // NOLINT
  FieldValue(const char* text) : text_(text) {}                       // NOLINT
  FieldValue(const std::string& text) : text_(text) {}                // NOLINT
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// A blank byte: 0x00-0x20, every control character and the space. SplitText
// trims them; no byte of a Big5 double-byte character is one.
constexpr bool IsBlankByte(char byte) { return static_cast<unsigned char>(byte) <= 0x20; }

// True for a Big5 lead byte (0x81-0xFE): it and the byte after it are one
// character, so text is cut before it, never between the two.
constexpr bool IsBig5LeadByte(char byte) {
  const auto b = static_cast<unsigned char>(byte);
  return b >= 0x81 && b <= 0xFE;
}

// `text` without its leading and trailing blank bytes.
std::string_view TrimBlanks(std::string_view text);

namespace LIB {

// Every value's text followed by `separator`, then `terminator` once.
std::string JoinFields(std::span<const FieldValue> values, std::string_view separator,
                       std::string_view terminator);
std::string JoinFields(std::initializer_list<FieldValue> values, std::string_view separator,
                       std::string_view terminator);

// Trims bytes 0x00-0x20 from both ends of `text`, then cuts it at every
// occurrence of `separator` (leftmost first). Always returns at least one item;
// an empty separator is never found. Never throws.
StringList SplitText(std::string_view text, std::string_view separator);

}  // namespace LIB

using LIB::JoinFields;
using LIB::SplitText;

// The integer conversion for a message's code field: leading spaces, an optional
// sign and decimal digits, or (without a sign) '$', 'x', 'X', "0x" or "0X" and up
// to 32 bits of hexadecimal digits, read as signed. Anything else throws
// EConvertError with "'<text>' is not a valid integer value".
std::int32_t TextToInt(std::string_view text);

}  // namespace chat
