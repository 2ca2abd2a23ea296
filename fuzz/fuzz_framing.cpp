// SPDX-License-Identifier: MIT
// Cutting text into fields, converting the code and parsing one message never
// crash, and their results hold together.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "protocol/errors.h"
#include "protocol/fields.h"
#include "protocol/messages.h"

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && chat::IsBlankByte(text.front())) text.remove_prefix(1);
  while (!text.empty() && chat::IsBlankByte(text.back())) text.remove_suffix(1);
  return text;
}

// Separators go only between items, so empty items still show: "a", "", "b" joined with "," gives
// "a,,b".
std::string Join(const chat::StringList& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

// Joining the items must restore the text exactly, apart from blanks trimmed at its two ends.
void CheckSplit(std::string_view text, std::string_view separator) {
  const chat::StringList items = chat::SplitText(text, separator);
  FUZZ_CHECK(!items.empty());
  FUZZ_CHECK(Join(items, separator) == Trim(text));
  if (separator.empty()) FUZZ_CHECK(items.size() == 1);
}

void CheckConvert(std::string_view text) {
  try {
    const std::int32_t value = chat::TextToInt(text);
    // A plain decimal text without sign or leading zero reads back as itself.
    std::string_view digits = text;
    while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
    // Trailing bytes stay in `digits`, so "12 " must be rejected by TextToInt: a returned 12 would
    // print as "12" and fail the check.
    if (!digits.empty() && digits.front() >= '1' && digits.front() <= '9') {
      FUZZ_CHECK(std::to_string(value) == digits);
    }
  } catch (const chat::EConvertError& e) {
    FUZZ_CHECK(e.Message() == "'" + std::string(text) + "' is not a valid integer value");
  }
}

// Only EConvertError is an accepted failure; another exception type escapes and ends the fuzz run.
void CheckParse(std::string_view bytes) {
  std::optional<chat::Message> message;
  try {
    message = chat::ParseMessage(bytes);
  } catch (const chat::EConvertError&) {
    // Blank input must give no message instead of throwing.
    FUZZ_CHECK(!Trim(bytes).empty());
    return;
  }
  if (!message) {
    FUZZ_CHECK(Trim(bytes).empty());
    return;
  }
  FUZZ_CHECK(Join(message->fields, "\x0D") == Trim(bytes));
  FUZZ_CHECK(message->code == chat::TextToInt(message->fields[0]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckSplit(input, "\x0D");
  CheckSplit(input, "\x1B");
  CheckSplit(input, "");
  // A separator of one or two bytes taken from the input itself.
  if (size >= 2) {
    // With first byte 3 the length is 1 + 3 % 2 = 2: bytes 1 and 2 are the separator and the text
    // starts at byte 3. The text may be empty, the separator not.
    const std::size_t length = 1 + data[0] % 2;
    if (size > length) CheckSplit(input.substr(1 + length), input.substr(1, length));
  }
  CheckConvert(input);
  // Without a 0x0D, find gives npos and the whole input is converted again.
  CheckConvert(input.substr(0, input.find('\x0D')));
  CheckParse(input);
  // The result is dropped; this call only has to return without crashing or throwing.
  chat::ErrorBoxText(input);
  return 0;
}
