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

bool TokenBucket::Take(SteadyTime now) {
  if (rate_ == 0) return true;
  tokens_ = TokensAt(now);
  if (now > at_) at_ = now;
  if (tokens_ + kSlack < 1) return false;
  tokens_ -= 1;
  return true;
}

std::chrono::milliseconds TokenBucket::UntilNext(SteadyTime now) const {
  const double missing = 1 - TokensAt(now);
  if (rate_ == 0 || missing <= kSlack) return std::chrono::milliseconds(0);
  const auto ms = static_cast<long long>(std::ceil(missing / rate_ * 1000));
  return std::chrono::milliseconds(std::max(ms, 1LL));
}

}  // namespace chat
