// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>

namespace chat {

// The time as the server core sees it: steady, and passed in, so that tests
// can set it.
using SteadyTime = std::chrono::steady_clock::time_point;

// A token bucket: `rate` tokens a second, holding at most `burst_seconds`
// of them (never less than one), full at the start. A rate of 0 turns it
// off: every Take succeeds.
class TokenBucket {
 public:
  TokenBucket(double rate, double burst_seconds, SteadyTime now);

  // Takes one token when the bucket has one at `now`.
  bool Take(SteadyTime now);
  // How long from `now` until Take can succeed; at least 1 ms when it cannot
  // now, so that a caller waiting that long always finds a token.
  std::chrono::milliseconds UntilNext(SteadyTime now) const;

 private:
  // The tokens at `now`: what was left plus what came since, up to the capacity.
  double TokensAt(SteadyTime now) const;

  const double rate_;
  const double capacity_;
  double tokens_;
  SteadyTime at_;  // when tokens_ was counted
};

}  // namespace chat
