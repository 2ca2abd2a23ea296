// SPDX-License-Identifier: MIT
#include "protocol/online_list.h"

#include "protocol/fields.h"

namespace chat {

namespace {

constexpr char kDelimiter = '\n';
constexpr char kQuote = '"';

// Bytes that force an item into quotes. NUL counts too, so that an item holding
// one comes back whole.
bool NeedsQuotes(char byte) { return IsBlankByte(byte) || byte == kQuote; }

// Bytes that separate items outside quotes. A stray NUL separates as well: the
// encoder never writes one outside quotes, and skipping it keeps decoding moving.
bool IsSeparator(char byte) { return IsBlankByte(byte); }

}  // namespace

std::string EncodeOnlineList(const StringList& entries) {
  if (entries.size() == 1 && entries.front().empty()) return std::string(2, kQuote);
  std::string text;
  for (const std::string& entry : entries) {
    bool quoted = false;
    for (char byte : entry) {
      if (NeedsQuotes(byte)) {
        quoted = true;
        break;
      }
    }
    if (quoted) {
      text += kQuote;
      for (char byte : entry) {
        if (byte == kQuote) text += kQuote;
        text += byte;
      }
      text += kQuote;
    } else {
      text += entry;
    }
    text += kDelimiter;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

StringList DecodeOnlineList(std::string_view text) {
  StringList items;
  std::size_t at = 0;
  const auto skip_separators = [&] {
    while (at < text.size() && IsSeparator(text[at])) ++at;
  };
  // Runs of separators, the delimiter among them, lie between items, so a
  // final delimiter adds no empty item.
  skip_separators();
  while (at < text.size()) {
    std::string item;
    if (text[at] == kQuote) {
      // A pair of quotes stands for one; the first lone quote closes the item.
      // Without a closing quote the item takes the rest of the text.
      ++at;
      while (at < text.size()) {
        const std::size_t quote = text.find(kQuote, at);
        if (quote == std::string_view::npos) {
          item.append(text.substr(at));
          at = text.size();
          break;
        }
        item.append(text.substr(at, quote - at));
        at = quote + 1;
        if (at < text.size() && text[at] == kQuote) {
          item += kQuote;
          ++at;
        } else {
          break;
        }
      }
    } else {
      const std::size_t start = at;
      while (at < text.size() && !IsSeparator(text[at])) ++at;
      item.assign(text.substr(start, at - start));
    }
    items.push_back(std::move(item));
    skip_separators();
  }
  return items;
}

}  // namespace chat
