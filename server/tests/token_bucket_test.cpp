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

// Waiting what UntilNext says always finds the tokens, whatever the rate and
// the cost (also one larger than the burst).
TEST(TokenBucketTest, WaitingUntilNextFindsAToken) {
  for (const double cost : {1.0, 2.5, 64.0}) {
    for (const double rate : {0.3, 1.0, 3.0, 7.0, 20.0, 999.0}) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << ", cost " << cost);
      TokenBucket bucket(rate, 1, kStart);
      SteadyTime at = kStart;
      Drain(bucket, at);
      for (int i = 0; i < 50; ++i) {
        const auto wait = bucket.UntilNext(at, cost);
        ASSERT_GE(wait, 1ms);
        at += wait;
        ASSERT_TRUE(bucket.Take(at, cost)) << i;
      }
    }
  }
}

// A take larger than the burst goes once the bucket is full, and the bucket
// owes the rest: on average the rate holds.
TEST(TokenBucketTest, ATakeLargerThanTheBurstGoesWhenFullAndIsOwed) {
  TokenBucket bucket(100, 1, kStart);  // holds 100
  EXPECT_TRUE(bucket.Take(kStart, 30));
  EXPECT_FALSE(bucket.Take(kStart, 250));
  EXPECT_EQ(bucket.UntilNext(kStart, 250), 300ms);
  EXPECT_TRUE(bucket.Take(kStart + 300ms, 250));
  // 150 owed: the next single token is 151 tokens away.
  EXPECT_FALSE(bucket.Full(kStart + 300ms));
  EXPECT_EQ(bucket.UntilNext(kStart + 300ms), 1510ms);
  EXPECT_FALSE(bucket.Full(kStart + 2799ms));
  EXPECT_TRUE(bucket.Full(kStart + 2800ms));
}

// However small the rate or large the cost, the wait is one a timer holds
// (asking again after it is harmless), never an overflow.
TEST(TokenBucketTest, ATinyRateWaitsAtMostTheLongestWait) {
  struct Row {
    const char* name;
    double rate;
    double cost;
  };
  for (const Row& row : {Row{"denormal_rate", 1e-310, 1}, Row{"tiny_rate", 1e-300, 1},
                         Row{"two_hours_a_token", 1.0 / 7200, 1}, Row{"huge_cost", 1, 1e300}}) {
    SCOPED_TRACE(row.name);
    TokenBucket bucket(row.rate, 5, kStart);
    ASSERT_TRUE(bucket.Take(kStart, row.cost));
    EXPECT_EQ(bucket.UntilNext(kStart, row.cost), TokenBucket::kLongestWait);
    EXPECT_FALSE(bucket.Take(kStart + TokenBucket::kLongestWait, row.cost));
  }
}

TEST(TokenBucketTest, RateZeroIsOffAndASmallBurstStillHoldsOne) {
  TokenBucket off(0, 5, kStart);
  EXPECT_EQ(Drain(off, kStart), 100000);
  EXPECT_TRUE(off.Take(kStart, 1e12));
  EXPECT_EQ(off.UntilNext(kStart, 1e12), 0ms);
  EXPECT_TRUE(off.Full(kStart));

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
