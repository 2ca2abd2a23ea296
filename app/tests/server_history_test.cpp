// SPDX-License-Identifier: MIT
// chatroom-server's history on a real file in a temporary folder, spoken to
// in raw bytes over loopback: as a client of ours sees it (hello, replay, its
// end) and as a legacy peer does.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/extension.h"
#include "protocol/messages.h"
#include "server/history.h"
#include "testsupport/bytes.h"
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

TEST_F(ServerHistoryTest, LateJoinerOfOursGetsTheLastLinesThenTheEnd) {
  const int port = Start({"--replay", "3"});
  const std::int64_t before = Said(port, 1, 5);
  Peer sea(port);
  sea.Send(chat::HelloMessage({}) + chat::LoginMessage("sea"));
  EXPECT_EQ(sea.NextMessage().code, chat::kOnlineList);
  ExpectReplay(sea, 3, 5, before, ReplayEnd{"", 5, 0});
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

// Without --history-file, the lines go to the user's state folder.
TEST_F(ServerHistoryTest, TheDefaultFileIsInTheStateFolder) {
  server_ = std::make_unique<chat::test::ServerProcess>(CHAT_SERVER_BIN);
  const int port = server_->StartListening({"--quiet"});
  ASSERT_GT(port, 0) << server_->Error();
  const std::string file = server_->StateFolder() + "/chatroom/history.sqlite3";
  Said(port, 1, 1);
  Stop();
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
  // The mask leaves the permission bits: read and write for the owner, nothing for others.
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
    // Joins wrapped descriptions to their option: a line break followed by four or more spaces
    // becomes one space. Rows indented by two spaces keep their break. Each pass removes a
    // newline, so the loop ends.
    help.replace(at, help.find_first_not_of(' ', at + 1) - at, " ");
  }
  // The expected numbers come from the options struct itself, so a changed default must show up in
  // the help text too.
  const chat::HistoryOptions defaults;
  for (const auto& [option, shown] : std::vector<std::pair<std::string, std::string>>{
           {"--history N", "default " + std::to_string(defaults.keep)},
           {"--history-days D", "default " + std::to_string(defaults.days)},
           {"--history-file PATH", "$XDG_STATE_HOME/chatroom/history.sqlite3"},
           {"--replay N", "default " + std::to_string(defaults.replay)},
           {"--replay-to-all", "time in front"}}) {
    // The space after the option also matches where its description began on the next line,
    // because the loop above turned that break into a space.
    const std::size_t at = help.find("  " + option + " ");
    ASSERT_NE(at, std::string::npos) << option;
    const std::string row = help.substr(at, help.find('\n', at) - at);
    EXPECT_NE(row.find(shown), std::string::npos) << row;
  }
}

}  // namespace
