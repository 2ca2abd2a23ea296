// SPDX-License-Identifier: MIT
#include "session/notice_throttle.h"

#include <gtest/gtest.h>

namespace chat {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const SteadyTime kStart{std::chrono::hours(1)};

// Offers `count` lines of `kind` at `at`; returns how many were let through,
// and adds the summaries that came with them to `summaries`.
std::size_t Offer(NoticeThrottle& throttle, NoticeKind kind, SteadyTime at, int count,
                  Lines& summaries) {
  std::size_t shown = 0;
  for (int i = 0; i < count; ++i) shown += throttle.Admit(kind, at, summaries);
  return shown;
}

TEST(NoticeThrottleTest, AFewLinesAnIntervalThenOneSummary) {
  NoticeThrottle throttle;
  Lines summaries;
  EXPECT_EQ(Offer(throttle, NoticeKind::kError, kStart, 1000, summaries), kNoticeLinesPerInterval);
  EXPECT_EQ(Offer(throttle, NoticeKind::kError, kStart + 999ms, 10, summaries), 0u);
  EXPECT_TRUE(summaries.empty());
  // The next interval opens with the summary of the last one.
  EXPECT_EQ(Offer(throttle, NoticeKind::kError, kStart + 1s, 2, summaries), 2u);
  const std::size_t counted = 1000 + 10 - kNoticeLinesPerInterval;
  EXPECT_EQ(summaries, Lines{"... and " + std::to_string(counted) + " more errors"});
  // An interval without counted lines has no summary.
  summaries.clear();
  EXPECT_EQ(Offer(throttle, NoticeKind::kError, kStart + 3s, 1, summaries), 1u);
  EXPECT_TRUE(summaries.empty());
}

TEST(NoticeThrottleTest, KindsHaveTheirOwnBudget) {
  NoticeThrottle throttle;
  Lines summaries;
  Offer(throttle, NoticeKind::kError, kStart, 100, summaries);
  EXPECT_EQ(Offer(throttle, NoticeKind::kLogin, kStart, 1, summaries), 1u);
  EXPECT_EQ(Offer(throttle, NoticeKind::kDeparture, kStart, 1, summaries), 1u);
}

// When the flood stops, Flush tells what the last interval counted, once.
TEST(NoticeThrottleTest, FlushTellsTheLastOfAFloodOnce) {
  NoticeThrottle throttle;
  Lines summaries;
  Offer(throttle, NoticeKind::kError, kStart, 8, summaries);
  Offer(throttle, NoticeKind::kLogin, kStart, 7, summaries);
  EXPECT_EQ(throttle.Flush(kStart + 500ms), Lines{});
  EXPECT_EQ(throttle.Flush(kStart + 1s), (Lines{"... and 3 more errors", "... and 2 more logins"}));
  EXPECT_EQ(throttle.Flush(kStart + 5s), Lines{});
  EXPECT_EQ(Offer(throttle, NoticeKind::kError, kStart + 5s, 1, summaries), 1u);
  EXPECT_TRUE(summaries.empty());
}

// Ten seconds of a flood cost at most a few lines and one summary a second.
TEST(NoticeThrottleTest, TenSecondsOfAFloodStayWithinTheBound) {
  NoticeThrottle throttle;
  Lines summaries;
  std::size_t shown = 0;
  for (auto at = kStart; at < kStart + 10s; at += 1ms) {
    shown += Offer(throttle, NoticeKind::kError, at, 48, summaries);
  }
  const Lines last = throttle.Flush(kStart + 11s);
  EXPECT_EQ(shown, 10 * kNoticeLinesPerInterval);
  EXPECT_EQ(summaries.size() + last.size(), 10u);
}

}  // namespace
}  // namespace chat
