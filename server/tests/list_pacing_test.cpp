// SPDX-License-Identifier: MIT
// The whole lists paced by their size, and the changes that go at once: the
// rule, then the server core on an in-memory port with a clock and a timer
// of the test's own.

#include "server/list_pacing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "protocol/extension.h"
#include "protocol/messages.h"
#include "protocol/online_list.h"
#include "server/chat_server.h"
#include "server/tests/fake_port.h"

namespace chat {
namespace {

using test::FakeConnection;
using test::Sent;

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

// A room whose lists are gathered per pass (the test ends a pass with
// Pass()) and paced by a timer that the test runs (Advance()).
class PacedRoomTest : public ::testing::Test {
 protected:
  PacedRoomTest() {
    port.on_error = [this](Handle handle, TErrorEvent kind, FailureCause cause, int& code) {
      server.ServerSocket1ClientError(handle, kind, cause, code);
    };
    server.SetListPost([this] { ++posts; });
    server.SetListTimer([this](std::chrono::milliseconds delay) {
      asked.push_back(delay);
      due = now + delay;
    });
  }

  FakeConnection& Join(std::string_view nickname, std::string_view hello = {}) {
    FakeConnection& c = port.Accept("10.0.0." + std::to_string(++joined));
    server.ServerSocket1ClientRead(c, std::string(hello) + LoginMessage(nickname));
    return c;
  }
  void Pass() { server.SendPendingList(); }
  // Moves the clock on; when the timer's call is due by then, makes it.
  void Advance(std::chrono::milliseconds by) {
    now += by;
    if (due && now >= *due) {
      due.reset();
      Pass();
    }
  }
  // Moves the clock to the timer's call and makes it.
  void RunTimer() {
    ASSERT_TRUE(due);
    Advance(std::chrono::ceil<std::chrono::milliseconds>(*due - now));
  }
  // The rows of the latest whole list `c` was sent.
  static StringList LatestRows(const FakeConnection& c) {
    for (auto it = c.sent.rbegin(); it != c.sent.rend(); ++it) {
      const std::optional<Message> m = ParseMessage(it->data.substr(0, it->data.size() - 1));
      if (m && m->code == kOnlineList) return DecodeOnlineList(m->Field(1));
    }
    return {};
  }
  static std::size_t Lists(const FakeConnection& c) {
    std::size_t lists = 0;
    for (const test::Bytes& b : c.sent) lists += b.data.starts_with("6001\r");
    return lists;
  }

  SteadyTime now{std::chrono::hours(1)};
  std::optional<SteadyTime> due;  // of the timer's call, while one is asked for
  test::FakePort port;
  std::vector<std::string> log;
  test::FakeNotices notices{log};
  ChatServer server{port, notices, [this] { return now; }};
  int posts = 0;
  int joined = 0;                                // connections made by Join
  std::vector<std::chrono::milliseconds> asked;  // every delay the timer was asked for
};

// A burst of logins: each newcomer's list goes in its own pass, a member
// listed already gets one whole list per interval, the newest, and never
// more than one interval after the last change.
TEST_F(PacedRoomTest, BurstOfLoginsCostsOneListPerIntervalAndTheNewestArrives) {
  FakeConnection& sky = Join("sky");
  Pass();
  EXPECT_EQ(Lists(sky), 1u) << "the first change after a quiet while goes at once";
  ASSERT_TRUE(asked.empty());

  std::vector<FakeConnection*> joined;
  for (int i = 0; i < 5; ++i) {
    now += std::chrono::milliseconds(20);
    joined.push_back(&Join("m" + std::to_string(i)));
    Pass();
    EXPECT_EQ(Lists(*joined.back()), 1u) << "a newcomer's first list is not delayed";
    EXPECT_EQ(LatestRows(*joined.back()).size(), 2u + i);
  }
  EXPECT_EQ(Lists(sky), 1u);
  ASSERT_EQ(asked.size(), 1u) << "one timer for the owed lists";
  EXPECT_EQ(asked[0], kListIntervalMin - std::chrono::milliseconds(20));
  Advance(std::chrono::ceil<std::chrono::milliseconds>(*due - now) - std::chrono::milliseconds(1));
  EXPECT_EQ(Lists(sky), 1u) << "not before the interval is over";
  RunTimer();
  EXPECT_EQ(Lists(sky), 2u);
  EXPECT_EQ(LatestRows(sky), LatestRows(*joined.back()));
  // Those that had the newest list as their first are not sent it again;
  // the others get it with sky.
  EXPECT_EQ(Lists(*joined.back()), 1u);
  EXPECT_EQ(Lists(*joined.front()), 2u);
  // Nothing changed since: the timer is not asked again.
  EXPECT_EQ(asked.size(), 1u);
}

// A chat line never waits for a list that waits for its interval; the list
// comes after it when the interval is over.
TEST_F(PacedRoomTest, ChatLinesGoAtOnceWhileAListWaits) {
  FakeConnection& sky = Join("sky");
  Pass();
  Join("sea");
  Pass();
  ASSERT_EQ(asked.size(), 1u);
  server.ServerSocket1ClientRead(sky, SayMessage("sky", "hi"));
  ASSERT_EQ(sky.sent.size(), 2u);
  EXPECT_EQ(sky.sent.back().data, ChatLineMessage(std::string("sky").append(kSays).append("hi")));
  RunTimer();
  ASSERT_EQ(sky.sent.size(), 3u);
  EXPECT_EQ(LatestRows(sky).size(), 2u);
}

// A large room's interval follows its list's size: a member listed already is
// sent the list no oftener than the budget allows.
TEST_F(PacedRoomTest, IntervalGrowsWithTheList) {
  const std::string long_name(60, 'n');
  std::vector<FakeConnection*> members;
  for (int i = 0; i < 1500; ++i) members.push_back(&Join(long_name + std::to_string(i)));
  Pass();
  const std::size_t size = members.front()->sent.back().data.size();
  ASSERT_GT(size, kListBytesPerSecond);
  now += std::chrono::milliseconds(1);
  Join("late");
  Pass();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], ListInterval(size) - std::chrono::milliseconds(1));
  EXPECT_GT(asked[0], kListIntervalMin);
}

// A member whose hello asked for changes gets those of a round gathered in
// one write, at most one round per kListIntervalMin; the legacy member its
// whole list at its interval; both end with the same rows.
TEST_F(PacedRoomTest, ChangesGoGatheredPerRoundAndWholeListsPerInterval) {
  FakeConnection& old = Join("old");
  FakeConnection& ours = Join("ours", HelloMessage({}));
  Pass();
  ASSERT_TRUE(ours.sent.front().data.starts_with("6001\r"));
  const std::size_t old_lists = Lists(old);
  ours.sent.clear();
  now += std::chrono::milliseconds(10);
  FakeConnection& sea = Join("sea");
  Pass();
  server.ServerSocket1ClientRead(sea, LeaveMessage());
  Pass();
  EXPECT_TRUE(ours.sent.empty()) << "changes wait for their round";
  EXPECT_EQ(Lists(old), old_lists);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], kListIntervalMin - std::chrono::milliseconds(10));
  RunTimer();
  ASSERT_EQ(ours.sent.size(), 1u);
  EXPECT_EQ(ours.sent[0].data,
            MemberJoinedMessage({sea.Id(), "sea" + std::string(kFrom) + "10.0.0.3", false}) +
                MemberLeftMessage(sea.Id()));
  EXPECT_EQ(Lists(old), old_lists + 1);
  EXPECT_EQ(LatestRows(old), (StringList{"old" + std::string(kFrom) + "10.0.0.1",
                                         "ours" + std::string(kFrom) + "10.0.0.2"}));
  // A member that joins within a round gets the changes after its list only.
  now += std::chrono::milliseconds(10);
  FakeConnection& sun = Join("sun");
  Pass();
  FakeConnection& late = Join("late", HelloMessage({}));
  Pass();
  late.sent.clear();
  FakeConnection& moon = Join("moon");
  Pass();
  RunTimer();
  ASSERT_EQ(late.sent.size(), 1u);
  EXPECT_EQ(late.sent.back().data,
            MemberJoinedMessage({moon.Id(), "moon" + std::string(kFrom) + "10.0.0.6", false}));
  EXPECT_EQ(ours.sent.back().data,
            MemberJoinedMessage({sun.Id(), "sun" + std::string(kFrom) + "10.0.0.4", false}) +
                MemberJoinedMessage({late.Id(), "late" + std::string(kFrom) + "10.0.0.5", false}) +
                MemberJoinedMessage({moon.Id(), "moon" + std::string(kFrom) + "10.0.0.6", false}));
}

}  // namespace
}  // namespace chat
