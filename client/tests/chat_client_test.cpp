// SPDX-License-Identifier: MIT
#include "client/chat_client.h"

#include <deque>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/tests/client_fakes.h"
#include "protocol/errors.h"
#include "protocol/extension.h"
#include "protocol/messages.h"

namespace chat {
namespace {

using test::FakeNotices;
using test::FakeView;
using test::ToHex;

// A client connection in memory.
class FakeConnection : public ClientConnection {
 public:
  bool Connected() const override { return connected; }
  // Records every call, connected or not: the client is to send only when connected.
  void SendText(std::string_view bytes) override { sent.emplace_back(bytes); }
  // ClientConnection demands this method, but the handlers under test do not call it.
  Handle SocketHandle() const override { return 7; }

  // Connected from the start, so a test can read or say without a connect event first.
  bool connected = true;
  // One entry per SendText call, so the tests check where messages are divided and their order as
  // well as their bytes.
  std::vector<std::string> sent;
};

// Joins a real ChatClient to fakes that record what it sends and shows. GoogleTest builds a new
// fixture for each test, so nothing carries over between tests.
class ChatClientTest : public ::testing::Test {
 protected:
  // Pushes the bytes of one read, as the connection does.
  void Read(std::string_view bytes) { client.ClientSocket1Read(bytes); }

  FakeConnection connection;
  FakeView view;
  FakeNotices notices;
  // Declared last because it holds references to the three fakes: members are destroyed in reverse
  // order, so they outlive it.
  ChatClient client{connection, view, notices};
};

// --- login ---

struct LoginCase {
  // Becomes the end of the generated test name, so it must be unique in its suite and hold only
  // letters, digits and underscores.
  const char* name;
  std::string nickname;
  std::string expected_hex;
  // Makes GoogleTest name the case in its output instead of dumping the struct's bytes.
  friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class LoginTest : public ChatClientTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginTest, ConnectClosesTheDialogAndSendsTheNickname) {
  view.nickname = GetParam().nickname;
  client.ClientSocket1Connect();
  // Comparing the whole vector also shows that no hello went out, as announcing is off by default.
  EXPECT_EQ(ToHex(connection.sent), std::vector<std::string>{GetParam().expected_hex});
  EXPECT_EQ(view.dialog_closed, 1);
}

// The first case is 1001, CR, sky, CR, ESC. With an empty name the field stays, so two CRs stand
// side by side.
INSTANTIATE_TEST_SUITE_P(Nicknames, LoginTest,
                         ::testing::Values(LoginCase{"sky", "sky", "31 30 30 31 0D 73 6B 79 0D 1B"},
                                           LoginCase{"empty", "", "31 30 30 31 0D 0D 1B"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatClientTest, ConnectReadsTheNicknameAfresh) {
  view.nickname = "sky";
  client.ClientSocket1Connect();
  view.nickname = "sea";
  client.ClientSocket1Connect();
  // sent is not cleared between the connects, so both logins are expected in order.
  EXPECT_EQ(ToHex(connection.sent), (std::vector<std::string>{"31 30 30 31 0D 73 6B 79 0D 1B",
                                                              "31 30 30 31 0D 73 65 61 0D 1B"}));
}

// --- SAY ---

struct SayCase {
  const char* name;
  // Chooses the name field: the fixed host name when true, the text of NAME when false.
  bool server_active;
  std::string talk;
  std::string expected_hex;
  friend void PrintTo(const SayCase& c, std::ostream* os) { *os << c.name; }
};

class SayTest : public ChatClientTest, public ::testing::WithParamInterface<SayCase> {};

TEST_P(SayTest, SendsTheNameFieldAndTalkThenClearsTalk) {
  // Set in the host case too, so a host that wrongly used the nickname would show up in the bytes.
  view.nickname = "sky";
  view.server_active = GetParam().server_active;
  view.talk = GetParam().talk;
  client.Button1Click();
  EXPECT_EQ(ToHex(connection.sent), std::vector<std::string>{GetParam().expected_hex});
  EXPECT_EQ(view.talk, "");
}

// Expected bytes are written out rather than built with SayMessage, which pins the wire format
// itself. Empty talk still makes a message, with an empty second field.
INSTANTIATE_TEST_SUITE_P(
    Roles, SayTest,
    ::testing::Values(SayCase{"host_uses_fixed_name", true, "hi",
                              "31 30 30 32 0D 5B AF B8 AA F8 5D 3A 0D 68 69 0D 1B"},
                      SayCase{"client_uses_nickname", false, "hi",
                              "31 30 30 32 0D 73 6B 79 0D 68 69 0D 1B"},
                      SayCase{"empty_text_sent_too", false, "", "31 30 30 32 0D 73 6B 79 0D 0D 1B"},
                      SayCase{"blanks_kept_unchanged", false, " a ",
                              "31 30 30 32 0D 73 6B 79 0D 20 61 20 0D 1B"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatClientTest, SayWhenNotConnectedSendsNothingAndKeepsTalk) {
  for (bool host : {false, true}) {
    SCOPED_TRACE(host ? "host" : "client");
    connection.connected = false;
    view.server_active = host;
    view.talk = "hi";
    EXPECT_EQ(client.Button1Click().kind, ChatClient::SayResult::Kind::kNotConnected);
    EXPECT_TRUE(connection.sent.empty());
    EXPECT_EQ(view.talk, "hi");
    EXPECT_TRUE(notices.error_boxes.empty());
    EXPECT_TRUE(notices.message_boxes.empty());
  }
}

struct TalkLinesCase {
  const char* name;
  std::string talk;
  StringList lines;
  friend void PrintTo(const TalkLinesCase& c, std::ostream* os) { *os << c.name; }
};

// TalkLines is a free function without state, so this suite needs no client or fakes.
class TalkLinesTest : public ::testing::TestWithParam<TalkLinesCase> {};

TEST_P(TalkLinesTest, CutsAtEveryKindOfBreakAndSkipsEmptyLines) {
  EXPECT_EQ(TalkLines(GetParam().talk), GetParam().lines);
}

// Empty text gives one empty line, while breaks alone give none. In the empty_lines_skipped case
// the scan starts at 0, 1, 2, 7 and 9 and keeps only the pieces from 2 to 5 and from 9 to 14.
INSTANTIATE_TEST_SUITE_P(
    Texts, TalkLinesTest,
    ::testing::Values(TalkLinesCase{"no_break_whole", " a  b ", {" a  b "}},
                      TalkLinesCase{"empty_is_one_empty_line", "", {""}},
                      TalkLinesCase{"lf", "one\ntwo", {"one", "two"}},
                      TalkLinesCase{"crlf_is_one_break", "one\r\ntwo", {"one", "two"}},
                      TalkLinesCase{"lone_cr", "one\rtwo", {"one", "two"}},
                      TalkLinesCase{
                          "empty_lines_skipped", "\n\none\r\n\r\n two \n", {"one", " two "}},
                      TalkLinesCase{"only_breaks_nothing", "\r\n\n", {}},
                      // 0x0A and 0x0D are never the second byte of a Big5 character.
                      TalkLinesCase{"big5_kept", "\xA4\x70\n\xA9\xFA", {"\xA4\x70", "\xA9\xFA"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatClientTest, MultiLineTalkGoesOutAsOneSayPerLineInOrder) {
  view.nickname = "sky";
  view.talk = "one\r\n\r\ntwo\n";
  EXPECT_EQ(client.Button1Click().kind, ChatClient::SayResult::Kind::kSent);
  EXPECT_EQ(ToHex(connection.sent), (std::vector<std::string>{ToHex(SayMessage("sky", "one")),
                                                              ToHex(SayMessage("sky", "two"))}));
  EXPECT_EQ(view.talk, "");
}

// A line whose 1002 would pass the host's default bound (up to its ESC) is not
// sent: nothing of TALK goes, TALK stays whole, and the result says how long
// the line is and may be. One at the bound goes.
struct TooLongCase {
  const char* name;
  bool host;
  std::string talk;  // %FIT% / %OVER%: a line of the most bytes / one more
  std::optional<ChatClient::SayResult> refused;  // nullopt: sent
  friend void PrintTo(const TooLongCase& c, std::ostream* os) { *os << c.name; }
};

class TooLongTest : public ChatClientTest, public ::testing::WithParamInterface<TooLongCase> {};

// "1002", CR, the name, CR, the line, CR: what the bound counts besides the line.
constexpr std::size_t kSkyOverhead = 4 + 1 + 3 + 1 + 1;
constexpr std::size_t kHostOverhead = 4 + 1 + kHostName.size() + 1 + 1;

TEST_P(TooLongTest, KeepsTalkWhole) {
  const TooLongCase& c = GetParam();
  view.nickname = "sky";
  view.server_active = c.host;
  const std::size_t fit = kMessageBound - (c.host ? kHostOverhead : kSkyOverhead);
  std::string talk = c.talk;
  for (const auto& [mark, size] : {std::pair<std::string, std::size_t>{"%FIT%", fit},
                                   std::pair<std::string, std::size_t>{"%OVER%", fit + 1}}) {
    for (std::size_t at; (at = talk.find(mark)) != std::string::npos;) {
      talk.replace(at, mark.size(), std::string(size, 'x'));
    }
  }
  view.talk = talk;
  const ChatClient::SayResult said = client.Button1Click();
  if (c.refused) {
    EXPECT_EQ(said, *c.refused);
    EXPECT_TRUE(connection.sent.empty());
    EXPECT_EQ(view.talk, talk);
  } else {
    EXPECT_EQ(said.kind, ChatClient::SayResult::Kind::kSent);
    ASSERT_FALSE(connection.sent.empty());
    for (const std::string& message : connection.sent) {
      EXPECT_EQ(message.size(), kMessageBound + 1);
    }
    EXPECT_EQ(view.talk, "");
  }
}

using Kind = ChatClient::SayResult::Kind;
constexpr std::size_t kSkyFit = kMessageBound - kSkyOverhead;
constexpr std::size_t kHostFit = kMessageBound - kHostOverhead;

INSTANTIATE_TEST_SUITE_P(
    Lines, TooLongTest,
    ::testing::Values(
        TooLongCase{"at_the_bound_goes", false, "%FIT%", std::nullopt},
        TooLongCase{"one_over_is_kept", false, "%OVER%", {{Kind::kTooLong, kSkyFit + 1, kSkyFit}}},
        TooLongCase{"host_name_counts", true, "%OVER%", {{Kind::kTooLong, kHostFit + 1, kHostFit}}},
        TooLongCase{"host_at_its_bound_goes", true, "%FIT%", std::nullopt},
        TooLongCase{
            "later_line_keeps_all", false, "one\n%OVER%", {{Kind::kTooLong, kSkyFit + 1, kSkyFit}}},
        TooLongCase{"lines_fit_apart", false, "%FIT%\n%FIT%", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- leave ---

TEST_F(ChatClientTest, CloseWhileConnectedSendsTheLeaveOnce) {
  client.ClientSocket1Connect();
  // Drops the login, so that only what the close queries send is compared.
  connection.sent.clear();
  client.FormCloseQuery();
  // The first query set left_, so this one sends nothing although the connection is still up.
  client.FormCloseQuery();
  EXPECT_EQ(ToHex(connection.sent), std::vector<std::string>{"31 30 30 33 0D 1B"});
}

TEST_F(ChatClientTest, CloseWhileNotConnectedSendsNothing) {
  connection.connected = false;
  // Must not mark the leave as sent, or the close query after the connect below would send
  // nothing.
  client.FormCloseQuery();
  EXPECT_TRUE(connection.sent.empty());
  // Connected later: this close query is the first with a connection.
  connection.connected = true;
  client.ClientSocket1Connect();
  connection.sent.clear();
  client.FormCloseQuery();
  EXPECT_EQ(ToHex(connection.sent), std::vector<std::string>{"31 30 30 33 0D 1B"});
}

TEST_F(ChatClientTest, NewConnectionMayLeaveAgain) {
  client.ClientSocket1Connect();
  client.FormCloseQuery();
  // Connecting again clears left_, which the first close query had set.
  client.ClientSocket1Connect();
  connection.sent.clear();
  client.FormCloseQuery();
  EXPECT_EQ(ToHex(connection.sent), std::vector<std::string>{"31 30 30 33 0D 1B"});
}

// --- reading ---

// The worked example: sky at 192.168.0.5 and sea at 192.168.0.7, 54 bytes.
const std::string kTwoMembers =
    "6001\r\"sky  \xA8\xD3\xA6\xDB:192.168.0.5\"\n\"sea  \xA8\xD3\xA6\xDB:192.168.0.7\"\r\x1B";

TEST_F(ChatClientTest, OnlineListReplacesTheMembers) {
  // Guards the literal: 5 bytes of code and CR, two rows of 23, one LF between them, then CR and
  // ESC make 54.
  ASSERT_EQ(kTwoMembers.size(), 54u);
  // A row from before, to show that the list replaces the members instead of adding to them.
  view.members = {"old"};
  Read(kTwoMembers);
  EXPECT_EQ(view.members,
            (StringList{"sky  \xA8\xD3\xA6\xDB:192.168.0.5", "sea  \xA8\xD3\xA6\xDB:192.168.0.7"}));
  // An empty field is a list of no rows, and it clears the members rather than being skipped.
  Read("6001\r\r\x1B");
  EXPECT_EQ(view.members, StringList{});
  EXPECT_TRUE(notices.error_boxes.empty());
  EXPECT_TRUE(notices.message_boxes.empty());
}

TEST_F(ChatClientTest, ChatLinesAreAppendedInOrder) {
  Read(
      "6002\rsky\xBB\xA1: hi\r\x1B"
      "6002\r\x1B"
      "6002\r  a  b  \r\x1B");
  // A message without a text field still appends an empty line. In the third line the leading and
  // inner blanks stay and the trailing ones are gone.
  EXPECT_EQ(view.memo, (std::vector<std::string>{"sky\xBB\xA1: hi", "", "  a  b"}));
}

TEST_F(ChatClientTest, OtherCodesAreSkippedAndLaterMessagesHandled) {
  // Codes the client does not handle, and a lone ESC, are passed over without an error. A plus
  // sign before the code is accepted, and the extra field is not shown.
  Read(
      "1001\rsky\r\x1B"
      "6003\rx\r\x1B"
      "6002\rone\r\x1B"
      "1003\r\x1B"
      "+6002\rtwo\rextra\r\x1B"
      "\x1B"
      "6001\r\"a b\"\r\x1B");
  EXPECT_EQ(view.memo, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(view.members, StringList{"a b"});
  EXPECT_TRUE(notices.error_boxes.empty());
}

TEST_F(ChatClientTest, EmptyOrBlankReadChangesNothing) {
  view.members = {"kept"};
  // The last string needs its length of 2, since a string built from the literal alone would stop
  // at the NUL and be empty.
  for (std::string bytes : {std::string(), std::string(" \t\r\n\x1B"), std::string("\0\x1B", 2)}) {
    SCOPED_TRACE(ToHex(bytes));
    Read(bytes);
  }
  EXPECT_TRUE(view.memo.empty());
  EXPECT_EQ(view.members, StringList{"kept"});
  EXPECT_TRUE(notices.error_boxes.empty());
}

TEST_F(ChatClientTest, ChatLineCutAtEveryPositionArrivesAsOneLine) {
  const std::string line = "6002\r[\xAF\xB8\xAA\xF8]:\xBB\xA1: hi there\r\x1B";
  // Runs from 1 to size - 1 so that neither part is empty. The cuts include those inside a
  // two-byte character and the one just before the ESC.
  for (std::size_t cut = 1; cut < line.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    view.memo.clear();
    Read(line.substr(0, cut));
    // Even with just the ESC still to come, nothing may be shown.
    EXPECT_TRUE(view.memo.empty());
    Read(line.substr(cut));
    EXPECT_EQ(view.memo, std::vector<std::string>{"[\xAF\xB8\xAA\xF8]:\xBB\xA1: hi there"});
  }
  EXPECT_TRUE(notices.error_boxes.empty());
}

TEST_F(ChatClientTest, MessagesTrickleInOneByteAtATime) {
  const std::string bytes = kTwoMembers + "6002\rhi\r\x1B";
  // 63 reads, of which only the two that bring an ESC complete a message; the others must leave
  // the window alone.
  for (char c : bytes) Read(std::string(1, c));
  EXPECT_EQ(view.members.size(), 2u);
  EXPECT_EQ(view.memo, std::vector<std::string>{"hi"});
}

TEST_F(ChatClientTest, ConversionFailureEndsTheReadAndTheNextReadWorks) {
  // The second message has text where its code belongs, so parsing it throws. The line before it
  // is already shown, the two complete messages after it are dropped, and the unfinished "60"
  // stays in the reader.
  Read(
      "6002\rbefore\r\x1B"
      "sky\rhi\r\x1B"
      "6002\rafter\r\x1B"
      "6001\r\"x y\"\r\x1B"
      "60");
  EXPECT_EQ(view.memo, std::vector<std::string>{"before"});
  EXPECT_EQ(view.members, StringList{});
  EXPECT_EQ(notices.error_boxes, std::vector<std::string>{"'sky' is not a valid integer value"});
  // The partial tail of the failed read waits and completes here.
  Read("02\rnext\r\x1B");
  EXPECT_EQ(view.memo, (std::vector<std::string>{"before", "next"}));
  // Still the one box from the first read: the completed message raised no other.
  EXPECT_EQ(notices.error_boxes.size(), 1u);
}

TEST_F(ChatClientTest, ReadInsideTheErrorBoxIsHandledOnce) {
  // The box runs a nested loop in which the next read event arrives.
  notices.on_error_box = [this] { Read("6002\rnested\r\x1B"); };
  Read(
      "bad\r\x1B"
      "6002\rdropped\r\x1B");
  // The outer read's second message was discarded before the box opened, so neither the nested
  // read nor the outer one shows it.
  EXPECT_EQ(view.memo, std::vector<std::string>{"nested"});
  EXPECT_EQ(notices.error_boxes, std::vector<std::string>{"'bad' is not a valid integer value"});
}

TEST_F(ChatClientTest, OversizedMessageIsDroppedAndReported) {
  // Over the default bound but well within the reader's larger one for lists, so the message
  // arrives whole and HandleMessage refuses it by its code.
  const std::string big(MessageReader::kDefaultLimit + 10, 'a');
  // The first read stays under the bound and reports nothing; the message is complete only after
  // the second.
  Read("6002\r" + big.substr(0, 600000));
  Read(big.substr(600000) +
       "\r\x1B"
       "6002\rsame read\r\x1B"
       "6002\rpart");
  // The line that followed in the same read is dropped too, while "part" has no ESC yet and waits
  // for the next read.
  EXPECT_TRUE(view.memo.empty());
  EXPECT_EQ(notices.error_boxes, std::vector<std::string>{"Message over 1048576 bytes dropped"});
  Read(
      "ial\r\x1B"
      "6002\rlater\r\x1B");
  EXPECT_EQ(view.memo, (std::vector<std::string>{"partial", "later"}));
}

// The bound holds on every connection, not only before the first: each
// connect starts the reader afresh.
TEST_F(ChatClientTest, OnlineListUpToEightMiBIsShown) {
  client.ClientSocket1Connect();
  // Rows of "name  來自:address" in quotes, joined by LF, just under 8 MiB.
  const std::string row = "\"member  \xA8\xD3\xA6\xDB:192.168.100.200\"";
  std::string list;
  std::size_t rows = 0;
  // The 1 leaves room for the LF. A row is 30 bytes, so the loop ends with 270,600 rows and
  // 8,388,599 bytes, 9 short of 8 MiB.
  while (list.size() + row.size() + 1 <= (std::size_t{8} << 20)) {
    if (!list.empty()) list += '\n';
    list += row;
    // Counted here so that a lost or doubled row at a seam between reads would fail the size check
    // below.
    ++rows;
  }
  // Cut into reads as a socket would hand them over.
  const std::string message = OnlineListMessage(list);
  for (std::size_t at = 0; at < message.size(); at += 256 << 10)
    Read(message.substr(at, 256 << 10));
  EXPECT_TRUE(notices.error_boxes.empty());
  ASSERT_EQ(view.members.size(), rows);
  // The quotes belong to the wire form and are gone from the row shown.
  EXPECT_EQ(view.members.back(), row.substr(1, row.size() - 2));
}

TEST_F(ChatClientTest, OnlineListPastEightMiBIsDroppedAndTheNextMessageWorks) {
  client.ClientSocket1Connect();
  // Reported as soon as it is past the bound; the rest goes up to its ESC.
  Read("6001\r\"" + std::string(ChatClient::kOnlineListLimit, 'a'));
  // The box comes although no ESC has arrived, so the reader need not hold an endless message to
  // report it.
  EXPECT_EQ(notices.error_boxes, std::vector<std::string>{OversizedMessageText()});
  Read(std::string(1000, 'a') +
       "\"\r\x1B"
       "6002\rafter\r\x1B");
  // The rest of the dropped message is skipped up to its ESC without a second box, and the line
  // after it is handled normally.
  EXPECT_EQ(notices.error_boxes.size(), 1u);
  EXPECT_TRUE(view.members.empty());
  EXPECT_EQ(view.memo, std::vector<std::string>{"after"});
}

TEST_F(ChatClientTest, NewConnectionForgetsAnUnfinishedMessage) {
  Read("6002\rhal");
  client.ClientSocket1Connect();
  // Had the reader kept its bytes, "hal" would stand in front of this message and spoil it.
  Read("6002\rnew\r\x1B");
  EXPECT_EQ(view.memo, std::vector<std::string>{"new"});
  EXPECT_TRUE(notices.error_boxes.empty());
}

}  // namespace
}  // namespace chat

namespace chat {
namespace {

// --- what a server of ours adds for a client that says hello ---

class AnnouncingClientTest : public ChatClientTest {
 protected:
  // Runs after the client is built and before the test body, so the first connect already
  // announces.
  void SetUp() override { client.SetAnnounce(true); }
};

TEST_F(AnnouncingClientTest, HelloGoesBeforeTheLoginAndAsksForWhatCameAfter) {
  client.ClientSocket1Connect();
  // Nothing has been seen yet, so the first hello carries the default values.
  EXPECT_EQ(ToHex(connection.sent),
            (std::vector<std::string>{ToHex(HelloMessage({})), ToHex(LoginMessage("sky"))}));

  // What it saw on that connection is what the next login asks after.
  Read(ReplayedLineMessage({"a", 4, 100}) + ReplayEndMessage({"room1", 4, 0}) +
       StampedLineMessage({"b", 5, 101}) + ChatLineMessage("legacy line"));
  connection.sent.clear();
  client.ClientSocket1Connect();
  // The id goes to 4 with the replayed line, stays 4 at the replay's end, which also gives the
  // room, and becomes 5 with the live line. The line without a stamp leaves it at 5.
  EXPECT_EQ(ToHex(connection.sent), (std::vector<std::string>{ToHex(HelloMessage({"room1", 5})),
                                                              ToHex(LoginMessage("sky"))}));
}

TEST_F(AnnouncingClientTest, ReplayedLinesTheirEndAndTheHostRowReachTheWindow) {
  client.ClientSocket1Connect();
  Read(OnlineListMessage("\"boss\"\n\"sky\"") + ReplayedLineMessage({"l1", 1, 100}) +
       ReplayedLineMessage({"l2", 2, 160}) + ReplayEndMessage({"r", 9, 7}) +
       StampedLineMessage({"live", 10, 200}));
  // The fake notes each replayed line as its time and text. Such lines stay out of memo, which
  // holds only the live one.
  EXPECT_EQ(view.replayed, (std::vector<std::string>{"100 l1", "160 l2"}));
  // The 7 is the count of lines gone, as passed to ReplayDone; the 9 before it is the last id and
  // does not reach the window.
  EXPECT_EQ(view.replay_ends, std::vector<std::uint64_t>{7});
  EXPECT_EQ(view.memo, std::vector<std::string>{"live"});
  EXPECT_EQ(view.host_row, std::nullopt);

  // Rows count from 0, so 1 marks the second row, sky.
  Read(ListWithHostRow(OnlineListMessage("\"boss\"\n\"sky\""), 1));
  EXPECT_EQ(view.members, (StringList{"boss", "sky"}));
  EXPECT_EQ(view.host_row, 1u);
  // A list that names no host clears the mark.
  Read(OnlineListMessage("\"sky\""));
  EXPECT_EQ(view.host_row, std::nullopt);
}

// The list's changes apply to the latest whole list with ids: the changes of
// one read are shown once, with the host's row; changes with no such list to
// apply to (none yet, a list without ids, a new connection) change nothing.
TEST_F(AnnouncingClientTest, ListChangesApplyToTheWholeListWithIds) {
  client.ClientSocket1Connect();
  Read(MemberJoinedMessage({9, "early", false}));
  EXPECT_TRUE(view.member_lists.empty()) << "no list to apply it to";

  // Pairs boss with id 3 and sky with id 5; host row 0 makes 3 the host's id.
  Read(ListWithIds(OnlineListMessage("\"boss\"\n\"sky\""), 0, {3, 5}));
  EXPECT_EQ(view.members, (StringList{"boss", "sky"}));
  EXPECT_EQ(view.host_row, 0u);
  view.member_lists.clear();
  // From ids 3 and 5 the kept list gains 8, loses 3, gains 11 and loses 5, which leaves 8 and 11.
  // Id 42 is not in it and is ignored.
  Read(MemberJoinedMessage({8, "sea", false}) + MemberLeftMessage(3) +
       MemberJoinedMessage({11, "sky again", false}) + MemberLeftMessage(5) +
       MemberLeftMessage(42));
  // Exactly one list for five changes: the states in between are not shown.
  EXPECT_EQ(view.member_lists, (std::vector<StringList>{{"sea", "sky again"}}));
  EXPECT_EQ(view.host_row, std::nullopt) << "the host's row went";
  Read(MemberJoinedMessage({12, "boss", true}));
  EXPECT_EQ(view.members, (StringList{"sea", "sky again", "boss"}));
  // The host flag on the joining member moves the mark to its row, the third.
  EXPECT_EQ(view.host_row, 2u);

  // A whole list without ids (a server of the first version) ends the changes.
  Read(ListWithHostRow(OnlineListMessage("\"boss\""), 0));
  view.member_lists.clear();
  Read(MemberJoinedMessage({13, "moon", false}));
  // The fake records each list it is given, so an empty record proves that nothing was redrawn,
  // which comparing members alone would not.
  EXPECT_TRUE(view.member_lists.empty());

  // A new connection's changes wait for its own first list.
  Read(ListWithIds(OnlineListMessage("\"boss\""), 0, {3}));
  client.ClientSocket1Connect();
  view.member_lists.clear();
  // Id 3 was in the list of the earlier connection. Had that list survived the connect, this would
  // remove its row and show an empty one.
  Read(MemberLeftMessage(3));
  EXPECT_TRUE(view.member_lists.empty());
}

// A line shows as the host's by the server's word: a stamped line (a server
// of ours) only with the host mark, whatever its name; a plain one (a legacy
// server, which has no mark) by the host's fixed name in front.
struct HostLineCase {
  const char* name;
  std::string message;
  bool host;
  friend void PrintTo(const HostLineCase& c, std::ostream* os) { *os << c.name; }
};

class HostLineTest : public ChatClientTest, public ::testing::WithParamInterface<HostLineCase> {};

TEST_P(HostLineTest, ComesFromTheMarkOrALegacyPrefix) {
  Read(GetParam().message);
  EXPECT_EQ(view.host_lines, std::vector<bool>{GetParam().host});
}

const std::string kHostSays = std::string(kHostName) + std::string(kSays);

INSTANTIATE_TEST_SUITE_P(
    Lines, HostLineTest,
    ::testing::Values(
        HostLineCase{"marked", StampedLineMessage({kHostSays + "hi", 1, 2}, true), true},
        HostLineCase{"host_name_without_mark", StampedLineMessage({kHostSays + "hi", 1, 2}), false},
        HostLineCase{"member_line", StampedLineMessage({"sky" + std::string(kSays) + "hi", 1, 2}),
                     false},
        HostLineCase{"legacy_host_line", ChatLineMessage(kHostSays + "hi"), true},
        HostLineCase{"legacy_member_line", ChatLineMessage("sky" + std::string(kSays) + "hi"),
                     false},
        HostLineCase{"legacy_name_after_blank", ChatLineMessage(" " + kHostSays + "hi"), false},
        HostLineCase{"legacy_host_name_without_says",
                     ChatLineMessage(std::string(kHostName) + "hi"), false},
        HostLineCase{"legacy_look_alike",
                     ChatLineMessage("[\xAF\xB8&#8203;\xAA\xF8]:" + std::string(kSays) + "hi"),
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

// Damaged extension messages change nothing the next hello says and show
// nothing made up.
TEST_F(AnnouncingClientTest, DamagedStampsAreIgnored) {
  // Gives the client a known room and id, so that a change made by the damaged messages would be
  // seen.
  Read(ReplayEndMessage({"r", 3, 0}));
  Read(
      "6102\rl\rx\r1\r\x1B"
      "6103\rother\r\r\r\x1B"
      "6002\rline\r-4\r1\r\x1B");
  // The replayed line has x for its id and is not shown. The live line with id -4 is still shown,
  // but its stamp is not used.
  EXPECT_EQ(view.replayed, std::vector<std::string>{});
  EXPECT_EQ(view.memo, std::vector<std::string>{"line"});
  // The replay end with empty numbers is ignored as a whole, so its room name is not taken either.
  EXPECT_EQ(client.Seen(), (Hello{"r", 3}));
}

TEST_F(ChatClientTest, WithoutAnnouncingOnlyTheLoginGoesOut) {
  // Gives seen_ something to tell, so the lack of a hello comes from announcing being off and not
  // from having nothing to say.
  Read(ReplayEndMessage({"r", 3, 0}));
  client.ClientSocket1Connect();
  EXPECT_EQ(ToHex(connection.sent), std::vector<std::string>{ToHex(LoginMessage("sky"))});
}

// A whole list whose ids do not match its rows one for one (a faulty or
// hostile server) is shown as it is but not kept: the changes after it have
// nothing they could be placed in, and change nothing.
struct MismatchedIdsCase {
  const char* name;
  std::vector<std::uint64_t> ids;
  friend void PrintTo(const MismatchedIdsCase& c, std::ostream* os) { *os << c.name; }
};

class MismatchedIdsTest : public AnnouncingClientTest,
                          public ::testing::WithParamInterface<MismatchedIdsCase> {};

TEST_P(MismatchedIdsTest, ListIsShownAndItsChangesIgnored) {
  client.ClientSocket1Connect();
  Read(ListWithIds(OnlineListMessage("\"boss\"\n\"sky\"\n\"sea\""), 0, GetParam().ids));
  EXPECT_EQ(view.members, (StringList{"boss", "sky", "sea"}));
  view.member_lists.clear();
  Read(MemberJoinedMessage({9, "sun", false}) + MemberLeftMessage(3) + MemberLeftMessage(5));
  EXPECT_TRUE(view.member_lists.empty()) << ::testing::PrintToString(view.member_lists);
  EXPECT_TRUE(notices.error_boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Lists, MismatchedIdsTest,
                         ::testing::Values(MismatchedIdsCase{"fewer_ids", {3}},
                                           MismatchedIdsCase{"no_ids", {}},
                                           MismatchedIdsCase{"more_ids", {3, 5, 7, 8}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The host's mark goes with its row: a row that joins later under the same
// id is the host only when its change says so.
TEST_F(AnnouncingClientTest, HostMarkLeavesWithTheHostsRow) {
  client.ClientSocket1Connect();
  Read(ListWithIds(OnlineListMessage("\"boss\"\n\"sky\""), 0, {3, 5}));
  Read(MemberLeftMessage(3) + MemberJoinedMessage({3, "sea", false}));
  EXPECT_EQ(view.members, (StringList{"sky", "sea"}));
  EXPECT_EQ(view.host_row, std::nullopt);
}

// --- what the window is told ---

// The changes of one read reach the window as the edits they make, placed by
// id: the rows that stay are not touched (they keep their selection), even
// beside an equal row that leaves, and a host mark that moves replaces both
// rows it concerns.
struct ChangeEditsCase {
  const char* name;
  std::string changes;
  RowEdits edits;
  StringList members;
  std::optional<std::size_t> host_row;
  friend void PrintTo(const ChangeEditsCase& c, std::ostream* os) { *os << c.name; }
};

class ChangeEditsTest : public AnnouncingClientTest,
                        public ::testing::WithParamInterface<ChangeEditsCase> {};

TEST_P(ChangeEditsTest, TouchOnlyTheRowsThatChanged) {
  const ChangeEditsCase& c = GetParam();
  client.ClientSocket1Connect();
  // Two equal rows: two people of one name behind one address.
  Read(ListWithIds(OnlineListMessage("\"boss\"\n\"sky\"\n\"sea\"\n\"sea\""), 0, {3, 5, 7, 8}));
  view.edits.clear();
  Read(c.changes);
  ASSERT_EQ(view.edits.size(), 1u) << "one report for the read";
  EXPECT_EQ(view.edits[0].edits, c.edits);
  EXPECT_EQ(view.members, c.members);
  EXPECT_EQ(view.host_row, c.host_row);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeEditsTest,
    ::testing::Values(ChangeEditsCase{"leave_in_the_middle",
                                      MemberLeftMessage(5),
                                      {{{1, 1}}, {}},
                                      {"boss", "sea", "sea"},
                                      0u},
                      ChangeEditsCase{"join",
                                      MemberJoinedMessage({9, "sun", false}),
                                      {{}, {{4, 1}}},
                                      {"boss", "sky", "sea", "sea", "sun"},
                                      0u},
                      ChangeEditsCase{"leave_and_join",
                                      MemberLeftMessage(5) + MemberJoinedMessage({9, "sun", false}),
                                      {{{1, 1}}, {{3, 1}}},
                                      {"boss", "sea", "sea", "sun"},
                                      0u},
                      ChangeEditsCase{"first_of_equal_rows_leaves",
                                      MemberLeftMessage(7),
                                      {{{2, 1}}, {}},
                                      {"boss", "sky", "sea"},
                                      0u},
                      ChangeEditsCase{"joined_and_left_in_one_read",
                                      MemberJoinedMessage({9, "sun", false}) + MemberLeftMessage(9),
                                      {},
                                      {"boss", "sky", "sea", "sea"},
                                      0u},
                      ChangeEditsCase{"neighbours_leave_as_one_run",
                                      MemberLeftMessage(5) + MemberLeftMessage(7),
                                      {{{1, 2}}, {}},
                                      {"boss", "sea"},
                                      0u},
                      ChangeEditsCase{"host_leaves",
                                      MemberLeftMessage(3),
                                      {{{0, 1}}, {}},
                                      {"sky", "sea", "sea"},
                                      std::nullopt},
                      ChangeEditsCase{"host_mark_moves",
                                      MemberJoinedMessage({9, "boss", true}),
                                      {{{0, 1}}, {{0, 1}, {4, 1}}},
                                      {"boss", "sky", "sea", "sea", "boss"},
                                      4u}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole list after changes in the same read is told as the edits from the
// rows the window holds: without the rows that came in that read, with those
// that left.
TEST_F(AnnouncingClientTest, AWholeListAfterChangesInOneReadEditsWhatTheWindowHolds) {
  client.ClientSocket1Connect();
  Read(ListWithIds(OnlineListMessage("\"a\"\n\"b\""), std::nullopt, {1, 2}));
  view.edits.clear();
  Read(MemberJoinedMessage({3, "c", false}) +
       ListWithIds(OnlineListMessage("\"a\"\n\"c\""), std::nullopt, {1, 3}));
  ASSERT_EQ(view.edits.size(), 1u);
  EXPECT_EQ(view.edits[0].edits, (RowEdits{{{1, 1}}, {{1, 1}}}));
  EXPECT_EQ(view.members, (StringList{"a", "c"}));
  view.edits.clear();
  Read(MemberLeftMessage(3) +
       ListWithIds(OnlineListMessage("\"a\"\n\"c\"\n\"d\""), std::nullopt, {1, 3, 4}));
  ASSERT_EQ(view.edits.size(), 1u);
  EXPECT_EQ(view.edits[0].edits, (RowEdits{{}, {{2, 1}}}));
  EXPECT_EQ(view.members, (StringList{"a", "c", "d"}));
}

// This instance's own row is the one under the nickname the view says the
// server records for it, exactly: in a whole list and in a change.
struct OwnRowCase {
  const char* name;
  std::string own;
  std::string rows;  // the online list's text
  std::optional<std::size_t> own_row;
  friend void PrintTo(const OwnRowCase& c, std::ostream* os) { *os << c.name; }
};

class OwnRowTest : public AnnouncingClientTest, public ::testing::WithParamInterface<OwnRowCase> {};

TEST_P(OwnRowTest, IsTheRowUnderTheRecordedNickname) {
  const OwnRowCase& c = GetParam();
  view.own_row_nickname = c.own;
  client.ClientSocket1Connect();
  Read(OnlineListMessage(c.rows));
  EXPECT_EQ(view.own_row, c.own_row);
}

const std::string kFromText(kFrom);

INSTANTIATE_TEST_SUITE_P(
    Rows, OwnRowTest,
    ::testing::Values(
        OwnRowCase{"named", "boss",
                   "\"sky" + kFromText + "10.0.0.2\"\n\"boss" + kFromText + "10.0.0.1\"", 1u},
        OwnRowCase{"cannot_tell", "", "\"boss" + kFromText + "10.0.0.1\"", std::nullopt},
        OwnRowCase{"longer_name", "boss", "\"bossy" + kFromText + "10.0.0.1\"", std::nullopt},
        OwnRowCase{"blank_after_the_name", "boss", "\"boss " + kFromText + "10.0.0.1\"",
                   std::nullopt},
        OwnRowCase{"without_address", "boss", "boss", 0u}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnnouncingClientTest, AJoinedRowMayBeTheOwnOne) {
  view.own_row_nickname = "boss";
  client.ClientSocket1Connect();
  Read(ListWithIds(OnlineListMessage("\"sky\""), std::nullopt, {5}));
  EXPECT_EQ(view.own_row, std::nullopt);
  Read(MemberJoinedMessage({6, "boss" + kFromText + "127.0.0.1", true}));
  EXPECT_EQ(view.own_row, 1u);
  EXPECT_EQ(view.host_row, 1u);
  EXPECT_EQ(view.rows[1].nickname, "boss");
  EXPECT_EQ(view.rows[1].address, "127.0.0.1");
}

// Every line reaches the window cut into who said what, with the server's
// word on the host, the time it was said and whether it is replayed.
struct TypedLineCase {
  const char* name;
  std::string message;
  ChatLine line;
  friend void PrintTo(const TypedLineCase& c, std::ostream* os) { *os << c.name; }
};

class TypedLineTest : public AnnouncingClientTest,
                      public ::testing::WithParamInterface<TypedLineCase> {};

TEST_P(TypedLineTest, CarriesItsParts) {
  Read(GetParam().message);
  ASSERT_EQ(view.lines.size(), 1u);
  EXPECT_EQ(view.lines[0], GetParam().line);
}

const std::string kSaysText(kSays);

INSTANTIATE_TEST_SUITE_P(
    Lines, TypedLineTest,
    ::testing::Values(TypedLineCase{"legacy_member",
                                    ChatLineMessage("sky" + kSaysText + "hi"),
                                    {"sky", "hi", false, std::nullopt, false}},
                      TypedLineCase{"legacy_host",
                                    ChatLineMessage(kHostSays + "hi"),
                                    {std::string(kHostName), "hi", true, std::nullopt, false}},
                      TypedLineCase{"legacy_without_sender",
                                    ChatLineMessage("notice"),
                                    {std::nullopt, "notice", false, std::nullopt, false}},
                      TypedLineCase{"stamped_host",
                                    StampedLineMessage({kHostSays + "hi", 4, 1700}, true),
                                    {std::string(kHostName), "hi", true, 1700, false}},
                      TypedLineCase{"stamped_member",
                                    StampedLineMessage({"sea" + kSaysText + "yo", 5, 1800}),
                                    {"sea", "yo", false, 1800, false}},
                      TypedLineCase{"replayed",
                                    ReplayedLineMessage({"sea" + kSaysText + "old", 2, 900}),
                                    {"sea", "old", false, 900, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// The window keeps its rows across a reconnect until they are cleared: the
// new connection's first list is told as the edits from them, and a clear
// removes every row it holds.
TEST_F(AnnouncingClientTest, ReconnectEditsFromTheRowsHeldAndClearRemovesThemAll) {
  client.ClientSocket1Connect();
  Read(ListWithIds(OnlineListMessage("\"a\"\n\"b\""), std::nullopt, {1, 2}));
  client.ClientSocket1Connect();
  view.edits.clear();
  Read(ListWithIds(OnlineListMessage("\"b\"\n\"c\""), std::nullopt, {7, 8}));
  ASSERT_EQ(view.edits.size(), 1u);
  EXPECT_EQ(view.edits[0].edits, (RowEdits{{{0, 1}}, {{1, 1}}}));
  EXPECT_EQ(view.members, (StringList{"b", "c"}));

  client.ClearMembers();
  EXPECT_EQ(view.edits.back().edits, (RowEdits{{{0, 2}}, {}}));
  EXPECT_EQ(view.members, StringList{});
  view.member_lists.clear();
  Read(MemberJoinedMessage({9, "d", false}));
  EXPECT_TRUE(view.member_lists.empty()) << "changes wait for the next whole list";
  Read(OnlineListMessage("\"x\""));
  EXPECT_EQ(view.members, StringList{"x"});
}

// --- private messages ---

class PrivateClientTest : public ChatClientTest {
 protected:
  void SetUp() override {
    client.SetAnnounce(true);
    client.SetPrivate(true);
  }
  // Connected to a server of ours that lists sky (4), sea (9) and old (12),
  // and says that sky and sea can receive.
  void Offered() {
    client.ClientSocket1Connect();
    Read(ListWithIds(OnlineListMessage("\"sky\"\n\"sea\"\n\"old\""), std::nullopt, {4, 9, 12}) +
         PrivateReceiversMessage({4, 9}));
    connection.sent.clear();
  }
};

TEST_F(PrivateClientTest, TheHelloSaysSoOnlyWhenTurnedOn) {
  client.ClientSocket1Connect();
  EXPECT_EQ(connection.sent.front(), HelloMessage({"", std::nullopt, kPrivateVersion}));
  client.SetPrivate(false);
  connection.sent.clear();
  client.ClientSocket1Connect();
  EXPECT_EQ(connection.sent.front(), HelloMessage({}));
}

TEST_F(PrivateClientTest, TheWindowLearnsWhichRowsCanReceive) {
  Offered();
  EXPECT_EQ(view.targets, (std::vector<PrivateTarget>{{4, true}, {9, true}, {12, false}}));
  // One who can receive is told before its row comes, as the server may.
  Read(PrivateReceiversMessage({20}));
  Read(MemberJoinedMessage({20, "moon", false}) + MemberLeftMessage(9));
  EXPECT_EQ(view.targets, (std::vector<PrivateTarget>{{4, true}, {12, false}, {20, true}}));
  // Another server, which offers nothing: no row can be sent to.
  client.ClientSocket1Connect();
  Read(OnlineListMessage("\"sky\""));
  EXPECT_EQ(view.targets, std::vector<PrivateTarget>{});
}

struct PrivateSendCase {
  const char* name;
  bool offered;
  bool connected;
  std::uint64_t to;
  std::string text;
  ChatClient::PrivateResult result;
  std::vector<std::string> sent;
  friend void PrintTo(const PrivateSendCase& c, std::ostream* os) { *os << c.name; }
};

class PrivateSendTest : public PrivateClientTest,
                        public ::testing::WithParamInterface<PrivateSendCase> {};

TEST_P(PrivateSendTest, GoesByRowIdOnlyWhereTheServerOffered) {
  const PrivateSendCase& c = GetParam();
  if (c.offered) {
    Offered();
  } else {
    client.ClientSocket1Connect();
    Read(ListWithIds(OnlineListMessage("\"sky\"\n\"sea\""), std::nullopt, {4, 9}));
    connection.sent.clear();
  }
  connection.connected = c.connected;
  EXPECT_EQ(client.SendPrivate(c.to, c.text), c.result);
  EXPECT_EQ(ToHex(connection.sent), ToHex(c.sent));
}

using PR = ChatClient::PrivateResult;
const std::string kLongPrivate(kMessageBound - std::string_view("1104\r9\r\r").size(), 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateSendTest,
    ::testing::Values(
        PrivateSendCase{"sent", true, true, 9, "coming?", PR::kSent, {"1104\r9\rcoming?\r\x1B"}},
        PrivateSendCase{"one_per_line",
                        true,
                        true,
                        9,
                        "a\r\nb\n\n",
                        PR::kSent,
                        {"1104\r9\ra\r\x1B", "1104\r9\rb\r\x1B"}},
        PrivateSendCase{"legacy_server", false, true, 9, "hi", PR::kNotOffered, {}},
        PrivateSendCase{"not_connected", true, false, 9, "hi", PR::kNotConnected, {}},
        PrivateSendCase{"cannot_receive", true, true, 12, "hi", PR::kCannotReceive, {}},
        PrivateSendCase{"no_such_row", true, true, 5, "hi", PR::kCannotReceive, {}},
        PrivateSendCase{"empty", true, true, 9, "", PR::kEmpty, {}},
        PrivateSendCase{"breaks_only", true, true, 9, "\r\n\n", PR::kEmpty, {}},
        PrivateSendCase{"longest",
                        true,
                        true,
                        9,
                        kLongPrivate,
                        PR::kSent,
                        {PrivateSendMessage({9, kLongPrivate})}},
        PrivateSendCase{"too_long_sends_no_line",
                        true,
                        true,
                        9,
                        "first\n" + kLongPrivate + "a",
                        PR::kTooLong,
                        {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrivateClientTest, DeliveredMessagesAndAnswersReachTheWindow) {
  Offered();
  Read(PrivateDeliveredMessage({"sea", 9, "yes"}) + "6108\rsea\rx\rdamaged\r\x1B" +
       PrivateAnswerMessage({9, PrivateOutcome::kDelivered}) +
       PrivateAnswerMessage({12, PrivateOutcome::kCannotReceive}) + "6109\r9\r7\r\x1B");
  EXPECT_EQ(view.privates, (std::vector<PrivateDelivered>{{"sea", 9, "yes"}}));
  EXPECT_EQ(view.answers, (std::vector<PrivateAnswer>{{9, PrivateOutcome::kDelivered},
                                                      {12, PrivateOutcome::kCannotReceive}}));
  // Nothing of it is a chat line, nor moves what the next hello asks after.
  EXPECT_TRUE(view.memo.empty());
  EXPECT_EQ(client.Seen(), Hello{});
}

}  // namespace
}  // namespace chat
