// SPDX-License-Identifier: MIT
#include "server/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace chat {

namespace {

// Rounding slack: a caller that waited UntilNext must find its token even
// when the sum of the elapsed time comes out a hair below one.
constexpr double kSlack = 1e-9;

}  // namespace

TokenBucket::TokenBucket(double rate, double burst_seconds, SteadyTime now)
    : rate_(std::max(rate, 0.0)),
      capacity_(std::max(rate_ * burst_seconds, 1.0)),
      tokens_(capacity_),
      at_(now) {}

double TokenBucket::TokensAt(SteadyTime now) const {
  if (now <= at_) return tokens_;
  const double elapsed = std::chrono::duration<double>(now - at_).count();
  return std::min(capacity_, tokens_ + elapsed * rate_);
}

double TokenBucket::Needed(double cost) const { return std::min(cost, capacity_); }

bool TokenBucket::Take(SteadyTime now, double cost) {
  if (rate_ == 0) return true;
  tokens_ = TokensAt(now);
  if (now > at_) at_ = now;
  if (tokens_ + kSlack < Needed(cost)) return false;
  tokens_ -= cost;
  return true;
}

std::chrono::milliseconds TokenBucket::UntilNext(SteadyTime now, double cost) const {
  if (rate_ == 0) return std::chrono::milliseconds(0);
  const double missing = Needed(cost) - TokensAt(now);
  if (missing <= kSlack) return std::chrono::milliseconds(0);
  // Compared in floating point before the conversion: a tiny rate makes a
  // wait no integer holds.
  const double ms = std::ceil(missing / rate_ * 1000);
  if (!(ms < static_cast<double>(kLongestWait.count()))) return kLongestWait;
  return std::chrono::milliseconds(std::max(static_cast<long long>(ms), 1LL));
}

bool TokenBucket::Full(SteadyTime now) const {
  return rate_ == 0 || TokensAt(now) + kSlack >= capacity_;
}

}  // namespace chat
