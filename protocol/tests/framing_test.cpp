// SPDX-License-Identifier: MIT
// Building messages and cutting received text back into messages and fields.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/errors.h"
#include "protocol/fields.h"
#include "protocol/messages.h"
#include "testsupport/bytes.h"

namespace chat {
namespace {

using test::Bytes;
using test::BytesList;
using test::ToBytes;

using namespace std::string_literals;

// A separator follows each field, the last one included, so an empty last field can be told from a
// missing one: {1002, "sky", ""} ends in two CRs before the ESC, {1001, "sky"} in one. The cutting
// tests below show that the receiving side does not keep this difference.
TEST(JoinFieldsTest, EveryFieldGetsItsSeparatorAndTheMessageOneTerminator) {
  const std::string_view cr = "\x0D", esc = "\x1B";
  EXPECT_EQ(Bytes(JoinFields({1003}, cr, esc)), Bytes("1003\x0D\x1B"));
  EXPECT_EQ(Bytes(JoinFields({1001, "sky"}, cr, esc)), Bytes("1001\x0Dsky\x0D\x1B"));
  EXPECT_EQ(Bytes(JoinFields({1002, "sky", ""}, cr, esc)), Bytes("1002\x0Dsky\x0D\x0D\x1B"));
  // Texts go out byte for byte, NUL and Big5 included.
  const std::vector<FieldValue> values{6002, "a\0b"s, "\xBB\xA1\x3A\x20"};
  // The literal is split after "6002\x0D" because a hex escape takes in every hex digit that
  // follows: "\x0Da" would be the single escape 0xDA. The s suffix covers the joined literal and
  // keeps its NUL, where a plain character pointer would end the text.
  EXPECT_EQ(Bytes(JoinFields(values, cr, esc)), Bytes("6002\x0D"
                                                      "a\0b\x0D\xBB\xA1\x3A\x20\x0D\x1B"s));
}

// An empty argument still takes up a field, as in the login and the online list below. SayMessage
// sends name and text as two fields, while ChatLineMessage sends one field in which name, kSays
// and text are already joined.
TEST(BuildersTest, TheFiveMessagesOnTheWire) {
  EXPECT_EQ(Bytes(LoginMessage("sky")), Bytes("1001\x0Dsky\x0D\x1B"));
  EXPECT_EQ(Bytes(LoginMessage("")), Bytes("1001\x0D\x0D\x1B"));
  EXPECT_EQ(Bytes(SayMessage("sky", "hi")), Bytes("1002\x0Dsky\x0Dhi\x0D\x1B"));
  EXPECT_EQ(Bytes(SayMessage(kHostName, "hi")),
            Bytes("1002\x0D\x5B\xAF\xB8\xAA\xF8\x5D\x3A\x0Dhi\x0D\x1B"));
  EXPECT_EQ(Bytes(LeaveMessage()), Bytes("1003\x0D\x1B"));
  EXPECT_EQ(Bytes(OnlineListMessage("")), Bytes("6001\x0D\x0D\x1B"));
  EXPECT_EQ(Bytes(ChatLineMessage("sky"s + std::string(kSays) + "hi")),
            Bytes("6002\x0Dsky\xBB\xA1\x3A\x20hi\x0D\x1B"));
}

struct SplitCase {
  // Also becomes the last part of the test's name through the lambda at the end of the suite, so
  // it must be unique within the suite and hold only letters, digits and underscores.
  const char* name;
  // GoogleTest finds this by argument-dependent lookup and prints the case by its name instead of
  // dumping the bytes of the struct.
  friend void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }
  std::string text;
  std::string separator;
  BytesList items;
};

class SplitTextTest : public ::testing::TestWithParam<SplitCase> {};

// The order matters: bytes 0x00-0x20 go from both ends of the whole text first, so a CR at the end
// is gone before the cut and adds no empty item. A comma is not trimmed, so "a," does give one.
TEST_P(SplitTextTest, TrimsThenCutsAtEverySeparator) {
  EXPECT_EQ(ToBytes(SplitText(GetParam().text, GetParam().separator)), GetParam().items);
}

// In the trimming case "a\0 \x0D b" is left after the ends are cut, and the CR then gives "a\0 "
// and " b": blanks next to an inner separator stay. "a:::b" is cut at offset 1 by "::" and the
// search goes on after it, which leaves ":b". With two messages, trimming takes the final ESC and
// the CR before it, so only the first message keeps its closing CR. An empty separator leaves the
// trimmed text as one item.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTextTest,
    ::testing::Values(
        SplitCase{"empty_gives_one_empty_item", "", "\x0D", {""}},
        SplitCase{"blanks_only_give_one_empty_item", " \t\x0D\x0A\x1B\0 "s, "\x0D", {""}},
        SplitCase{"no_separator", "a", ",", {"a"}},
        SplitCase{"one_separator", "a,b", ",", {"a", "b"}},
        SplitCase{"separators_in_a_row_give_an_empty_item", "a,,b", ",", {"a", "", "b"}},
        SplitCase{"leading_separator", ",a", ",", {"", "a"}},
        SplitCase{"trailing_separator", "a,", ",", {"a", ""}},
        SplitCase{"both_ends", ",a,", ",", {"", "a", ""}},
        SplitCase{"empty_field_inside", "1001\x0D\x0Dsky\x0D", "\x0D", {"1001", "", "sky"}},
        SplitCase{"trim_removes_nul_and_controls_at_both_ends_only",
                  "\0\x01 \x1F"
                  "a\0 \x0D b\x20\x0D\x1B\0"s,
                  "\x0D",
                  {"a\0 "s, " b"}},
        SplitCase{"bytes_above_space_survive_trimming",
                  "\x7F"
                  "a\xFF",
                  ",",
                  {"\x7F"
                   "a\xFF"}},
        SplitCase{"big5_is_not_trimmed", "\xA8\xD3\xA6\xDB", ",", {"\xA8\xD3\xA6\xDB"}},
        SplitCase{"empty_separator_is_never_found", "  a,b  ", "", {"a,b"}},
        SplitCase{"longer_separator_leftmost_first", "a:::b", "::", {"a", ":b"}},
        SplitCase{"two_messages_at_esc",
                  "1001\x0Dsky\x0D\x1B"
                  "1002\x0Dsky\x0Dhi\x0D\x1B",
                  "\x1B",
                  {"1001\x0Dsky\x0D", "1002\x0Dsky\x0Dhi"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct IntCase {
  const char* name;
  friend void PrintTo(const IntCase& c, std::ostream* out) { *out << c.name; }
  std::string text;
  std::optional<std::int32_t> value;  // nothing: the conversion fails
};

class TextToIntTest : public ::testing::TestWithParam<IntCase> {};

// One body serves both suites: a case with a value must convert to it, a case without one must
// throw EConvertError with the exact text.
TEST_P(TextToIntTest, ConvertsOrFailsWithTheTextInTheMessage) {
  const IntCase& c = GetParam();
  // Asks whether a value is present, not whether it is nonzero, so the cases expecting 0 are
  // compared as well.
  if (c.value) {
    EXPECT_EQ(TextToInt(c.text), *c.value);
    return;
  }
  // Caught by hand because the message is checked too. Without the ADD_FAILURE after the call, a
  // conversion that wrongly succeeds would let the test pass.
  try {
    const std::int32_t value = TextToInt(c.text);
    ADD_FAILURE() << "converted to " << value;
  } catch (const EConvertError& e) {
    // The offending text is quoted unchanged, with its leading tab, NUL or Big5 bytes.
    EXPECT_EQ(Bytes(e.Message()), Bytes("'" + c.text + "' is not a valid integer value"));
  }
}

// Hex digits give a 32-bit pattern: $3E9 is 3*256 + 14*16 + 9 = 1001, $FFFFFFFF is -1 and
// $80000000 is INT32_MIN, although decimal 2147483648 is out of range. Leading zeros do not count
// towards the eight hex digits.
INSTANTIATE_TEST_SUITE_P(
    Accepted, TextToIntTest,
    ::testing::Values(IntCase{"plain", "1001", 1001}, IntCase{"plus", "+1001", 1001},
                      IntCase{"leading_zero", "01001", 1001}, IntCase{"dollar", "$3E9", 1001},
                      IntCase{"x_lower", "x3e9", 1001}, IntCase{"X_upper", "X3E9", 1001},
                      IntCase{"zero_x", "0x3e9", 1001}, IntCase{"zero_X", "0X3E9", 1001},
                      IntCase{"leading_spaces", "   1001", 1001}, IntCase{"zero", "0", 0},
                      IntCase{"minus_zero", "-0", 0}, IntCase{"max", "2147483647", 2147483647},
                      IntCase{"min", "-2147483648", INT32_MIN},
                      IntCase{"many_leading_zeros", "0000000000002147483647", 2147483647},
                      IntCase{"hex_all_ones", "$FFFFFFFF", -1},
                      IntCase{"hex_sign_bit", "$80000000", INT32_MIN},
                      IntCase{"hex_leading_zeros_beyond_eight", "$000000000FFFFFFFF", -1},
                      IntCase{"space_then_hex", " $10", 16}),
    [](const auto& info) { return std::string(info.param.name); });

// Only leading spaces are skipped; a tab, a NUL or a trailing space fails. A sign does not combine
// with a hex prefix, and 0x is a prefix only at the start of the number, so "00x1" fails. The NUL
// literal is split because "\01001" would start with the octal escape \010.
INSTANTIATE_TEST_SUITE_P(
    Rejected, TextToIntTest,
    ::testing::Values(
        IntCase{"empty", "", {}}, IntCase{"spaces_only", "   ", {}},
        IntCase{"trailing_space", "1001 ", {}}, IntCase{"lone_minus", "-", {}},
        IntCase{"lone_plus", "+", {}}, IntCase{"lone_dollar", "$", {}},
        IntCase{"zero_x_without_digit", "0x", {}}, IntCase{"above_max", "2147483648", {}},
        IntCase{"below_min", "-2147483649", {}}, IntCase{"far_above_max", "99999999999", {}},
        IntCase{"minus_hex", "-$3E9", {}}, IntCase{"plus_hex", "+0x10", {}},
        IntCase{"hex_nine_digits", "$1FFFFFFFF", {}}, IntCase{"hex_bad_digit", "$3G", {}},
        IntCase{"decimal_with_hex_digit", "10A", {}}, IntCase{"tab_not_skipped", "\t1001", {}},
        IntCase{"nul_not_skipped",
                "\0"
                "1001"s,
                {}},
        IntCase{"space_after_sign", "- 1", {}}, IntCase{"double_sign", "--1", {}},
        IntCase{"prefix_after_zeros", "00x1", {}}, IntCase{"big5", "\xA8\xD3", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The last byte is compared with '.', 0x2E: '-' is 0x2D and gets nothing, '/' is 0x2F and gets a
// period. 0xD3 is 211 unsigned but would be -45 as a signed char and then miss its period. Empty
// text has no last byte and stays empty.
TEST(ErrorBoxTextTest, AddsAPeriodOnlyAfterABytePastThePeriod) {
  EXPECT_EQ(Bytes(ErrorBoxText("")), Bytes(""));
  EXPECT_EQ(Bytes(ErrorBoxText("'x' is not a valid integer value")),
            Bytes("'x' is not a valid integer value."));
  EXPECT_EQ(Bytes(ErrorBoxText("done.")), Bytes("done."));
  EXPECT_EQ(Bytes(ErrorBoxText("a-")), Bytes("a-"));  // '-' sorts before '.'
  EXPECT_EQ(Bytes(ErrorBoxText("a/")), Bytes("a/."));
  EXPECT_EQ(Bytes(ErrorBoxText("\xA8\xD3")), Bytes("\xA8\xD3."));  // a high byte counts unsigned
}

struct ParseCase {
  const char* name;
  friend void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }
  std::string bytes;  // one message before its ESC
  std::int32_t code;
  // Item 0 is the code's own text as received, so the first real field is at index 1.
  BytesList fields;
};

class ParseMessageTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseMessageTest, CutsAtCrAndConvertsTheCode) {
  const std::optional<Message> message = ParseMessage(GetParam().bytes);
  // ASSERT rather than EXPECT: the lines below dereference the optional, which must not happen
  // when it is empty.
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->code, GetParam().code);
  EXPECT_EQ(ToBytes(message->fields), GetParam().fields);
}

// The whole message is trimmed before it is cut at CR, so the outcome depends on a field's place:
// " sky " in the middle keeps its blanks, while "hi  " at the end loses them and an empty last
// field vanishes altogether. "1002\x0Dsky\x0D\x0D" shrinks to "1002\x0Dsky" and gives two fields.
// A CR inside a text is not escaped and simply makes one more field.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMessageTest,
    ::testing::Values(
        ParseCase{"say", "1002\x0Dsky\x0Dhi\x0D", 1002, {"1002", "sky", "hi"}},
        ParseCase{"trailing_blanks_of_last_field_lost",
                  "1002\x0Dsky\x0Dhi  \x0D",
                  1002,
                  {"1002", "sky", "hi"}},
        ParseCase{
            "middle_field_keeps_blanks", "1002\x0D sky \x0Dhi\x0D", 1002, {"1002", " sky ", "hi"}},
        ParseCase{
            "leading_blanks_of_first_field_lost", "\x0A\t 1001\x0Dsky\x0D", 1001, {"1001", "sky"}},
        ParseCase{"empty_last_field_lost", "1002\x0Dsky\x0D\x0D", 1002, {"1002", "sky"}},
        ParseCase{"blank_last_field_lost", "1002\x0Dsky\x0D \t\x0D", 1002, {"1002", "sky"}},
        ParseCase{"empty_middle_field_kept", "1002\x0D\x0Dhi\x0D", 1002, {"1002", "", "hi"}},
        ParseCase{"cr_inside_a_field_cuts_it",
                  "1002\x0Dsky\x0D"
                  "a\x0D"
                  "b\x0D",
                  1002,
                  {"1002", "sky", "a", "b"}},
        ParseCase{"code_only", "1003\x0D", 1003, {"1003"}},
        ParseCase{"code_by_its_value", "$3E9\x0Dsky\x0D", 1001, {"$3E9", "sky"}},
        ParseCase{"online_list_without_entries", "6001\x0D\x0D", 6001, {"6001"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Trimming leaves nothing here, and that is reported as no message rather than as a conversion
// error, although TextToInt alone rejects an empty text.
TEST(ParseMessageTest, BlankBytesHoldNoMessage) {
  for (const std::string& bytes : {""s, " "s, "\x0D\x0D"s, "\0\t\x0A \x1F"s}) {
    EXPECT_EQ(ParseMessage(bytes), std::nullopt) << ::testing::PrintToString(Bytes(bytes));
  }
}

// An empty login name arrives this way: the bytes of LoginMessage("") lose their closing CRs to
// trimming, so only the code is left and field 1 does not exist.
TEST(ParseMessageTest, MissingFieldReadsAsEmpty) {
  const std::optional<Message> message = ParseMessage("1001\x0D");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(Bytes(message->Field(1)), Bytes(""));
}

// Only the ends of the whole message are trimmed, so the blank in "1001 \x0D sky" stays with the
// code, and a trailing space makes the conversion fail.
TEST(ParseMessageTest, CodeThatIsNoIntegerFailsWithItsText) {
  const std::pair<std::string, std::string> cases[] = {
      {"hi\x0Dsky\x0D", "'hi' is not a valid integer value"},
      // The second piece of a message cut across reads: its text up to the first CR.
      {"y\xBB\xA1\x3A\x20hi\x0D", "'y\xBB\xA1\x3A\x20hi' is not a valid integer value"},
      {"1001 \x0D sky", "'1001 ' is not a valid integer value"},
  };
  for (const auto& [bytes, text] : cases) {
    try {
      ParseMessage(bytes);
      ADD_FAILURE() << "no failure for " << ::testing::PrintToString(Bytes(bytes));
    } catch (const EConvertError& e) {
      EXPECT_EQ(Bytes(e.Message()), Bytes(text));
    }
  }
}

}  // namespace
}  // namespace chat
