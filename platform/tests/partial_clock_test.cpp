// SPDX-License-Identifier: MIT
// The clock of an unfinished message, read by read as a connection's reader
// tells of them, on a clock the test sets.

#include "platform/partial_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace chat::detail {
namespace {

using namespace std::chrono_literals;

// One read, as the server's core hands it on: through the connection's
// reader, which tells the clock whether a message stands unfinished.
struct Connection {
  void Read(std::string_view bytes, PartialClock::Clock::time_point now) {
    clock.Note(reader.Append(bytes), now);
  }
  MessageReader reader;
  PartialClock clock;
};

TEST(PartialClockTest, RunsFromTheStartOfTheMessageThatStandsUnfinished) {
  constexpr std::size_t kSmallLimit = 32;  // the oversized rows' 40 bytes are past it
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
      {"blank_bytes_then_a_message", {"1003\r\x1B \r", "1002"}, 1},
      {"an_oversized_message_being_dropped", {std::string(40, 'x'), "yy"}, 0},
      {"an_oversized_message_ended", {std::string(40, 'x'), "y\x1B"}, std::nullopt},
      {"an_oversized_message_ended_and_the_next_begun",
       {std::string(40, 'x'),
        "y\x1B"
        "1002"},
       1},
  };
  const PartialClock::Clock::time_point start{};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection{MessageReader(kSmallLimit), {}};
    for (std::size_t i = 0; i < row.reads.size(); ++i) {
      connection.Read(row.reads[i], start + std::chrono::seconds(i));
    }
    const PartialClock& clock = connection.clock;
    if (row.since) {
      ASSERT_TRUE(clock.Since().has_value());
      EXPECT_EQ(*clock.Since(), start + std::chrono::seconds(*row.since));
    } else {
      EXPECT_FALSE(clock.Since().has_value());
    }
  }
}

TEST(PartialClockTest, StopForgetsTheMessageUntilTheNextBegins) {
  Connection connection;
  PartialClock& clock = connection.clock;
  const PartialClock::Clock::time_point start{};
  connection.Read("1002\rsky\rh", start);
  clock.Stop();
  EXPECT_FALSE(clock.Since().has_value());
  connection.Read("i", start + 1s);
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

  Connection connection;
  PartialClock& begun = connection.clock;
  connection.Read("1002\rsky\rh", start);
  begun.Restart(start + 5s);
  connection.Read("i", start + 6s);
  ASSERT_TRUE(begun.Since().has_value());
  EXPECT_EQ(*begun.Since(), start + 5s);
}

}  // namespace
}  // namespace chat::detail
