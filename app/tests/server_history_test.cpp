// SPDX-License-Identifier: MIT
// chatroom-server's history on a real file in a temporary folder, spoken to
// in raw bytes over loopback: as a client of ours sees it (hello, replay, its
// end) and as a legacy peer does.

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/extension.h"
#include "protocol/messages.h"
#include "server/history.h"
#include "testsupport/bytes.h"
#include "testsupport/held_database.h"
#include "testsupport/loopback_peer.h"
#include "testsupport/server_process.h"

namespace {

namespace fs = std::filesystem;
using chat::Hello;
using chat::ReplayEnd;
using chat::StampedLine;
using chat::test::Bytes;

// Upper bound on each wait for a message or a close, taken from the server wrapper so that both
// sides of a test use the same limit.
constexpr auto kTimeout = chat::test::ServerProcess::kTimeout;

std::int64_t Now() {
  using namespace std::chrono;
  // The cast drops the fraction of a second, so a line said within the same second as a Now() call
  // compares equal to it; that is why ExpectReplay checks with >= and <=.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

class Peer : public chat::test::LoopbackPeer {
 public:
  explicit Peer(int port) : LoopbackPeer(port) {
    // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(connected()) << std::strerror(connect_error());
  }
  // A failed ASSERT here returns from Send alone; the calling test runs on with the failure
  // recorded.
  void Send(std::string_view bytes) { ASSERT_TRUE(LoopbackPeer::Send(bytes)); }
  Bytes Next() { return Bytes(LoopbackPeer::Next(kTimeout)); }
  // The next message taken apart; the code 0 when none came.
  chat::Message NextMessage() {
    const std::string bytes = LoopbackPeer::Next(kTimeout);
    if (bytes.empty()) return {};
    // The last byte is the terminator (\x1B in the raw messages below) and is cut off before
    // parsing. Bytes that cannot be parsed give the same default Message as silence does.
    return chat::ParseMessage(bytes.substr(0, bytes.size() - 1)).value_or(chat::Message{});
  }
};

// The text the room shows once sky has said "line i"; Said() sends only the "line i" part and
// expects this back.
std::string Line(int i) { return "sky" + std::string(chat::kSays) + "line " + std::to_string(i); }

class ServerHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char folder[] = "/tmp/chat-server-history-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    // Only the path is set here. No file exists until a server makes it or a test writes one
    // first.
    file_ = folder_ + "/history.sqlite3";
  }
  void TearDown() override {
    // The server object goes before its folder does, which also covers a test that ended early
    // without calling Stop().
    server_.reset();
    fs::remove_all(folder_);
  }

  // Starts the server on `file_` with `extra` options; returns its port.
  int Start(std::vector<std::string> extra = {}) {
    server_ = std::make_unique<chat::test::ServerProcess>(CHAT_SERVER_BIN);
    // The fixed options go in front: {"--replay", "3"} becomes --quiet --history-file <file_>
    // --replay 3.
    extra.insert(extra.begin(), {"--quiet", "--history-file", file_});
    const int port = server_->StartListening(extra);
    EXPECT_GT(port, 0) << server_->Error();
    return port;
  }
  void Stop() {
    server_->Signal(SIGTERM);
    // Stop() demands a normal exit with status 0 after SIGTERM, and stderr is collected only once
    // the process has ended, so stderr_ holds everything it wrote.
    EXPECT_EQ(server_->Wait(), 0) << server_->Error();
    stderr_ = server_->Stderr();
  }

  // sky logs in, says lines `first`..`last` (read back, so they are in the
  // room) and leaves; returns the time before the first.
  std::int64_t Said(int port, int first, int last) {
    const std::int64_t before = Now();
    Peer sky(port);
    sky.Send(chat::LoginMessage("sky"));
    EXPECT_EQ(sky.NextMessage().code, chat::kOnlineList);
    for (int i = first; i <= last; ++i) {
      sky.Send(chat::SayMessage("sky", "line " + std::to_string(i)));
      // Waiting for each line to come back before sending the next fixes their order, which lets
      // ExpectReplay take i as the id of line i. That holds only if the numbering starts at 1 with
      // an empty history.
      EXPECT_EQ(sky.NextMessage().Field(1), Line(i));
    }
    sky.Send(chat::LeaveMessage());
    // Returning only after the close keeps sky out of what the next peer sees; the legacy test
    // expects an online list with nobody but "old" in it.
    EXPECT_TRUE(sky.ClosedByServer(kTimeout));
    return before;
  }

  // Reads the replayed lines `first`..`last` byte for byte (their time said
  // between `before` and now) and the end that follows them.
  void ExpectReplay(Peer& peer, int first, int last, std::int64_t before, ReplayEnd end) {
    for (int i = first; i <= last; ++i) {
      const Bytes got = peer.Next();
      const std::optional<chat::Message> message =
          chat::ParseMessage(std::string_view(got.data).substr(0, got.data.size() - 1));
      ASSERT_TRUE(message) << ::testing::PrintToString(got);
      const std::optional<StampedLine> line = chat::ParseStampedLine(*message);
      ASSERT_TRUE(line) << ::testing::PrintToString(got);
      EXPECT_GE(line->time, before);
      EXPECT_LE(line->time, Now());
      // The time cannot be known beforehand, so it is taken from the message itself, checked
      // against its bounds, and used to rebuild the message. Comparing the bytes then covers the
      // id, the text and the framing.
      EXPECT_EQ(
          got,
          Bytes(chat::ReplayedLineMessage({Line(i), static_cast<std::uint64_t>(i), line->time})));
    }
    const chat::Message tail = peer.NextMessage();
    ASSERT_EQ(tail.code, chat::kReplayEnd) << ::testing::PrintToString(tail.fields);
    // The server chooses the room's name, so the received one is copied into the expectation; the
    // comparison really checks the other fields.
    end.room = std::string(tail.Field(1));
    EXPECT_EQ(chat::ParseReplayEnd(tail), end);
  }

  std::unique_ptr<chat::test::ServerProcess> server_;
  std::string folder_;
  std::string file_;
  std::string stderr_;
};

// --replay bounds what a first join is shown, not what the room keeps: a
// member back with an old id still gets every line after it.
TEST_F(ServerHistoryTest, LateJoinerOfOursGetsTheLastLinesThenTheEnd) {
  const int port = Start({"--replay", "3"});
  const std::int64_t before = Said(port, 1, 5);
  std::string room;
  {
    Peer sea(port);
    sea.Send(chat::HelloMessage({}) + chat::LoginMessage("sea"));
    EXPECT_EQ(sea.NextMessage().code, chat::kOnlineList);
    ExpectReplay(sea, 3, 5, before, ReplayEnd{"", 5, 0});
  }
  {
    Peer sky(port);
    sky.Send(chat::HelloMessage({}) + chat::LoginMessage("sky"));
    sky.NextMessage();
    for (int i = 3; i <= 5; ++i) sky.NextMessage();
    room = std::string(sky.NextMessage().Field(1));
  }
  Peer back(port);
  back.Send(chat::HelloMessage({room, 1}) + chat::LoginMessage("back"));
  EXPECT_EQ(back.NextMessage().code, chat::kOnlineList);
  ExpectReplay(back, 2, 5, before, ReplayEnd{"", 5, 0});
}

TEST_F(ServerHistoryTest, ARestartOnTheSameFileServesItsHistory) {
  int port = Start();
  const std::int64_t before = Said(port, 1, 5);
  std::string room;
  {
    Peer sea(port);
    sea.Send(chat::HelloMessage({}) + chat::LoginMessage("sea"));
    sea.NextMessage();
    // Skips the five replayed lines, so that the next message is the end, whose first field names
    // the room.
    for (int i = 1; i <= 5; ++i) sea.NextMessage();
    room = std::string(sea.NextMessage().Field(1));
  }
  Stop();

  port = Start();
  Peer sea(port);
  // This hello names the room learned before the restart and 2 as the last id seen, so the replay
  // has to start at 3. It also shows that the room's name outlives the process.
  sea.Send(chat::HelloMessage({room, 2}) + chat::LoginMessage("sea"));
  EXPECT_EQ(sea.NextMessage().code, chat::kOnlineList);
  ExpectReplay(sea, 3, 5, before, ReplayEnd{"", 5, 0});
  Said(port, 6, 6);
  // sky's login and leave come as changes in their round, which may be
  // before or after the line; the line is the next one it gets.
  std::optional<StampedLine> next;
  // Three messages at most can matter: sky's login, the line and sky's leave.
  for (int i = 0; i < 3 && !next; ++i) {
    const chat::Message message = sea.NextMessage();
    if (message.code == chat::kChatLine) {
      next = chat::ParseStampedLine(message);
    } else {
      EXPECT_TRUE(message.code == chat::kMemberJoined || message.code == chat::kMemberLeft)
          << message.code;
    }
  }
  ASSERT_TRUE(next);
  // Id 6 and not 1: the numbering goes on from what the file holds.
  EXPECT_EQ(next->id, 6u);
}

// The lines in `file` with an id above `id`, as another program reads it
// while the server runs; -1 when it cannot be read.
int RowsAbove(const std::string& file, std::uint64_t id) {
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM line WHERE id > ?1", -1, &count, nullptr);
    sqlite3_bind_int64(count, 1, static_cast<std::int64_t>(id));
    if (sqlite3_step(count) == SQLITE_ROW) rows = sqlite3_column_int(count, 0);
    sqlite3_finalize(count);
  }
  sqlite3_close(db);
  return rows;
}

// Another program's write transaction on the file delays the writing only:
// the lines said meanwhile are relayed at the pace they are said, and they
// are all in the file once the lock goes; the log says both, once each.
TEST_F(ServerHistoryTest, ALockOnTheFileNeverHoldsUpARelay) {
  const int port = Start({"--flood-limit", "0"});
  Said(port, 1, 1);
  chat::test::HeldDatabase holder(file_);
  ASSERT_TRUE(holder.held()) << "the sqlite3 tool could not hold the file";

  // 60 lines at 20 a second; a relay held up by the file waits seconds.
  constexpr int kLines = 60;
  constexpr auto kPace = std::chrono::milliseconds(50);
  Peer sky(port);
  sky.Send(chat::LoginMessage("sky"));
  EXPECT_EQ(sky.NextMessage().code, chat::kOnlineList);
  std::chrono::steady_clock::duration worst{};
  auto previous = std::chrono::steady_clock::now();
  auto next_say = previous;
  for (int i = 2; i < 2 + kLines; ++i) {
    std::this_thread::sleep_until(next_say);
    next_say += kPace;
    sky.Send(chat::SayMessage("sky", "line " + std::to_string(i)));
    ASSERT_EQ(sky.NextMessage().Field(1), Line(i));
    const auto now = std::chrono::steady_clock::now();
    worst = std::max(worst, now - previous);
    previous = now;
  }
  std::printf(
      "worst gap between two relayed lines under a lock: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
  // Four times the pace: a machine under load stays well inside it, a relay
  // that waits for the file's lock does not.
  EXPECT_LT(worst, 4 * kPace);

  holder.Release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (RowsAbove(file_, 1) != kLines && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(RowsAbove(file_, 1), kLines);
  sky.Send(chat::LeaveMessage());
  Stop();
  EXPECT_NE(stderr_.find("cannot be written (database is locked)"), std::string::npos) << stderr_;
  EXPECT_NE(stderr_.find("is written again"), std::string::npos) << stderr_;
  EXPECT_EQ(std::count(stderr_.begin(), stderr_.end(), '\n'), 2) << stderr_;
}

// kill -9 in the middle of a flood loses the lines not yet written; the
// restarted room keeps its token, and a member back with the last id it got
// is replayed every line after it that the file holds and told exactly how
// many ids after it it cannot have; no id it holds is handed out again.
TEST_F(ServerHistoryTest, AfterKillNineAMemberBackIsToldExactlyWhatItCannotHave) {
  int port = Start({"--flood-limit", "0", "--flood-bytes", "0", "--flood-bytes-per-address", "0"});
  Peer sea(port);
  sea.Send(chat::HelloMessage({}) + chat::LoginMessage("sea"));
  EXPECT_EQ(sea.NextMessage().code, chat::kOnlineList);
  const chat::Message first_end = sea.NextMessage();
  ASSERT_EQ(first_end.code, chat::kReplayEnd);
  const std::string room(first_end.Field(1));
  Peer sky(port);
  sky.Send(chat::LoginMessage("sky"));

  // About 2000 lines a second, 20 to a write, for a second; then the kill.
  int said = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto at = start; at < start + std::chrono::seconds(1); at += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_until(at);
    std::string batch;
    for (int i = 0; i < 20; ++i) batch += chat::SayMessage("sky", "line " + std::to_string(++said));
    sky.Send(batch);
  }
  server_->Signal(SIGKILL);
  EXPECT_EQ(server_->Wait(), -1);
  std::uint64_t held = 0;  // the last id sea got
  for (chat::Message message = sea.NextMessage(); message.code != 0; message = sea.NextMessage()) {
    if (const auto line = chat::ParseStampedLine(message)) held = std::max(held, line->id);
  }
  ASSERT_GT(held, 0u);
  const int on_file = RowsAbove(file_, held);
  std::printf("said %d, sea got up to id %llu, the file holds %d after it\n", said,
              static_cast<unsigned long long>(held), on_file);

  port = Start();
  // A member back with the last id it got, and one that left at half way.
  for (const std::uint64_t since : {held, held / 2}) {
    const int on_file = RowsAbove(file_, since);
    Peer back(port);
    back.Send(chat::HelloMessage({room, since}) + chat::LoginMessage("back"));
    EXPECT_EQ(back.NextMessage().code, chat::kOnlineList);
    std::vector<std::uint64_t> replayed;
    chat::Message message = back.NextMessage();
    for (; message.code == chat::kReplayedLine; message = back.NextMessage()) {
      const auto line = chat::ParseStampedLine(message);
      ASSERT_TRUE(line);
      EXPECT_GT(line->id, since);
      replayed.push_back(line->id);
    }
    ASSERT_EQ(message.code, chat::kReplayEnd) << ::testing::PrintToString(message.fields);
    const std::optional<ReplayEnd> end = chat::ParseReplayEnd(message);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->room, room) << "the room lost its token";
    EXPECT_EQ(static_cast<int>(replayed.size()), on_file) << since;
    EXPECT_EQ(replayed.size() + end->gone, end->last_id - since) << since;
    EXPECT_GE(end->last_id, held);
  }
  Peer back(port);
  back.Send(chat::HelloMessage({}) + chat::LoginMessage("back"));
  chat::Message message = back.NextMessage();
  while (message.code != 0 && message.code != chat::kReplayEnd) message = back.NextMessage();
  const std::optional<ReplayEnd> end = chat::ParseReplayEnd(message);
  ASSERT_TRUE(end);
  Said(port, 1, 1);
  const chat::Message live = back.NextMessage();
  std::optional<StampedLine> next = chat::ParseStampedLine(live);
  for (int i = 0; i < 3 && !next; ++i) next = chat::ParseStampedLine(back.NextMessage());
  ASSERT_TRUE(next);
  EXPECT_GT(next->id, held) << "an id handed out again";
  EXPECT_GT(next->id, end->last_id);
}

// A peer that never says hello sees the bytes it always did, unless the
// operator asks for the last lines to go to everybody.
TEST_F(ServerHistoryTest, LegacyPeerGetsTimedLinesOnlyWithReplayToAll) {
  for (const bool to_all : {false, true}) {
    const int port = Start(to_all ? std::vector<std::string>{"--replay", "2", "--replay-to-all"}
                                  : std::vector<std::string>{"--replay", "2"});
    const std::int64_t before = Said(port, 1, 3);
    const std::int64_t after = Now();
    Peer old(port);
    old.Send(chat::LoginMessage("old"));
    EXPECT_EQ(old.Next(), Bytes("6001\r\"old  \xA8\xD3\xA6\xDB:127.0.0.1\"\r\x1B"));
    if (to_all) {
      for (int i = 2; i <= 3; ++i) {
        const Bytes got = old.Next();
        // The minute may turn while the lines are said.
        EXPECT_TRUE(got == Bytes(chat::ChatLineMessage(chat::TimePrefix(before) + Line(i))) ||
                    got == Bytes(chat::ChatLineMessage(chat::TimePrefix(after) + Line(i))))
            << ::testing::PrintToString(got);
      }
    }
    // The answer to "hi" must be the very next message. This shows that no replayed line came when
    // to_all is false, and that no replay end follows the lines when it is true.
    old.Send(chat::SayMessage("old", "hi"));
    EXPECT_EQ(old.Next(), Bytes("6002\rold\xBB\xA1: hi\r\x1B")) << to_all;
    Stop();
    // The second round needs an empty history again, or its lines would not be the first three.
    fs::remove(file_);
  }
}

// The messages `peer` gets up to and with the first of `code`; the last one
// has code 0 when none came in time.
std::vector<chat::Message> Until(Peer& peer, std::int32_t code) {
  std::vector<chat::Message> got;
  do {
    got.push_back(peer.NextMessage());
  } while (got.back().code != code && got.back().code != 0);
  return got;
}

// A private message between two clients of ours goes through the real
// server to its one recipient; the legacy peer in the same room gets no
// byte of it, and neither the history file nor a later replay holds it.
TEST_F(ServerHistoryTest, PrivateMessagesReachOneMemberAndAreNeverKept) {
  const int port = Start();
  const std::string secret = "meet at 3, room 7Q";
  const std::string hello = chat::HelloMessage({"", std::nullopt, chat::kPrivateVersion});
  Peer old(port);
  old.Send(chat::LoginMessage("old"));
  EXPECT_EQ(old.NextMessage().code, chat::kOnlineList);
  Peer sea(port);
  sea.Send(hello + chat::LoginMessage("sea"));
  const chat::Message offer = Until(sea, chat::kPrivateReceivers).back();
  const auto sea_ids = chat::ParsePrivateReceivers(offer);
  ASSERT_TRUE(sea_ids && sea_ids->size() == 1) << ::testing::PrintToString(offer.fields);
  Peer sky(port);
  sky.Send(hello + chat::LoginMessage("sky"));
  std::optional<std::vector<std::uint64_t>> rows;  // old, sea, sky
  std::optional<std::vector<std::uint64_t>> both;
  // The offer goes at the login, the list when its pass is over: either first.
  for (int i = 0; i < 4 && !(rows && both); ++i) {
    const chat::Message got = sky.NextMessage();
    if (got.code == chat::kOnlineList) rows = chat::ParseListIds(got);
    if (got.code == chat::kPrivateReceivers) both = chat::ParsePrivateReceivers(got);
  }
  ASSERT_TRUE(rows && rows->size() == 3);
  ASSERT_TRUE(both && both->size() == 2);

  // sky writes another name after the text: the recipient is shown sky's.
  sky.Send("1104\r" + std::to_string(sea_ids->front()) + "\r" + secret + "\rold\r\x1B");
  const chat::Message delivered = Until(sea, chat::kPrivateDelivered).back();
  const auto message = chat::ParsePrivateDelivered(delivered);
  ASSERT_TRUE(message) << ::testing::PrintToString(delivered.fields);
  EXPECT_EQ(message->from, "sky");
  EXPECT_EQ(message->text, secret);
  const auto answer = chat::ParsePrivateAnswer(Until(sky, chat::kPrivateAnswer).back());
  EXPECT_EQ(answer, (chat::PrivateAnswer{sea_ids->front(), chat::PrivateOutcome::kDelivered}));
  // To the legacy peer: it cannot receive, and sees nothing but lists.
  sky.Send(chat::PrivateSendMessage({rows->front(), secret}));
  EXPECT_EQ(chat::ParsePrivateAnswer(Until(sky, chat::kPrivateAnswer).back()),
            (chat::PrivateAnswer{rows->front(), chat::PrivateOutcome::kCannotReceive}));
  old.Send(chat::SayMessage("old", "hi"));
  for (const chat::Message& got : Until(old, chat::kChatLine)) {
    EXPECT_TRUE(got.code == chat::kOnlineList || got.code == chat::kChatLine) << got.code;
    for (const std::string& field : got.fields) EXPECT_EQ(field.find(secret), std::string::npos);
  }

  Peer late(port);
  late.Send(chat::HelloMessage({}) + chat::LoginMessage("late"));
  for (const chat::Message& got : Until(late, chat::kReplayEnd)) {
    EXPECT_NE(got.code, 0);
    for (const std::string& field : got.fields) EXPECT_EQ(field.find(secret), std::string::npos);
  }
  Stop();
  for (const auto& entry : fs::directory_iterator(folder_)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
  }
  EXPECT_EQ(stderr_.find(secret), std::string::npos);
}

TEST_F(ServerHistoryTest, ADamagedFileIsToldKeptAsideAndTheRoomRuns) {
  const std::string garbage(4096, '\x5A');
  // The temporary stream is flushed and closed at the end of this statement, before the server
  // opens the file.
  std::ofstream(file_) << garbage;
  const int port = Start();
  Said(port, 1, 2);
  Stop();

  EXPECT_NE(stderr_.find("history file " + file_ + " cannot be used"), std::string::npos)
      << stderr_;
  // One newline means the whole complaint is a single line, which must also name the file set
  // aside.
  EXPECT_EQ(std::count(stderr_.begin(), stderr_.end(), '\n'), 1) << stderr_;
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("history.sqlite3.bad-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(stderr_.find(aside[0]), std::string::npos) << stderr_;
  std::ifstream kept(aside[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), garbage);
  struct stat info {};
  EXPECT_EQ(::stat(file_.c_str(), &info), 0) << "a fresh file in its place";
}

TEST_F(ServerHistoryTest, HistoryZeroWritesNoFileAnywhere) {
  server_ = std::make_unique<chat::test::ServerProcess>(CHAT_SERVER_BIN);
  // Start() is not used because it would pass --history-file.
  const int port = server_->StartListening({"--quiet", "--history", "0"});
  ASSERT_GT(port, 0) << server_->Error();
  const std::string state = server_->StateFolder();
  Said(port, 1, 3);
  Peer sea(port);
  sea.Send(chat::HelloMessage({}) + chat::LoginMessage("sea"));
  EXPECT_EQ(sea.NextMessage().code, chat::kOnlineList);
  // The range 1 to 0 is empty, so the end comes at once. Its id is still 3: lines are numbered
  // even when none are kept.
  ExpectReplay(sea, 1, 0, 0, ReplayEnd{"", 3, 0});
  Stop();
  EXPECT_TRUE(fs::is_empty(state)) << "something was written in " << state;
  EXPECT_EQ(stderr_, "");
}

// Without --history-file, the lines go to the user's state folder, one file
// per port.
TEST_F(ServerHistoryTest, TheDefaultFileIsInTheStateFolder) {
  server_ = std::make_unique<chat::test::ServerProcess>(CHAT_SERVER_BIN);
  const int port = server_->StartListening({"--quiet"});
  ASSERT_GT(port, 0) << server_->Error();
  const std::string file =
      server_->StateFolder() + "/chatroom/history-" + std::to_string(port) + ".sqlite3";
  Said(port, 1, 1);
  Stop();
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The history's options: bad values end the server with its usage, and
// --help shows each with its default.
struct BadHistoryArguments {
  const char* name;
  std::vector<std::string> args;
  // gtest prints this name in its messages instead of a dump of the struct's bytes.
  friend void PrintTo(const BadHistoryArguments& c, std::ostream* os) { *os << c.name; }
};

class HistoryArgumentsTest : public ::testing::TestWithParam<BadHistoryArguments> {};

TEST_P(HistoryArgumentsTest, ExitTwoWithWhatIsWrong) {
  chat::test::ServerProcess server(CHAT_SERVER_BIN);
  ASSERT_TRUE(server.Start(GetParam().args)) << server.Error();
  EXPECT_EQ(server.Wait(), 2) << server.Error();
  const std::string error = server.Stderr();
  // args[0] has to be the option at fault, since the error is looked up as, for example,
  // "--history wants".
  EXPECT_NE(error.find(GetParam().args[0] + " wants"), std::string::npos) << error;
  EXPECT_EQ(server.Stdout(), "");
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores. "1k" starts with a valid number, so a parser that stops at the first non-digit
// would let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryArgumentsTest,
    ::testing::Values(BadHistoryArguments{"history_negative", {"--history", "-1"}},
                      BadHistoryArguments{"history_not_a_number", {"--history", "1k"}},
                      BadHistoryArguments{"days_zero", {"--history-days", "0"}},
                      BadHistoryArguments{"days_past_a_century", {"--history-days", "36501"}},
                      BadHistoryArguments{"file_empty", {"--history-file", ""}},
                      BadHistoryArguments{"replay_not_a_number", {"--replay", "all"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HistoryHelpTest, EachOptionIsShownWithItsDefault) {
  chat::test::ServerProcess server(CHAT_SERVER_BIN);
  ASSERT_TRUE(server.Start({"--help"})) << server.Error();
  EXPECT_EQ(server.Wait(), 0) << server.Error();
  std::string help = server.Stdout();
  for (std::size_t at; (at = help.find("\n    ")) != std::string::npos;) {
    help.replace(at, help.find_first_not_of(' ', at + 1) - at, " ");
  }
  const chat::HistoryOptions defaults;
  for (const auto& [option, shown] : std::vector<std::pair<std::string, std::string>>{
           {"--history N", "default " + std::to_string(defaults.keep)},
           {"--history-days D", "default " + std::to_string(defaults.days)},
           {"--history-file PATH", "one file per port, history-PORT.sqlite3"},
           {"--replay N", "default " + std::to_string(defaults.replay)},
           {"--replay-to-all", "time in front"}}) {
    const std::size_t at = help.find("  " + option + " ");
    ASSERT_NE(at, std::string::npos) << option;
    const std::string row = help.substr(at, help.find('\n', at) - at);
    EXPECT_NE(row.find(shown), std::string::npos) << row;
  }
}

}  // namespace
