// SPDX-License-Identifier: MIT
// Decodes any text without failing, and encoding then decoding gives back every
// list that the encoder can tell apart.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "protocol/online_list.h"

namespace {

// Empty items vanish between others (runs of separators are one gap), so only
// lists without them, or a lone empty item, come back whole.
bool Distinguishable(const chat::StringList& list) {
  if (list.size() == 1) return true;
  for (const std::string& item : list) {
    if (item.empty()) return false;
  }
  return true;
}

void CheckRoundTrip(const chat::StringList& list) {
  if (!Distinguishable(list)) return;
  FUZZ_CHECK(chat::DecodeOnlineList(chat::EncodeOnlineList(list)) == list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const chat::StringList decoded = chat::DecodeOnlineList(input);
  std::size_t held = 0;
  for (const std::string& item : decoded) held += item.size();
  FUZZ_CHECK(held <= input.size());
  CheckRoundTrip(decoded);

  // A list cut from the input at its first byte, so items may hold any byte.
  if (input.empty()) return 0;
  const char separator = input.front();
  chat::StringList list;
  std::string_view rest = input.substr(1);
  for (std::size_t at; (at = rest.find(separator)) != std::string_view::npos;) {
    list.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  list.emplace_back(rest);
  CheckRoundTrip(list);
  std::erase(list, std::string());
  CheckRoundTrip(list);
  return 0;
}
