// SPDX-License-Identifier: MIT
#include "server/list_pacing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace chat {
namespace {

using namespace std::chrono_literals;

struct IntervalCase {
  const char* name;
  std::size_t list_bytes;
  std::chrono::milliseconds interval;
};

void PrintTo(const IntervalCase& c, std::ostream* out) { *out << c.name; }

class ListIntervalTest : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(ListIntervalTest, FollowsTheBudgetWithinItsBounds) {
  EXPECT_EQ(ListInterval(GetParam().list_bytes), GetParam().interval);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ListIntervalTest,
    ::testing::Values(IntervalCase{"empty_list", 0, kListIntervalMin},
                      IntervalCase{"room_of_100", 3'000, kListIntervalMin},
                      IntervalCase{"just_past_the_floor", kListBytesPerSecond / 2, 500ms},
                      IntervalCase{"one_second_of_budget", kListBytesPerSecond, 1000ms},
                      IntervalCase{"room_of_10000", 300'000, 4577ms},
                      IntervalCase{"past_the_cap", 10 * kListBytesPerSecond, kListIntervalMax},
                      IntervalCase{"largest_size", std::numeric_limits<std::size_t>::max(),
                                   kListIntervalMax}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chat
