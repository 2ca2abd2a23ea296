// SPDX-License-Identifier: MIT
// The load generator's own bytes: the says it sends, the relayed lines it
// accepts, the codes it reads and how it cuts a stream into messages.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/chat_wire.h"
#include "protocol/extension.h"
#include "protocol/messages.h"
#include "protocol/online_list.h"
#include "testsupport/bytes.h"

namespace chat::bench {
namespace {

using test::Bytes;
using test::BytesList;
using namespace std::string_literals;

// Client 7's line 12, sent 345 ns after the start, as the server relays it
// (up to its ESC), written out byte for byte.
const std::string kRelayed =
    "6002\r"
    "c00007"
    "\xBB\xA1\x3A\x20"
    "00000012 0000000000000345 \xB4\xFA\xB8\xD5\r";

// The say the sender of that line writes: its template with the text rewritten.
std::string SayOf(std::string_view nick, std::uint64_t seq, std::uint64_t stamp) {
  // MakeSayTemplate lays out the whole message once, and text_at is where its text begins, so
  // WriteText can overwrite the two numbers in place without building the message again.
  SayTemplate say = MakeSayTemplate(nick);
  WriteText(say.bytes.data() + say.text_at, seq, stamp);
  return say.bytes;
}

// The '?' filler makes an incomplete WriteNick visible: a byte it left untouched would stay '?'
// and fail the comparison with c00007.
std::string Nick(std::uint64_t index) {
  std::string nick(kNickSize, '?');
  WriteNick(nick.data(), index);
  return nick;
}

TEST(BenchWireTest, EachSayIsTheProtocolsSayOfItsText) {
  EXPECT_EQ(Bytes(Nick(7)), Bytes("c00007"));
  // The sequence number is padded to 8 digits and the stamp to 16, so 12 becomes 00000012 and the
  // length of a say does not depend on its numbers.
  EXPECT_EQ(Bytes(SayOf("c00007", 12, 345)),
            Bytes("1002\rc00007\r00000012 0000000000000345 \xB4\xFA\xB8\xD5\r\x1B"));
  // The template is rewritten whole: a later line leaves nothing of an earlier one.
  SayTemplate say = MakeSayTemplate("c99999");
  // Nines fill both fields to their full width, 8 and 16 digits. If the next write of 1 and 2
  // skipped its leading zeros, some of these nines would remain in the text.
  WriteText(say.bytes.data() + say.text_at, 99'999'999, 9'999'999'999'999'999);
  WriteText(say.bytes.data() + say.text_at, 1, 2);
  EXPECT_EQ(Bytes(say.bytes),
            Bytes(SayMessage("c99999", "00000001 0000000000000002 \xB4\xFA\xB8\xD5")));
}

TEST(BenchWireTest, ALineRelayedAsTheServerBuildsItReadsBack) {
  // The server's own builder has to produce kRelayed, so the hand-written bytes that the damage
  // cases start from cannot drift from the protocol. The ESC is added here because kRelayed stops
  // before it.
  EXPECT_EQ(Bytes(ChatLineMessage("c00007"s + std::string(kSays) +
                                  "00000012 0000000000000345 \xB4\xFA\xB8\xD5")),
            Bytes(kRelayed + "\x1B"));
  LineFields line;
  // An assertion rather than an expectation, since the fields are worth comparing only after a
  // successful read.
  ASSERT_TRUE(ReadChatLine(kRelayed, line));
  EXPECT_EQ(line.from, 7u);
  EXPECT_EQ(line.seq, 12u);
  EXPECT_EQ(line.stamp, 345u);
}

// One edit to kRelayed, applied as a string replace. With at 44, erase 1 and an empty insert, the
// last byte of the word goes and the CR moves from 45 to 44.
struct DamageCase {
  const char* name;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a
  // dump of the object's bytes.
  friend void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }
  std::size_t at;      // where the damage begins
  std::size_t erase;   // bytes taken out there
  std::string insert;  // bytes put in their place
};

class DamagedLineTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedLineTest, IsNoneOfOurs) {
  std::string damaged = kRelayed;
  // An offset equal to the size appends: kRelayed has 46 bytes, so a_byte_long at 46 adds a second
  // CR. A larger offset would make replace throw std::out_of_range.
  damaged.replace(GetParam().at, GetParam().erase, GetParam().insert);
  LineFields line;
  // Shown in hex because the line holds Big5 bytes and control characters that would not print
  // legibly.
  EXPECT_FALSE(ReadChatLine(damaged, line)) << test::ToHex(damaged);
}

// Offsets in kRelayed: code 0, nickname 5, says 11, seq 15, stamp 24, word 41, CR 45.
INSTANTIATE_TEST_SUITE_P(
    Lines, DamagedLineTest,
    ::testing::Values(DamageCase{"replayed_code", 0, 4, "6102"},
                      DamageCase{"code_without_field_end", 4, 1, "0"},
                      DamageCase{"nickname_of_another_kind", 5, 1, "d"},
                      DamageCase{"nickname_not_a_number", 10, 1, "x"},
                      DamageCase{"says_without_its_blank", 14, 1, "_"},
                      DamageCase{"says_another_word", 11, 2, "\xA1\x41"},
                      DamageCase{"sequence_not_a_number", 22, 1, "-"},
                      DamageCase{"no_blank_after_sequence", 23, 1, "0"},
                      DamageCase{"stamp_not_a_number", 24, 1, "+"},
                      DamageCase{"no_blank_after_stamp", 40, 1, "0"},
                      DamageCase{"another_word", 43, 2, "\xA4\x48"},
                      DamageCase{"no_field_end", 45, 1, "\n"},
                      DamageCase{"a_byte_short", 44, 1, ""}, DamageCase{"a_byte_long", 46, 0, "\r"},
                      DamageCase{"host_name", 5, 10, std::string(kHostName) + "\xBB\xA1\x3A"}),
    [](const auto& info) { return std::string(info.param.name); });

// A message without its ESC, and whether its first field is exactly the online list's code.
struct CodeCase {
  const char* name;
  friend void PrintTo(const CodeCase& c, std::ostream* out) { *out << c.name; }
  std::string message;
  bool is_list;
};

class CodeFieldTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CodeFieldTest, ReadExactlyAsSent) {
  // The CR belongs to the match: 6001 followed by CR is a list even with nothing after it, while
  // 60010 shares the four digits and still has to be refused.
  EXPECT_EQ(HasCode<kOnlineList>(GetParam().message), GetParam().is_list);
}

INSTANTIATE_TEST_SUITE_P(Codes, CodeFieldTest,
                         ::testing::Values(CodeCase{"empty_list", "6001\r\r", true},
                                           CodeCase{"code_alone", "6001\r", true},
                                           CodeCase{"no_field_end", "6001", false},
                                           CodeCase{"longer_code", "60010\r", false},
                                           CodeCase{"blank_before", " 6001\r", false},
                                           CodeCase{"chat_line", "6002\rc00001\r", false},
                                           CodeCase{"empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BenchWireTest, CodeFieldsAreHowTheBuildersBeginTheirMessages) {
  // The builders' messages still carry their ESC here, which makes no difference because the code
  // field is at the front.
  EXPECT_TRUE(HasCode<kOnlineList>(OnlineListMessage("a")));
  EXPECT_TRUE(HasCode<kReplayedLine>(ReplayedLineMessage({"a", 1, 2})));
  EXPECT_TRUE(HasCode<kReplayEnd>(ReplayEndMessage({"room", 1, 0})));
  EXPECT_TRUE(HasCode<kMemberJoined>(MemberJoinedMessage({1, "a", false})));
  EXPECT_TRUE(HasCode<kMemberLeft>(MemberLeftMessage(1)));
  // The two codes, 6104 and 6105, differ in their last digit alone, so this catches a comparison
  // that stops short of it.
  EXPECT_FALSE(HasCode<kMemberLeft>(MemberJoinedMessage({1, "a", false})));
}

// A message as received: its bytes before the ESC.
std::string Received(std::string message) {
  // Takes off one byte, the ESC, so the argument must be a complete message from a builder;
  // pop_back on an empty string is undefined.
  message.pop_back();
  return message;
}

// hello goes to ListText as its second argument and is true for the lists that carry ids. rows is
// not checked when text is empty of a value, so its 0 in those cases means nothing.
struct ListCase {
  const char* name;
  friend void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }
  std::string message;  // as received
  bool hello;
  std::optional<Bytes> text;  // the entries' text, or none for no list
  std::int64_t rows;
};

class ListTextTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListTextTest, EntriesAndTheirCount) {
  const std::optional<std::string_view> text = ListText(GetParam().message, GetParam().hello);
  // Presence is compared first, so that past the early return both optionals are known to hold a
  // value and can be dereferenced.
  ASSERT_EQ(text.has_value(), GetParam().text.has_value());
  if (!text) return;
  EXPECT_EQ(Bytes(*text), *GetParam().text);
  EXPECT_EQ(ListRows(*text), GetParam().rows);
}

// Serves as both input and expected text: what ListText cuts out of the message must equal the
// encoded entries byte for byte.
const std::string kTwoEntries = EncodeOnlineList(
    {"c00001"s + std::string(kFrom) + "127.0.0.1", "c00002"s + std::string(kFrom) + "127.0.0.1"});

// Adding host row 1 and ids 4 and 9 must leave the text and its count of 2 unchanged. An empty
// text counts 0 rows, while a single entry without any separator counts 1.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListTextTest,
    ::testing::Values(
        ListCase{"legacy_list", Received(OnlineListMessage(kTwoEntries)), false, kTwoEntries, 2},
        ListCase{"list_with_ids", Received(ListWithIds(OnlineListMessage(kTwoEntries), 1, {4, 9})),
                 true, kTwoEntries, 2},
        ListCase{"empty_room_with_ids", Received(ListWithIds(OnlineListMessage(""), {}, {})), true,
                 Bytes(""), 0},
        ListCase{"one_entry", Received(OnlineListMessage("a")), false, Bytes("a"), 1},
        ListCase{"no_field_end", "6001\ra", false, std::nullopt, 0},
        ListCase{"chat_line", Received(ChatLineMessage("a")), false, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BenchWireTest, EachChangeOfTheListMovesItsRowsByOne) {
  EXPECT_EQ(RowChange(Received(MemberJoinedMessage({3, "a", false}))), 1);
  EXPECT_EQ(RowChange(Received(MemberLeftMessage(3))), -1);
  EXPECT_EQ(RowChange(Received(ReplayEndMessage({"room", 1, 0}))), 0);
  // A whole list is no step up or down, even with one entry in it; its rows are counted from its
  // text by ListRows.
  EXPECT_EQ(RowChange(Received(OnlineListMessage("a"))), 0);
}

// Every message, each handed out once and whole, whichever read a cut falls in.
TEST(SplitMessagesTest, TheSameMessagesAtEveryCut) {
  // Five messages in 71 bytes. The extra ESC after the empty list ends a message of no bytes,
  // which must be handed out as an empty string and not skipped.
  const std::string stream =
      LoginMessage("a") + kRelayed + "\x1B" + OnlineListMessage("") + "\x1B" + ChatLineMessage("b");
  const BytesList expected = {"1001\ra\r", kRelayed, "6001\r\r", "", "6002\rb\r"};
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    // Starting at first includes an empty middle read, which must hand out nothing and keep what
    // is pending. With 71 bytes this makes 72 * 73 / 2 = 2628 pairs of cuts.
    for (std::size_t second = first; second <= stream.size(); ++second) {
      std::string pending;
      BytesList got;
      // Copies each message during the callback, as the view need not outlive it once later reads
      // change pending.
      const auto take = [&](std::string_view m) { got.emplace_back(m); };
      const char* p = stream.data();
      ASSERT_TRUE(SplitMessages(pending, p, p + first, take));
      ASSERT_TRUE(SplitMessages(pending, p + first, p + second, take));
      ASSERT_TRUE(SplitMessages(pending, p + second, p + stream.size(), take));
      EXPECT_EQ(got, expected) << "cut at " << first << " and " << second;
      // The stream ends with an ESC, so no unfinished tail may be left over.
      EXPECT_TRUE(pending.empty());
    }
  }
}

TEST(SplitMessagesTest, AMessagePastTheBoundFailsAndAShorterOneWaits) {
  // Holds no ESC, so nothing completes. Two chunks add up to exactly kMaxMessage, which relies on
  // that bound being even.
  const std::string chunk(kMaxMessage / 2, 'x');
  std::string pending;
  int handed = 0;
  const auto take = [&](std::string_view) { ++handed; };
  ASSERT_TRUE(SplitMessages(pending, chunk.data(), chunk.data() + chunk.size(), take));
  ASSERT_TRUE(SplitMessages(pending, chunk.data(), chunk.data() + chunk.size(), take));
  // The bound is inclusive: a partial message of exactly kMaxMessage bytes still waits, and the
  // single byte that follows makes the call fail.
  EXPECT_EQ(pending.size(), kMaxMessage);
  EXPECT_FALSE(SplitMessages(pending, chunk.data(), chunk.data() + 1, take));
  EXPECT_EQ(handed, 0);
  // The same in one read after a message's end: its tail alone is past the bound.
  const std::string read = "6002\r\x1B" + std::string(kMaxMessage + 1, 'x');
  // Drops the bytes of the first part, which would otherwise be joined to the front of this read's
  // first message.
  pending.clear();
  EXPECT_FALSE(SplitMessages(pending, read.data(), read.data() + read.size(), take));
  // The short message ahead of the tail is still handed out before the call fails, taking the
  // shared counter from 0 to 1.
  EXPECT_EQ(handed, 1);
}

}  // namespace
}  // namespace chat::bench
