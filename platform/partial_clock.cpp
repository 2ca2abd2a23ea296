// SPDX-License-Identifier: MIT
#include "platform/partial_clock.h"

#include <algorithm>

namespace chat::detail {

namespace {

// True when `bytes` leave a message unfinished after their last ESC: a byte
// past the blank range stands there. `before` says whether one was already
// unfinished before these bytes.
bool LeavesUnfinished(std::string_view bytes, bool before) {
  const std::size_t last_end = bytes.rfind('\x1B');
  const std::string_view tail =
      last_end == std::string_view::npos ? bytes : bytes.substr(last_end + 1);
  const bool content = std::any_of(tail.begin(), tail.end(),
                                   [](char c) { return static_cast<unsigned char>(c) > 0x20; });
  return last_end == std::string_view::npos ? before || content : content;
}

}  // namespace

void PartialClock::Note(std::string_view bytes, Clock::time_point now) {
  if (bytes.empty()) return;
  const bool unfinished = LeavesUnfinished(bytes, since_.has_value());
  if (!unfinished) {
    since_.reset();
  } else if (!since_ || bytes.find('\x1B') != std::string_view::npos) {
    since_ = now;  // a new message has begun
  }
}

}  // namespace chat::detail
