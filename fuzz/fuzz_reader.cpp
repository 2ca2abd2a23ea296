// SPDX-License-Identifier: MIT
// The reader gives the same messages however the stream is cut into reads, the
// ones that cutting at every ESC gives, with each message over the limit
// reported once in its place, and it never holds more than the limit after
// being drained.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "protocol/message_reader.h"

namespace {

struct Item {
  bool dropped = false;
  std::string bytes;
  friend bool operator==(const Item&, const Item&) = default;
};

void Drain(chat::MessageReader& reader, std::vector<Item>& out) {
  std::string message;
  for (chat::MessageReader::Result r; (r = reader.Next(message)) != chat::MessageReader::kNone;) {
    out.push_back(r == chat::MessageReader::kMessage ? Item{false, message} : Item{true, {}});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: the limit; second: how many cut positions follow.
  const std::size_t limit = data[0] % 64;
  const std::size_t cut_count = std::min<std::size_t>(data[1] % 16, (size - 2) / 2);
  std::vector<std::size_t> cuts;
  const std::uint8_t* at = data + 2;
  for (std::size_t i = 0; i < cut_count; ++i, at += 2) cuts.push_back(at[0] << 8 | at[1]);
  const std::string_view stream(reinterpret_cast<const char*>(at), size - (at - data));
  for (std::size_t& cut : cuts) cut %= stream.size() + 1;
  std::sort(cuts.begin(), cuts.end());

  std::vector<Item> expected;
  std::string_view rest = stream;
  for (std::size_t end; (end = rest.find('\x1B')) != std::string_view::npos;) {
    expected.push_back(end > limit ? Item{true, {}}
                                   : Item{false, std::string(rest.substr(0, end))});
    rest.remove_prefix(end + 1);
  }
  // A tail already past the limit is dropped, and reported, before its ESC comes.
  if (rest.size() > limit) expected.push_back(Item{true, {}});

  chat::MessageReader whole(limit);
  std::vector<Item> from_whole;
  whole.Append(stream);
  Drain(whole, from_whole);
  FUZZ_CHECK(from_whole == expected);
  FUZZ_CHECK(whole.Buffered() == (rest.size() > limit ? 0 : rest.size()));

  chat::MessageReader pieces(limit);
  std::vector<Item> from_pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    pieces.Append(stream.substr(from, cut - from));
    Drain(pieces, from_pieces);
    FUZZ_CHECK(pieces.Buffered() <= limit);
    from = cut;
  }
  pieces.Append(stream.substr(from));
  Drain(pieces, from_pieces);
  FUZZ_CHECK(from_pieces == expected);
  FUZZ_CHECK(pieces.Buffered() == whole.Buffered());
  return 0;
}
