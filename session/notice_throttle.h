// SPDX-License-Identifier: MIT
#pragma once

// A bound on how many lines of one kind a log shows: a peer can make notices
// at will (a bad message each), and a log that writes each of them costs the
// server more than the peer's bytes did and hides everything else.

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "server/token_bucket.h"

namespace chat {

// Lines of one kind shown per interval; the rest are counted. A few a second
// are enough to see what goes on; a flood of bad messages then costs at most
// this many lines and one summary per interval.
inline constexpr std::size_t kNoticeLinesPerInterval = 5;
inline constexpr std::chrono::seconds kNoticeInterval{1};

// What a log line is about; each kind has its own budget, so that a flood of
// one kind never hides the others.
enum class NoticeKind { kError, kMessage, kLogin, kDeparture, kRefusal };
inline constexpr std::size_t kNoticeKinds = 5;

class NoticeThrottle {
 public:
  // True when a line of `kind` may be written at `now`; false when it is only
  // counted. When an interval with counted lines of this kind is over, its
  // summary line ("... and N more errors") is appended to `summaries` first.
  bool Admit(NoticeKind kind, SteadyTime now, std::vector<std::string>& summaries);
  // The summary lines of every kind whose interval with counted lines is over
  // by `now` (call it once per interval, so that the last of a flood is told).
  std::vector<std::string> Flush(SteadyTime now);

 private:
  struct Budget {
    SteadyTime start{};       // of the current interval
    std::size_t shown = 0;    // lines of this interval written
    std::size_t counted = 0;  // lines of this interval only counted
  };

  // Ends `kind`'s interval when it is over by `now`, with its summary.
  void Roll(NoticeKind kind, SteadyTime now, std::vector<std::string>& summaries);

  std::array<Budget, kNoticeKinds> budgets_{};
};

}  // namespace chat
