// SPDX-License-Identifier: MIT
// The room's kept lines as the server core serves them: the replays of a
// member who says hello, the stamped lines and lists it gets live, the lines
// with their time for a legacy peer when the operator asks, and the
// in-memory store's bounds.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/extension.h"
#include "protocol/messages.h"
#include "protocol/online_list.h"
#include "server/chat_server.h"
#include "server/history.h"
#include "server/tests/fake_port.h"

namespace chat::test {
namespace {

// The extension's first version: lists come whole, with the host's row.
constexpr std::uint64_t kWholeListsVersion = 1;
const Hello kWholeListsHello{"", std::nullopt, kWholeListsVersion};

// 2026-12-25 10:00:00 UTC.
constexpr std::int64_t kChristmas = 1798192800;

std::string LineText(std::string_view name, std::string_view text) {
  return std::string(name).append(kSays).append(text);
}

// Everything `connection` was sent, as one text.
Bytes AllSent(const FakeConnection& connection) {
  std::string all;
  for (const Bytes& bytes : connection.sent) all += bytes.data;
  return Bytes(all);
}

// A server on an in-memory port with an in-memory store and a wall clock the
// test sets (one second per line said).
struct Room {
  explicit Room(HistoryOptions o = {}) : options(o), history(o.keep) {
    port.on_error = [this](Handle handle, TErrorEvent kind, FailureCause cause, int& code) {
      server.ServerSocket1ClientError(handle, kind, cause, code);
    };
    server.SetWallClock([this] { return time; });
    server.SetHistory(&history, options);
  }

  void Read(FakeConnection& c, std::string_view bytes) { server.ServerSocket1ClientRead(c, bytes); }
  // `count` lines said by a member "sky" on a connection of its own, which
  // then leaves.
  void Said(int count, int first = 1) {
    FakeConnection& sky = port.Accept("192.168.0.5");
    Read(sky, LoginMessage("sky"));
    for (int i = first; i < first + count; ++i) {
      ++time;
      Read(sky, SayMessage("sky", "line " + std::to_string(i)));
    }
    Read(sky, LeaveMessage());
  }
  // A member of ours: its hello, then its login, in one read. It speaks the
  // extension's first version, whose lists come whole: what these tests are
  // about is the lines, and the lists as changes have tests of their own.
  FakeConnection& Join(Hello hello, std::string_view nickname = "sea") {
    FakeConnection& c = port.Accept("192.168.0.7");
    hello.version = kWholeListsVersion;
    Read(c, HelloMessage(hello) + LoginMessage(nickname));
    return c;
  }
  // The stamped lines `first`..`last` as a replay sends them.
  std::string Replayed(int first, int last) const {
    std::string bytes;
    for (int i = first; i <= last; ++i) {
      bytes += ReplayedLineMessage({LineText("sky", "line " + std::to_string(i)),
                                    static_cast<std::uint64_t>(i), kChristmas + i});
    }
    return bytes;
  }
  std::string List(std::initializer_list<std::string_view> rows) const {
    StringList lines;
    for (std::string_view row : rows) lines.emplace_back(row);
    return OnlineListMessage(EncodeOnlineList(lines));
  }

  HistoryOptions options;
  MemoryHistory history;
  std::int64_t time = kChristmas;
  FakePort port;
  std::vector<std::string> log;
  FakeNotices notices{log};
  ChatServer server{port, notices, [] { return SteadyTime(std::chrono::hours(1)); }};
};

constexpr std::string_view kSeaRow = "sea  \xA8\xD3\xA6\xDB:192.168.0.7";

TEST(HistoryReplayTest, FirstJoinGetsTheLastReplayLinesAfterItsListThenTheEnd) {
  HistoryOptions options;
  options.replay = 3;
  Room room(options);
  room.Said(5);

  FakeConnection& sea = room.Join(Hello{});
  const ReplayEnd end{room.history.Room(), 5, 0};
  EXPECT_EQ(AllSent(sea),
            Bytes(room.List({kSeaRow}) + room.Replayed(3, 5) + ReplayEndMessage(end)));
}

// A member of ours that comes back says what it has; the server sends what
// came after, and how much of that it no longer keeps.
struct ComebackCase {
  const char* name;
  std::size_t keep;    // lines the room keeps
  std::uint64_t has;   // the last id the member says it has
  int first, last;     // the lines it is replayed
  std::uint64_t gone;  // lines after `has` the room no longer keeps
  friend void PrintTo(const ComebackCase& c, std::ostream* os) { *os << c.name; }
};

class HistoryComebackTest : public ::testing::TestWithParam<ComebackCase> {};

TEST_P(HistoryComebackTest, GetsExactlyWhatCameAfterItsLastLine) {
  const ComebackCase& c = GetParam();
  HistoryOptions options;
  options.keep = c.keep;
  options.replay = 2;
  Room room(options);
  room.Said(10);

  FakeConnection& sea = room.Join(Hello{room.history.Room(), c.has});
  EXPECT_EQ(AllSent(sea), Bytes(room.List({kSeaRow}) + room.Replayed(c.first, c.last) +
                                ReplayEndMessage({room.history.Room(), 10, c.gone})));
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryComebackTest,
                         ::testing::Values(ComebackCase{"missed_some", 100, 6, 7, 10, 0},
                                           ComebackCase{"missed_more_than_replay", 100, 1, 2, 10,
                                                        0},
                                           ComebackCase{"missed_nothing", 100, 10, 11, 10, 0},
                                           ComebackCase{"missed_more_than_kept", 4, 3, 7, 10, 3},
                                           ComebackCase{"had_nothing_yet", 4, 0, 7, 10, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines said after a member's connection was accepted and before it spoke
// reached it live (as plain lines): its replay leaves them out, so a member
// that comes back in the middle of a conversation sees each line once.
struct LiveBeforeHelloCase {
  const char* name;
  std::optional<std::uint64_t> has;  // the last id its hello says it has
  int first, last;                   // the lines it is replayed
  friend void PrintTo(const LiveBeforeHelloCase& c, std::ostream* os) { *os << c.name; }
};

class LiveBeforeHelloTest : public ::testing::TestWithParam<LiveBeforeHelloCase> {};

TEST_P(LiveBeforeHelloTest, TheReplayLeavesOutWhatCameLive) {
  const LiveBeforeHelloCase& c = GetParam();
  HistoryOptions options;
  options.replay = 5;
  Room room(options);
  room.Said(5);
  FakeConnection& sea = room.port.Accept("192.168.0.7");
  room.server.ServerSocket1ClientConnect(sea);
  room.Said(3, 6);
  EXPECT_NE(AllSent(sea).data.find("line 8"), std::string::npos) << "line 8 went to it live";
  sea.sent.clear();

  Hello hello{room.history.Room(), c.has};
  hello.version = kWholeListsVersion;
  room.Read(sea, HelloMessage(hello) + LoginMessage("sea"));
  EXPECT_EQ(AllSent(sea), Bytes(room.List({kSeaRow}) + room.Replayed(c.first, c.last) +
                                ReplayEndMessage({room.history.Room(), 8, 0})));
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveBeforeHelloTest,
                         ::testing::Values(LiveBeforeHelloCase{"coming_back", 3, 4, 5},
                                           LiveBeforeHelloCase{"first_join", std::nullopt, 4, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// An id of another room (the store started afresh) or one the room never
// had counts as a first join.
TEST(HistoryReplayTest, AnIdOfAnotherRoomIsAFirstJoin) {
  HistoryOptions options;
  options.replay = 2;
  Room room(options);
  room.Said(5);
  for (const Hello& hello : {Hello{"another room", 2}, Hello{room.history.Room(), 99}}) {
    FakeConnection& sea = room.Join(hello);
    EXPECT_EQ(AllSent(sea), Bytes(room.List({kSeaRow}) + room.Replayed(4, 5) +
                                  ReplayEndMessage({room.history.Room(), 5, 0})))
        << hello.room << " " << *hello.last_id;
    room.Read(sea, LeaveMessage());
  }
}

TEST(HistoryReplayTest, LiveLinesAreStampedForThoseWhoSaidHelloOnly) {
  Room room;
  FakeConnection& sea = room.Join(Hello{});
  FakeConnection& legacy = room.port.Accept("192.168.0.9");
  room.Read(legacy, LoginMessage("old"));
  sea.sent.clear();
  legacy.sent.clear();

  room.time = kChristmas + 60;
  room.Read(legacy, SayMessage("old", "hi"));
  EXPECT_EQ(legacy.sent, Sent{Bytes(ChatLineMessage(LineText("old", "hi")))});
  EXPECT_EQ(sea.sent, Sent{Bytes(StampedLineMessage({LineText("old", "hi"), 1, kChristmas + 60}))});
  EXPECT_EQ(room.history.Last(5),
            (std::vector<StampedLine>{{LineText("old", "hi"), 1, kChristmas + 60}}));
}

// The host's row goes to those that said hello; the others get the list as
// it always was.
TEST(HistoryReplayTest, ListsNameTheHostsRowForThoseWhoSaidHello) {
  Room room;
  FakeConnection& legacy = room.port.Accept("192.168.0.9");
  room.Read(legacy, LoginMessage("old"));
  FakeConnection& host = room.port.Accept("127.0.0.1");
  host.host = true;
  room.Read(host, HelloMessage(kWholeListsHello) + LoginMessage("boss"));
  FakeConnection& sea = room.Join(Hello{});
  EXPECT_EQ(legacy.sent.back(), Bytes(room.List({"old  \xA8\xD3\xA6\xDB:192.168.0.9",
                                                 "boss  \xA8\xD3\xA6\xDB:127.0.0.1", kSeaRow})));
  legacy.sent.clear();
  sea.sent.clear();

  room.Read(legacy, LeaveMessage());
  const std::string list = room.List({"boss  \xA8\xD3\xA6\xDB:127.0.0.1", kSeaRow});
  EXPECT_EQ(sea.sent, Sent{Bytes(ListWithHostRow(list, 0))});
  EXPECT_EQ(host.sent.back(), Bytes(ListWithHostRow(list, 0)));

  // Without a host logged in, nobody's row is named.
  room.Read(host, LeaveMessage());
  EXPECT_EQ(sea.sent.back(), Bytes(room.List({kSeaRow})));
}

TEST(HistoryReplayTest, LegacyPeersGetTimedLinesOnlyWhenAskedFor) {
  for (const bool replay_to_all : {false, true}) {
    HistoryOptions options;
    options.replay = 2;
    options.replay_to_all = replay_to_all;
    Room room(options);
    room.Said(3);
    FakeConnection& old = room.port.Accept("192.168.0.9");
    room.Read(old, LoginMessage("old"));

    std::string expected = room.List({"old  \xA8\xD3\xA6\xDB:192.168.0.9"});
    if (replay_to_all) {
      for (int i = 2; i <= 3; ++i) {
        expected += ChatLineMessage(TimePrefix(kChristmas + i) +
                                    LineText("sky", "line " + std::to_string(i)));
      }
    }
    EXPECT_EQ(AllSent(old), Bytes(expected)) << replay_to_all;
    // One replay per connection: a second login on it gets none.
    old.sent.clear();
    room.Read(old, LoginMessage("old2"));
    EXPECT_EQ(AllSent(old), Bytes(room.List({"old2  \xA8\xD3\xA6\xDB:192.168.0.9"})));
  }
}

// Lines said in the pass of a login go out after its replay, never in it
// and never twice; with gathered lists the replay waits for its list.
TEST(HistoryReplayTest, LineSaidBeforeTheGatheredListFollowsTheReplay) {
  HistoryOptions options;
  options.replay = 5;
  Room room(options);
  int posts = 0;
  room.server.SetListPost([&] { ++posts; });
  room.Said(2);
  room.server.SendPendingList();
  FakeConnection& talker = room.port.Accept("192.168.0.9");
  room.Read(talker, LoginMessage("old"));
  room.server.SendPendingList();

  FakeConnection& sea = room.Join(Hello{});
  EXPECT_TRUE(sea.sent.empty()) << "the replay waits for the list";
  room.time = kChristmas + 3;
  room.Read(talker, SayMessage("old", "now"));
  const std::string list = room.List({"old  \xA8\xD3\xA6\xDB:192.168.0.9", kSeaRow});
  EXPECT_EQ(AllSent(sea),
            Bytes(list + room.Replayed(1, 2) + ReplayEndMessage({room.history.Room(), 2, 0}) +
                  StampedLineMessage({LineText("old", "now"), 3, kChristmas + 3})));
}

// A hello after the login (a client that sends it late) still gets the
// replay, once.
TEST(HistoryReplayTest, HelloAfterTheLoginIsAnsweredOnce) {
  HistoryOptions options;
  options.replay = 1;
  Room room(options);
  room.Said(2);
  FakeConnection& sea = room.port.Accept("192.168.0.7");
  room.Read(sea, LoginMessage("sea"));
  sea.sent.clear();
  room.Read(sea, HelloMessage(kWholeListsHello) + HelloMessage(kWholeListsHello));
  EXPECT_EQ(AllSent(sea),
            Bytes(room.Replayed(2, 2) + ReplayEndMessage({room.history.Room(), 2, 0})));
}

TEST(HistoryReplayTest, ClearedHistoryTellsAComebackItsLinesAreGone) {
  HistoryOptions options;
  options.replay = 5;
  Room room(options);
  room.Said(4);
  room.server.ClearHistory();
  FakeConnection& first = room.Join(Hello{});
  EXPECT_EQ(AllSent(first),
            Bytes(room.List({kSeaRow}) + ReplayEndMessage({room.history.Room(), 4, 0})));
  FakeConnection& back = room.Join(Hello{room.history.Room(), 1}, "sun");
  EXPECT_EQ(back.sent.back(), Bytes(ReplayEndMessage({room.history.Room(), 4, 3})));
}

// A store that went on after a crash skips the ids the crashed run may have
// handed out (here 6..1005). A member back from before the gap is told those
// ids as gone, one back from after it only what came since: by the ids, the
// lines replayed and the gone count always add up to what it missed.
TEST(HistoryReplayTest, IdsSkippedAfterACrashCountAsGone) {
  struct Case {
    const char* name;
    std::uint64_t has;
    std::vector<std::uint64_t> replayed;
    std::uint64_t gone;
  };
  for (const Case& c :
       {Case{"before_the_gap", 3, {4, 5, 1006}, 1000}, Case{"inside_the_gap", 900, {1006}, 105},
        Case{"at_the_gap_end", 1005, {1006}, 0}}) {
    Room room;
    std::vector<StampedLine> kept;
    for (std::uint64_t id = 1; id <= 5; ++id) kept.push_back({"old", id, kChristmas});
    room.history.Resume(1005, kept);
    room.Said(1);
    FakeConnection& sea = room.Join(Hello{room.history.Room(), c.has});
    std::string expected = room.List({kSeaRow});
    for (const std::uint64_t id : c.replayed) {
      expected += ReplayedLineMessage(
          id == 1006 ? StampedLine{LineText("sky", "line 1"), id, kChristmas + 1}
                     : StampedLine{"old", id, kChristmas});
    }
    expected += ReplayEndMessage({room.history.Room(), 1006, c.gone});
    EXPECT_EQ(AllSent(sea), Bytes(expected)) << c.name;
  }
}

// A stored line that holds framing bytes (a damaged store) cannot cut the
// messages it is replayed in.
TEST(HistoryReplayTest, FramingBytesInAStoredLineAreReplacedOnTheWire) {
  Room room;
  room.history.Append(kChristmas,
                      "a\rb\x1B"
                      "c");
  FakeConnection& sea = room.Join(Hello{});
  EXPECT_EQ(AllSent(sea),
            Bytes(room.List({kSeaRow}) + ReplayedLineMessage({"a?b?c", 1, kChristmas}) +
                  ReplayEndMessage({room.history.Room(), 1, 0})));
}

// A comeback after more than a replay may hold: the newest lines that fit,
// the rest counted as gone, so the replay alone never overfills its queue.
TEST(HistoryReplayTest, AComebackReplayStopsAtItsBoundAndCountsTheRestGone) {
  HistoryOptions options;
  options.keep = 100;
  Room room(options);
  const std::string big(kReplayByteLimit / 4, 'x');
  ServerLimits limits;
  limits.max_message = 2 * big.size();
  // Lines this long would wait on the flood bound in bytes; it is not what
  // this test is about.
  limits.flood_bytes = 0;
  limits.flood_bytes_per_address = 0;
  room.server.SetLimits(limits);
  FakeConnection& sky = room.port.Accept("192.168.0.5");
  room.Read(sky, LoginMessage("sky"));
  for (int i = 0; i < 6; ++i) room.Read(sky, SayMessage("sky", big));
  FakeConnection& sea = room.Join(Hello{room.history.Room(), 0});

  std::string replay;
  for (std::uint64_t id = 4; id <= 6; ++id) {
    replay += ReplayedLineMessage({LineText("sky", big), id, kChristmas});
  }
  ASSERT_LE(replay.size(), kReplayByteLimit);
  EXPECT_TRUE(AllSent(sea).data.ends_with(replay + ReplayEndMessage({room.history.Room(), 6, 3})));
}

TEST(MemoryHistoryTest, KeepsItsBoundsAndIdsGoOnAfterAClear) {
  MemoryHistory history(3);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(history.Append(100 * i, "l" + std::to_string(i)), i);
  EXPECT_EQ(history.Last(10),
            (std::vector<StampedLine>{{"l3", 3, 300}, {"l4", 4, 400}, {"l5", 5, 500}}));
  EXPECT_EQ(history.After(3), (std::vector<StampedLine>{{"l4", 4, 400}, {"l5", 5, 500}}));
  EXPECT_EQ(history.FirstId(), 3u);

  history.Trim(3, 401);  // by age: lines before 401 go
  EXPECT_EQ(history.Last(10), (std::vector<StampedLine>{{"l5", 5, 500}}));
  history.Clear();
  EXPECT_EQ(history.FirstId(), 6u);
  EXPECT_EQ(history.Append(600, "l6"), 6u);

  MemoryHistory none(0);
  EXPECT_EQ(none.Append(1, "x"), 1u);
  EXPECT_EQ(none.Last(10), std::vector<StampedLine>{});
  EXPECT_EQ(none.FirstId(), 2u);
  EXPECT_NE(MemoryHistory(1).Room(), none.Room());
}

}  // namespace
}  // namespace chat::test
