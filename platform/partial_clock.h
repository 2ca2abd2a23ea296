// SPDX-License-Identifier: MIT
#pragma once

// Private to platform/: since when a message has stood unfinished on one
// connection, for the timeout that closes a peer that begins a message and
// never ends it.

#include <chrono>
#include <optional>

#include "protocol/message_reader.h"

namespace chat::detail {

class PartialClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes note of what the connection's reader told of a read handled at
  // `now`. The clock runs from the start of the message that stands
  // unfinished: bytes added to that message do not restart it, a read that
  // finishes it stops it, and one that finishes it and begins the next
  // starts it again.
  void Note(MessageReader::Unfinished unfinished, Clock::time_point now);
  // Since when a message has stood unfinished; none when none does.
  std::optional<Clock::time_point> Since() const { return since_; }
  void Stop() { since_.reset(); }
  // The message that stands unfinished counts from `now` on: its rest waited
  // unread meanwhile (its connection held back), so no time of it is the
  // peer's. Nothing changes while none stands unfinished.
  void Restart(Clock::time_point now) {
    if (since_) since_ = now;
  }

 private:
  std::optional<Clock::time_point> since_;
};

}  // namespace chat::detail
