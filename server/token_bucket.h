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
//
// A take costs `cost` tokens (one message, or its bytes). It goes when the
// bucket holds that many, or, for a cost larger than the bucket holds, when
// the bucket is full: the bucket then owes the rest and refills from below
// zero, so that a message larger than the burst still goes and the rate
// holds on average.
class TokenBucket {
 public:
  // The longest wait UntilNext tells: a rate so small that the next token
  // is further away than this is asked again after it (a caller's timer need
  // not hold more).
  static constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(1);

  TokenBucket(double rate, double burst_seconds, SteadyTime now);

  // Takes `cost` tokens when the bucket allows it at `now`.
  bool Take(SteadyTime now, double cost = 1);
  // How long from `now` until Take of `cost` can succeed: 0 when it can now,
  // else from 1 ms (so that a caller waiting that long finds its tokens) to
  // kLongestWait.
  std::chrono::milliseconds UntilNext(SteadyTime now, double cost = 1) const;
  // The bucket holds all it can at `now` (nothing is owed, nothing taken).
  bool Full(SteadyTime now) const;

 private:
  // The tokens at `now`: what was left plus what came since, up to the capacity.
  double TokensAt(SteadyTime now) const;
  // What a take of `cost` needs the bucket to hold.
  double Needed(double cost) const;

  const double rate_;
  const double capacity_;
  double tokens_;  // below zero while a large take is owed
  SteadyTime at_;  // when tokens_ was counted
};

}  // namespace chat
