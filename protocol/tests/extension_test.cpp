// SPDX-License-Identifier: MIT
// The extension's messages: their bytes, and what a receiver reads of bytes
// it did not build itself.

#include "protocol/extension.h"

#include <cstdint>
#include <ctime>

#include <gtest/gtest.h>

#include "testsupport/bytes.h"

namespace chat::test {
namespace {

// `bytes` must end in its ESC, since the last byte is cut off unchecked. A message of blanks only
// makes value() throw, which fails the test.
Message Parsed(std::string_view bytes) {
  // The message as a receiver sees it: its bytes before the ESC.
  return ParseMessage(bytes.substr(0, bytes.size() - 1)).value();
}

TEST(ExtensionBytesTest, EachMessageHasItsFieldsInOrder) {
  // Default values still write their fields, empty where there is no number, so later fields keep
  // their positions.
  EXPECT_EQ(Bytes(HelloMessage({})), Bytes("1101\r2\r\r\r\x1B"));
  EXPECT_EQ(Bytes(HelloMessage({"ab12", 42})), Bytes("1101\r2\rab12\r42\r\x1B"));
  // The version is the last member of Hello but the first field after the code.
  EXPECT_EQ(Bytes(HelloMessage({"ab12", 42, 1})), Bytes("1101\r1\rab12\r42\r\x1B"));
  EXPECT_EQ(Bytes(StampedLineMessage({"sky says", 7, 1798192800})),
            Bytes("6002\rsky says\r7\r1798192800\r\x1B"));
  // The host mark is an extra field 4, written only when true; the unmarked line above ends after
  // its time.
  EXPECT_EQ(Bytes(StampedLineMessage({"boss says", 8, 1798192800}, true)),
            Bytes("6002\rboss says\r8\r1798192800\r1\r\x1B"));
  EXPECT_EQ(Bytes(ReplayedLineMessage({"x", 1, 0})), Bytes("6102\rx\r1\r0\r\x1B"));
  EXPECT_EQ(Bytes(ReplayEndMessage({"ab12", 9, 3})), Bytes("6103\rab12\r9\r3\r\x1B"));
  EXPECT_EQ(Bytes(ListWithHostRow("6001\r\"a\"\r\x1B", 2)), Bytes("6001\r\"a\"\r2\r\x1B"));
  // Without a host row the list comes back byte for byte, with no empty field added.
  EXPECT_EQ(Bytes(ListWithHostRow("6001\r\"a\"\r\x1B", std::nullopt)), Bytes("6001\r\"a\"\r\x1B"));
  EXPECT_EQ(Bytes(MemberJoinedMessage({17, "sea \xA8\xD3\xA6\xDB:10.0.0.2", false})),
            Bytes("6104\r17\rsea \xA8\xD3\xA6\xDB:10.0.0.2\r0\r\x1B"));
  EXPECT_EQ(Bytes(MemberJoinedMessage({3, "boss", true})), Bytes("6104\r3\rboss\r1\r\x1B"));
  EXPECT_EQ(Bytes(MemberLeftMessage(17)), Bytes("6105\r17\r\x1B"));
  // The fields after the list are the host's row, the ids joined by LF, and the number of ids.
  EXPECT_EQ(Bytes(ListWithIds("6001\r\"a\"\n\"b\"\r\x1B", 1, {4, 9})),
            Bytes("6001\r\"a\"\n\"b\"\r1\r4\n9\r2\r\x1B"));
  // The absent host row leaves an empty field 2 here, unlike in ListWithHostRow, so that the ids
  // stay in field 3.
  EXPECT_EQ(Bytes(ListWithIds("6001\r\"a\"\r\x1B", std::nullopt, {4})),
            Bytes("6001\r\"a\"\r\r4\r1\r\x1B"));
  EXPECT_EQ(Bytes(ListWithIds("6001\r\r\x1B", std::nullopt, {})), Bytes("6001\r\r\r\r0\r\x1B"));
}

TEST(ExtensionBytesTest, WhatIsBuiltReadsBack) {
  // A count of 0 and an absent count must stay distinct through the round trip, hence both the
  // default Hello and the one with 0.
  for (const Hello& hello :
       {Hello{}, Hello{"ab12", 0}, Hello{"ab12", UINT64_MAX}, Hello{"ab12", 5, 1}}) {
    EXPECT_EQ(ParseHello(Parsed(HelloMessage(hello))), hello);
  }
  // The time is signed: -5 must survive, although ParseCount refuses a minus sign.
  const StampedLine line{"sky\xBB\xA1: hi", 12, -5};
  EXPECT_EQ(ParseStampedLine(Parsed(StampedLineMessage(line))), line);
  // One parser serves both live (6002) and replayed (6102) lines.
  EXPECT_EQ(ParseStampedLine(Parsed(ReplayedLineMessage(line))), line);
  const ReplayEnd end{"r", 10, 4};
  EXPECT_EQ(ParseReplayEnd(Parsed(ReplayEndMessage(end))), end);
  // Row 0 is a real row, so it must not be confused with nullopt.
  EXPECT_EQ(ParseHostRow(Parsed(ListWithHostRow("6001\r\r\x1B", 0))), 0u);
  // The empty row text lies between two other fields, where SplitText's trimming of the message's
  // ends cannot reach it; the LF and the double blank in the other text are kept for the same
  // reason.
  for (const MemberJoined& member :
       {MemberJoined{0, "", false}, MemberJoined{UINT32_MAX, "a\nb  c", true}}) {
    EXPECT_EQ(ParseMemberJoined(Parsed(MemberJoinedMessage(member))), member);
  }
  EXPECT_EQ(ParseMemberLeft(Parsed(MemberLeftMessage(42))), 42u);
  for (const std::vector<std::uint64_t>& ids :
       {std::vector<std::uint64_t>{}, {7}, {1, 2, UINT64_MAX}}) {
    // The list holds one row whatever the number of ids, so ParseListIds checks the ids against
    // their own count field, not against the rows. No ids with count 0 reads as an empty vector,
    // not as nullopt.
    const Message list = Parsed(ListWithIds("6001\r\"a\"\r\x1B", 0, ids));
    EXPECT_EQ(ParseListIds(list), ids);
    EXPECT_EQ(ParseHostRow(list), 0u);
  }
}

// The host mark is read only where a server of ours puts it: on a stamped
// 6002, as field 4 "1".
TEST(ExtensionBytesTest, HostMarkOnlyOnAStampedLine) {
  struct Case {
    const char* name;
    std::string message;
    bool host;
  };
  for (const Case& c : {
           // Field 4 must be exactly "1": the blank in " 1" survives because only the ends of the
           // whole message are trimmed. A "1" after empty number fields does not count either, as
           // that line has no stamp.
           Case{"built_with_mark", StampedLineMessage({"a", 1, 2}, true), true},
           Case{"built_without_mark", StampedLineMessage({"a", 1, 2}), false},
           Case{"other_value", "6002\ra\r1\r2\r2\r\x1B", false},
           Case{"blank_around_it", "6002\ra\r1\r2\r 1\r\x1B", false},
           Case{"legacy_line_with_a_one", "6002\ra\r\r\r1\r\x1B", false},
           Case{"replayed_line", "6102\ra\r1\r2\r1\r\x1B", false},
           Case{"later_fields_after_it", "6002\ra\r1\r2\r1\rmore\r\x1B", true},
       }) {
    EXPECT_EQ(ParseHostMark(Parsed(c.message)), c.host) << c.name;
  }
}

// What a legacy server sends, or a damaged message, reads as "not stamped",
// "no row", "no end": never a wrong number.
TEST(ExtensionBytesTest, MissingOrBadNumbersReadAsAbsent) {
  EXPECT_EQ(ParseStampedLine(Parsed("6002\rsky says hi\r\x1B")), std::nullopt);
  // An id without a time is no stamp; both numbers are needed.
  EXPECT_EQ(ParseStampedLine(Parsed("6002\rx\r7\r\x1B")), std::nullopt);
  EXPECT_EQ(ParseStampedLine(Parsed("6002\rx\r-7\r1\r\x1B")), std::nullopt);
  EXPECT_EQ(ParseStampedLine(Parsed("6002\rx\r7\r+1\r\x1B")), std::nullopt);
  EXPECT_EQ(ParseHostRow(Parsed("6001\r\"a\"\r\x1B")), std::nullopt);
  EXPECT_EQ(ParseHostRow(Parsed("6001\r\"a\"\r 1\r\x1B")), std::nullopt);
  EXPECT_EQ(ParseReplayEnd(Parsed("6103\rr\r9\r\x1B")), std::nullopt);
  // A bad number costs only itself: the text and the version beside it are still read.
  EXPECT_EQ(ParseHello(Parsed("1101\r1\rr\rx9\r\x1B")), (Hello{"r", std::nullopt, 1}));
  // An unreadable version reads as 0, not as the default 2 of a new Hello.
  EXPECT_EQ(ParseHello(Parsed("1101\rv2\rr\r\x1B")).version, 0u);
  EXPECT_EQ(ParseMemberJoined(Parsed("6104\rx\rrow\r\x1B")), std::nullopt);
  EXPECT_EQ(ParseMemberJoined(Parsed("6104\r\x1B")), std::nullopt);
  EXPECT_EQ(ParseMemberLeft(Parsed("6105\r-1\r\x1B")), std::nullopt);
  // A list without ids (a legacy list, or one with the host's row only), or
  // with a damaged one, names no ids: the client cannot apply changes to it.
  EXPECT_EQ(ParseListIds(Parsed("6001\r\"a\"\r\x1B")), std::nullopt);
  // The 0 here is the host's row, with no id fields after it.
  EXPECT_EQ(ParseListIds(Parsed("6001\r\"a\"\r0\r\x1B")), std::nullopt);
  // Two ids are announced, but the text after the LF is empty, and an empty id is not taken as 0.
  EXPECT_EQ(ParseListIds(Parsed("6001\r\"a\"\n\"b\"\r0\r4\n\r2\r\x1B")), std::nullopt);
  EXPECT_EQ(ParseListIds(Parsed("6001\r\"a\"\n\"b\"\r0\r4\nz\r2\r\x1B")), std::nullopt);
  // Both ids are well formed, yet the count says 3, so the whole list of ids is refused.
  EXPECT_EQ(ParseListIds(Parsed("6001\r\"a\"\n\"b\"\r0\r4\n5\r3\r\x1B")), std::nullopt);
  EXPECT_EQ(ParseListIds(Parsed("6001\r\r\r7\r0\r\x1B")), std::nullopt);
}

// The private messages: their bytes, what reads back, and what a damaged one
// reads as.
TEST(PrivateMessageBytesTest, BuiltReadBackAndDamaged) {
  EXPECT_EQ(Bytes(PrivateSendMessage({17, "coming?"})), Bytes("1104\r17\rcoming?\r\x1B"));
  EXPECT_EQ(Bytes(PrivateDeliveredMessage({"sky", 4, "\xA6\x6E"})),
            Bytes("6108\rsky\r4\r\xA6\x6E\r\x1B"));
  // The outcome travels as its number: kDelivered is 0 and kTooLong is 3.
  EXPECT_EQ(Bytes(PrivateAnswerMessage({17, PrivateOutcome::kDelivered})),
            Bytes("6109\r17\r0\r\x1B"));
  EXPECT_EQ(Bytes(PrivateAnswerMessage({17, PrivateOutcome::kTooLong})),
            Bytes("6109\r17\r3\r\x1B"));
  EXPECT_EQ(Bytes(PrivateReceiversMessage({4, 9})), Bytes("6107\r4\n9\r2\r\x1B"));
  EXPECT_EQ(Bytes(PrivateReceiversMessage({})), Bytes("6107\r\r0\r\x1B"));

  const PrivateSend send{UINT64_MAX, "a  b"};
  EXPECT_EQ(ParsePrivateSend(Parsed(PrivateSendMessage(send))), send);
  // The empty text comes last, so trimming removes its field along with the closing CR, and the
  // parser must read a missing text as empty. The blanks after "sky" are inside the message and
  // stay.
  const PrivateDelivered delivered{"sky \t", 3, ""};
  EXPECT_EQ(ParsePrivateDelivered(Parsed(PrivateDeliveredMessage(delivered))), delivered);
  for (const PrivateOutcome outcome : {PrivateOutcome::kDelivered, PrivateOutcome::kGone,
                                       PrivateOutcome::kCannotReceive, PrivateOutcome::kTooLong}) {
    const PrivateAnswer answer{5, outcome};
    EXPECT_EQ(ParsePrivateAnswer(Parsed(PrivateAnswerMessage(answer))), answer);
  }
  const std::vector<std::uint64_t> ids{1, 2, UINT64_MAX};
  EXPECT_EQ(ParsePrivateReceivers(Parsed(PrivateReceiversMessage(ids))), ids);

  EXPECT_EQ(ParsePrivateSend(Parsed("1104\r\rhi\r\x1B")), std::nullopt);
  EXPECT_EQ(ParsePrivateSend(Parsed("1104\r-3\rhi\r\x1B")), std::nullopt);
  EXPECT_EQ(ParsePrivateDelivered(Parsed("6108\rsky\rx\rhi\r\x1B")), std::nullopt);
  // 4 is one past kTooLong, so it names no outcome.
  EXPECT_EQ(ParsePrivateAnswer(Parsed("6109\r5\r4\r\x1B")), std::nullopt);
  // A missing outcome must not become 0, which would report the message as delivered.
  EXPECT_EQ(ParsePrivateAnswer(Parsed("6109\r5\r\x1B")), std::nullopt);
  EXPECT_EQ(ParsePrivateAnswer(Parsed("6109\r\r0\r\x1B")), std::nullopt);
  // The count must match exactly: two ids are refused with 3 announced, and with 1 in the next
  // check.
  EXPECT_EQ(ParsePrivateReceivers(Parsed("6107\r4\n9\r3\r\x1B")), std::nullopt);
  EXPECT_EQ(ParsePrivateReceivers(Parsed("6107\r4\n9\r1\r\x1B")), std::nullopt);
  EXPECT_EQ(ParsePrivateReceivers(Parsed("6107\r4\n\r2\r\x1B")), std::nullopt);
  // Without its count the list may have been cut short, so even a single good id is refused.
  EXPECT_EQ(ParsePrivateReceivers(Parsed("6107\r4\r\x1B")), std::nullopt);
}

struct CountCase {
  const char* name;
  std::string_view text;
  std::optional<std::uint64_t> value;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
  // raw bytes.
  friend void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }
};

class ParseCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(ParseCountTest, TakesPlainDecimalOnly) {
  EXPECT_EQ(ParseCount(GetParam().text), GetParam().value);
}

// ParseCount is stricter than TextToInt, which takes signs and hexadecimal digits. The largest
// value is 2^64 - 1; one more must give nullopt instead of wrapping to 0. The last argument names
// each test after its case, so the names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseCountTest,
    ::testing::Values(CountCase{"zero", "0", 0}, CountCase{"leading_zero", "007", 7},
                      CountCase{"largest", "18446744073709551615", UINT64_MAX},
                      CountCase{"too_large", "18446744073709551616", std::nullopt},
                      CountCase{"empty", "", std::nullopt}, CountCase{"sign", "+1", std::nullopt},
                      CountCase{"minus", "-1", std::nullopt},
                      CountCase{"trailing_blank", "1 ", std::nullopt},
                      CountCase{"hex", "0x10", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimePrefixTest, MonthDayHourMinuteInLocalTime) {
  // 2026-12-25 10:00:30 in the zone the test runs in.
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026.
  local.tm_year = 126;
  local.tm_mon = 11;
  local.tm_mday = 25;
  local.tm_hour = 10;
  // The seconds are set to show that the prefix drops them.
  local.tm_sec = 30;
  // -1 lets mktime work out whether daylight saving time applies.
  local.tm_isdst = -1;
  // mktime reads the fields as local time, so the expected text is the same in whatever zone the
  // test runs.
  EXPECT_EQ(TimePrefix(std::mktime(&local)), "[12/25 10:00] ");
}

}  // namespace
}  // namespace chat::test
