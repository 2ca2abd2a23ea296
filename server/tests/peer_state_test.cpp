// SPDX-License-Identifier: MIT
// What the server core keeps of a member between its messages and of the
// room between its logins: the kind of list a member holds across a second
// hello, the replay's share of a member's send queue, and the first-join
// replay shared by a storm of logins, once the room's lines are cleared.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "protocol/extension.h"
#include "protocol/messages.h"
#include "server/chat_server.h"
#include "server/history.h"
#include "server/limits.h"
#include "server/tests/fake_port.h"

namespace chat::test {
namespace {

// The extension's first version: whole lists with the host's row, no ids.
constexpr std::uint64_t kWholeListsVersion = 1;

// The code of one message on the wire, from its bytes.
std::string CodeOf(const Bytes& message) { return message.data.substr(0, message.data.find('\r')); }

// A server on an in-memory port and store, its lists sent at once.
struct Room {
  explicit Room(HistoryOptions options = {}) : history(options.keep) {
    port.on_error = [this](Handle handle, TErrorEvent kind, FailureCause cause, int& code) {
      server.ServerSocket1ClientError(handle, kind, cause, code);
    };
    server.SetWallClock([] { return std::int64_t{1798192800}; });
    server.SetHistory(&history, options);
  }

  void Read(FakeConnection& c, std::string_view bytes) { server.ServerSocket1ClientRead(c, bytes); }
  FakeConnection& Join(std::string_view nickname, std::string_view before_login = {}) {
    FakeConnection& c = port.Accept("10.0.0." + std::to_string(++joined));
    Read(c, std::string(before_login) + LoginMessage(nickname));
    return c;
  }
  // `count` lines of `text` said by a member who then leaves.
  void Said(int count, const std::string& text = "hi") {
    FakeConnection& sky = Join("sky");
    for (int i = 0; i < count; ++i) Read(sky, SayMessage("sky", text));
    Read(sky, LeaveMessage());
  }

  MemoryHistory history;
  FakePort port;
  std::vector<std::string> log;
  FakeNotices notices{log};
  ChatServer server{port, notices, [] { return SteadyTime(std::chrono::hours(1)); }};
  int joined = 0;
};

// A member that holds a list keeps the kind of list it asked for first,
// whatever a later hello says: changes only apply to a list with ids, and a
// whole list sent in their place would be one it cannot follow.
struct SecondHelloCase {
  const char* name;
  std::uint64_t first_version;
  std::uint64_t second_version;
  const char* next_update;  // the code of what it gets when the next member joins
};

void PrintTo(const SecondHelloCase& c, std::ostream* out) { *out << c.name; }

class SecondHelloTest : public ::testing::TestWithParam<SecondHelloCase> {};

TEST_P(SecondHelloTest, AMemberHoldingAListKeepsItsKind) {
  const SecondHelloCase& c = GetParam();
  Room room;
  FakeConnection& sea = room.Join("sea", HelloMessage(Hello{"", std::nullopt, c.first_version}));
  room.Read(sea, HelloMessage(Hello{"", std::nullopt, c.second_version}));
  sea.sent.clear();

  room.Join("sun");
  ASSERT_EQ(sea.sent.size(), 1u);
  EXPECT_EQ(CodeOf(sea.sent.front()), c.next_update);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondHelloTest,
    ::testing::Values(SecondHelloCase{"whole_lists_then_changes", kWholeListsVersion,
                                      kMemberChangesVersion, "6001"},
                      SecondHelloCase{"changes_then_whole_lists", kMemberChangesVersion,
                                      kWholeListsVersion, "6104"}),
    [](const auto& info) { return std::string(info.param.name); });

// A member that comes back after a long absence in a room of long lines: its
// replay takes at most half of its send queue's bound, so the lines said
// while it drains the replay fit beside it and it is not cut as a slow
// reader, only to come back and ask for the same replay again.
TEST(ComebackReplayTest, LeavesHalfTheSendQueueForTheLiveLines) {
  HistoryOptions options;
  options.keep = 100;
  Room room(options);
  const std::string longest(kSendQueueLimit / 8, 'x');
  ServerLimits limits;
  limits.max_message = 2 * longest.size();
  // Lines this long would wait on the flood bounds in bytes.
  limits.flood_bytes = 0;
  limits.flood_bytes_per_address = 0;
  room.server.SetLimits(limits);
  room.Said(8, longest);

  FakeConnection& sea =
      room.Join("sea", HelloMessage(Hello{room.history.Room(), 0, kWholeListsVersion}));
  std::size_t replay = 0;
  for (const Bytes& message : sea.sent) {
    if (CodeOf(message) != "6001") replay += message.data.size();
  }
  EXPECT_GT(replay, kSendQueueLimit / 4) << "the newest lines that fit are replayed";
  EXPECT_LE(replay, kSendQueueLimit / 2);
}

// The first-join replay is shared while nothing is said; a clear of the room
// or another store makes it stale though no line was said since.
struct StaleReplayCase {
  const char* name;
  void (*change)(ChatServer& server, MemoryHistory& other);
};

void PrintTo(const StaleReplayCase& c, std::ostream* out) { *out << c.name; }

class StaleFirstJoinReplayTest : public ::testing::TestWithParam<StaleReplayCase> {};

TEST_P(StaleFirstJoinReplayTest, TheNextFirstJoinGetsTheLinesKeptNow) {
  HistoryOptions options;
  options.replay = 5;
  // Another store whose last id will be the same as the room's (declared
  // first: the server may point to it till its end).
  MemoryHistory other(options.keep);
  for (int i = 0; i < 3; ++i) other.Append(1798192800, "moon" + std::string(kSays) + "hi");
  Room room(options);
  room.Said(3);
  const std::string first_join = HelloMessage(Hello{"", std::nullopt, kWholeListsVersion});
  const auto lines_in = [](const FakeConnection& c) {
    int lines = 0;
    for (const Bytes& sent : c.sent) {
      const std::string line = std::string("sky").append(kSays).append("hi");
      for (auto at = sent.data.find(line); at != std::string::npos;
           at = sent.data.find(line, at + 1)) {
        ++lines;
      }
    }
    return lines;
  };
  EXPECT_EQ(lines_in(room.Join("sea", first_join)), 3);

  GetParam().change(room.server, other);
  FakeConnection& sun = room.Join("sun", first_join);
  EXPECT_EQ(lines_in(sun), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StaleFirstJoinReplayTest,
    ::testing::Values(StaleReplayCase{"cleared", [](ChatServer& server,
                                                    MemoryHistory&) { server.ClearHistory(); }},
                      StaleReplayCase{"another_store",
                                      [](ChatServer& server, MemoryHistory& other) {
                                        HistoryOptions options;
                                        options.replay = 5;
                                        server.SetHistory(&other, options);
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chat::test
