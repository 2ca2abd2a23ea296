// SPDX-License-Identifier: MIT
// The clock of an unfinished message, read by read, on a clock the test sets.

#include "platform/partial_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace chat::detail {
namespace {

using namespace std::chrono_literals;

TEST(PartialClockTest, RunsFromTheStartOfTheMessageThatStandsUnfinished) {
  struct Row {
    const char* name;
    std::vector<std::string> reads;  // one a second, from second 0 on
    std::optional<int> since;        // the second the clock runs from; none: stopped
  };
  const std::vector<Row> rows = {
      {"nothing_read", {}, std::nullopt},
      {"a_finished_message", {"1002\rsky\rhi\r\x1B"}, std::nullopt},
      {"blank_bytes_after_the_end", {"1003\r\x1B \r\n\t"}, std::nullopt},
      {"begun", {"1002\rsky\rh"}, 0},
      {"trickled_into_one_message", {"1002\rsky\r", "h", "i", "!"}, 0},
      {"blank_bytes_into_one_message", {"1002\rsky\rh", " ", "\r"}, 0},
      {"split_then_finished", {"1002\rsky\rh", "i\r\x1B"}, std::nullopt},
      {"finished_and_the_next_begun",
       {"1002\rsky\rh",
        "i\r\x1B"
        "1002\rsky\rb"},
       1},
      {"a_long_paste",
       {"1002\rsky\ra",
        "\r\x1B"
        "1002\rsky\rb",
        "\r\x1B"
        "1002\rsky\rc"},
       2},
      {"an_empty_read_changes_nothing", {"1002\rsky\rh", ""}, 0},
  };
  const PartialClock::Clock::time_point start{};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PartialClock clock;
    for (std::size_t i = 0; i < row.reads.size(); ++i) {
      clock.Note(row.reads[i], start + std::chrono::seconds(i));
    }
    if (row.since) {
      ASSERT_TRUE(clock.Since().has_value());
      EXPECT_EQ(*clock.Since(), start + std::chrono::seconds(*row.since));
    } else {
      EXPECT_FALSE(clock.Since().has_value());
    }
  }
}

TEST(PartialClockTest, StopForgetsTheMessageUntilTheNextBegins) {
  PartialClock clock;
  const PartialClock::Clock::time_point start{};
  clock.Note("1002\rsky\rh", start);
  clock.Stop();
  EXPECT_FALSE(clock.Since().has_value());
  clock.Note("i", start + 1s);
  ASSERT_TRUE(clock.Since().has_value());
  EXPECT_EQ(*clock.Since(), start + 1s);
}

// A connection held back unread: its unfinished message counts anew, and an
// idle connection does not start to count.
TEST(PartialClockTest, RestartMovesARunningClockOnlyAndTrickledBytesKeepIt) {
  const PartialClock::Clock::time_point start{};
  PartialClock idle;
  idle.Restart(start + 5s);
  EXPECT_FALSE(idle.Since().has_value());

  PartialClock begun;
  begun.Note("1002\rsky\rh", start);
  begun.Restart(start + 5s);
  begun.Note("i", start + 6s);
  ASSERT_TRUE(begun.Since().has_value());
  EXPECT_EQ(*begun.Since(), start + 5s);
}

}  // namespace
}  // namespace chat::detail
