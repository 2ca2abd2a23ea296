/*
 * Builds delimited text from field values and cuts delimited text back into a list. Joining writes
 * the separator after each value, the last one included, and then the terminator; splitting trims
 * blanks from both ends before it looks for separators, so a blank separator at either end is
 * lost.
 */
#include "protocol/LIB.h"

#include <new>

namespace chat::LIB {

namespace {

// The cast keeps bytes from 0x80 up, as in double-byte characters, from counting as negative and
// so blank.
bool IsBlank(char byte) { return static_cast<unsigned char>(byte) <= 0x20; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string JoinFields(std::span<const FieldValue> values, std::string_view separator,
                       std::string_view terminator) {
  std::size_t size = terminator.size();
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
    std::string_view rest = Trim(text);
    // An empty separator would match at 0 forever. With ",", "a,,b" gives "a", "" and "b"; empty
    // text gives one empty item.
    if (!separator.empty()) {
      for (std::size_t at; (at = rest.find(separator)) != std::string_view::npos;) {
        items.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + separator.size());
      }
    }
    items.emplace_back(rest);
  } catch (const std::bad_alloc&) {
  }
  return items;
}

}  // namespace chat::LIB
