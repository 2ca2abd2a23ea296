// SPDX-License-Identifier: MIT
#include "server/token_bucket.h"

#include <gtest/gtest.h>

namespace chat {
namespace {

using namespace std::chrono_literals;

const SteadyTime kStart{std::chrono::hours(1)};

// How many tokens Take gives at `at`, one after the other.
int Drain(TokenBucket& bucket, SteadyTime at) {
  int taken = 0;
  while (taken < 100000 && bucket.Take(at)) ++taken;
  return taken;
}

TEST(TokenBucketTest, FullBurstThenTheRateAndNeverMoreThanTheBurst) {
  TokenBucket bucket(20, 5, kStart);
  EXPECT_EQ(Drain(bucket, kStart), 100);
  EXPECT_EQ(bucket.UntilNext(kStart), 50ms);
  EXPECT_EQ(Drain(bucket, kStart + 49ms), 0);
  EXPECT_EQ(Drain(bucket, kStart + 50ms), 1);
  EXPECT_EQ(Drain(bucket, kStart + 1050ms), 20);
  // A long silence fills it to the burst, not past it.
  EXPECT_EQ(Drain(bucket, kStart + 1h), 100);
}

// Waiting what UntilNext says always finds a token, whatever the rate.
TEST(TokenBucketTest, WaitingUntilNextFindsAToken) {
  for (const double rate : {0.3, 1.0, 3.0, 7.0, 20.0, 999.0}) {
    SCOPED_TRACE(rate);
    TokenBucket bucket(rate, 1, kStart);
    SteadyTime at = kStart;
    Drain(bucket, at);
    for (int i = 0; i < 50; ++i) {
      const auto wait = bucket.UntilNext(at);
      ASSERT_GE(wait, 1ms);
      at += wait;
      ASSERT_TRUE(bucket.Take(at)) << i;
    }
  }
}

TEST(TokenBucketTest, RateZeroIsOffAndASmallBurstStillHoldsOne) {
  TokenBucket off(0, 5, kStart);
  EXPECT_EQ(Drain(off, kStart), 100000);
  EXPECT_EQ(off.UntilNext(kStart), 0ms);

  TokenBucket tiny(2, 0.1, kStart);
  EXPECT_EQ(Drain(tiny, kStart), 1);
  EXPECT_EQ(tiny.UntilNext(kStart), 500ms);
}

// A clock that goes back (it never should) gives nothing extra.
TEST(TokenBucketTest, TimeGoingBackAddsNothing) {
  TokenBucket bucket(10, 1, kStart);
  Drain(bucket, kStart);
  EXPECT_EQ(Drain(bucket, kStart - 10s), 0);
  EXPECT_EQ(Drain(bucket, kStart + 100ms), 1);
}

}  // namespace
}  // namespace chat
