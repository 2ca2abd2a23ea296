// SPDX-License-Identifier: MIT
#include "platform/partial_clock.h"

#include "protocol/message_reader.h"
#include "protocol/messages.h"

namespace chat::detail {

void PartialClock::Note(std::string_view bytes, Clock::time_point now) {
  if (bytes.empty()) return;
  if (!MessagePendingAfter(bytes, since_.has_value())) {
    since_.reset();
  } else if (!since_ || bytes.find(kMessageEnd) != std::string_view::npos) {
    since_ = now;  // a new message has begun
  }
}

}  // namespace chat::detail
