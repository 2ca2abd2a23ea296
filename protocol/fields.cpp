// SPDX-License-Identifier: MIT
#include "protocol/fields.h"

#include <new>

namespace chat {

// Holds the text side of the wire format: JoinFields turns values into one message's bytes,
// SplitText cuts received bytes back into fields, and TextToInt reads a code field. SplitText runs
// TrimBlanks before it cuts, and since CR is itself a blank byte, the CR that ends a message's
// last field adds no empty item.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlankByte(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankByte(text.back())) text.remove_suffix(1);
  return text;
}

namespace LIB {

std::string JoinFields(std::span<const FieldValue> values, std::string_view separator,
                       std::string_view terminator) {
  std::size_t size = terminator.size();
  // Counts a separator after the last value too, so the appends below fit the reserved block.
  for (const FieldValue& value : values) size += value.Text().size() + separator.size();
  std::string result;
  result.reserve(size);
  for (const FieldValue& value : values) {
    result += value.Text();
    result += separator;
  }
  result += terminator;
  return result;
}

std::string JoinFields(std::initializer_list<FieldValue> values, std::string_view separator,
                       std::string_view terminator) {
  return JoinFields(std::span<const FieldValue>(values.begin(), values.size()), separator,
                    terminator);
}

StringList SplitText(std::string_view text, std::string_view separator) {
  StringList items;
  // Running out of memory part way leaves the items added so far: the caller
  // always gets a list, never the failure.
  try {
    std::string_view rest = TrimBlanks(text);
    if (!separator.empty()) {
      for (std::size_t at; (at = rest.find(separator)) != std::string_view::npos;) {
        items.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + separator.size());
      }
    }
    // What follows the last separator, or the whole text when none was found, so empty text still
    // yields one empty item.
    items.emplace_back(rest);
  } catch (const std::bad_alloc&) {
  }
  return items;
}

}  // namespace LIB
}  // namespace chat

#include "protocol/errors.h"

namespace chat {

namespace {

[[noreturn]] void Fail(std::string_view text) {
  std::string message;
  message.reserve(text.size() + 29);
  message += '\'';
  message += text;
  message += "' is not a valid integer value";
  throw EConvertError(std::move(message));
}

int HexDigit(char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

}  // namespace

std::int32_t TextToInt(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);

  bool negative = false;
  bool hex = false;
  // A sign rules out the hexadecimal branches: "-$1" loses its minus and then fails in the decimal
  // loop at '$'.
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  } else if (!rest.empty() && (rest.front() == '$' || rest.front() == 'x' || rest.front() == 'X')) {
    hex = true;
    rest.remove_prefix(1);
  } else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    hex = true;
    rest.remove_prefix(2);
  }
  if (rest.empty()) Fail(text);

  if (hex) {
    std::uint32_t value = 0;
    for (char byte : rest) {
      const int digit = HexDigit(byte);
      // Tested before the shift, while the top four bits must still be free: a ninth digit passes
      // only after leading zeros. "$FFFFFFFF" gives -1.
      if (digit < 0 || value > 0x0FFFFFFFu) Fail(text);
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return static_cast<std::int32_t>(value);
  }

  // The magnitude may reach 2^31 only with a minus sign.
  const std::uint32_t bound = negative ? 0x80000000u : 0x7FFFFFFFu;
  std::uint32_t value = 0;
  for (char byte : rest) {
    if (byte < '0' || byte > '9') Fail(text);
    const auto digit = static_cast<std::uint32_t>(byte - '0');
    // Compares before multiplying, so the value cannot wrap. For the digit 8 after 214748364, the
    // positive limit is 214748363 and fails; the negative one is 214748364 and passes.
    if (value > (bound - digit) / 10) Fail(text);
    value = value * 10 + digit;
  }
  // Negates while still unsigned, because 2^31 has no positive int32 form: 0x80000000 maps to
  // itself and reads as -2147483648.
  return negative ? static_cast<std::int32_t>(0u - value) : static_cast<std::int32_t>(value);
}

}  // namespace chat
