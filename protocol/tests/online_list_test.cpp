// SPDX-License-Identifier: MIT
// The online-list text of message 6001, both ways.

#include <gtest/gtest.h>

#include <string>

#include "protocol/messages.h"
#include "protocol/online_list.h"
#include "testsupport/bytes.h"

namespace chat {
namespace {

using test::Bytes;
using test::BytesList;
using test::ToBytes;

using namespace std::string_literals;

// An entry as the server builds it: nickname, "  來自:", dotted address.
std::string Entry(std::string_view nickname, std::string_view address) {
  // The views are turned into strings first because operator+ does not join a string with a
  // string_view.
  return std::string(nickname) + std::string(kFrom) + std::string(address);
}

// Each entry is 3 + 2 + 5 + 11 = 21 bytes, or 23 with its quotes; two of them and the LF between
// make 47. The message adds the 4 digits of the code, two CRs and the ESC, giving 54.
TEST(OnlineListTest, TwoMembersMakeTheKnown54ByteMessage) {
  const StringList entries{Entry("sky", "192.168.0.5"), Entry("sea", "192.168.0.7")};
  const std::string text = EncodeOnlineList(entries);
  EXPECT_EQ(Bytes(text), Bytes("\x22sky\x20\x20\xA8\xD3\xA6\xDB\x3A"
                               "192.168.0.5\x22\x0A\x22sea\x20\x20\xA8\xD3\xA6\xDB\x3A"
                               "192.168.0.7\x22"));
  EXPECT_EQ(text.size(), 47u);
  const std::string message = OnlineListMessage(text);
  EXPECT_EQ(Bytes(message), Bytes("6001\x0D" + text + "\x0D\x1B"));
  EXPECT_EQ(message.size(), 54u);

  // The quotes exist only in the text: decoding takes them off, and the two blanks inside each
  // entry do not split it.
  EXPECT_EQ(ToBytes(DecodeOnlineList(text)), ToBytes(entries));
}

// These texts are pinned byte by byte because some of them cannot be checked by decoding.
TEST(OnlineListTest, EncodesEdgeListsExactly) {
  EXPECT_EQ(Bytes(EncodeOnlineList({})), Bytes(""));
  // A lone empty item is written as a pair of quotes, since nothing at all would mean an empty
  // list.
  EXPECT_EQ(Bytes(EncodeOnlineList({""})), Bytes("\x22\x22"));
  // Among several items an empty one is written as nothing, so two of them leave only the LF.
  // Decoding that gives an empty list, which is why no such list stands among the round trips
  // below.
  EXPECT_EQ(Bytes(EncodeOnlineList({"", ""})), Bytes("\x0A"));
  EXPECT_EQ(Bytes(EncodeOnlineList({"a", "", "b"})), Bytes("a\x0A\x0A"
                                                           "b"));
  // Bytes above 0x20, 0x7F and Big5 included, do not call for quotes.
  EXPECT_EQ(Bytes(EncodeOnlineList({"plain", "\x7F\xA8\xD3"})), Bytes("plain\x0A\x7F\xA8\xD3"));
  // The blanks in the entry call for quotes, and the quote inside the nickname is then doubled.
  // The letters A and B are written as escapes because, right after \x22, they would be read as
  // more hex digits.
  EXPECT_EQ(Bytes(EncodeOnlineList({Entry("A\"B", "192.168.0.5")})),
            Bytes("\x22\x41\x22\x22\x42\x20\x20\xA8\xD3\xA6\xDB\x3A"
                  "192.168.0.5\x22"));
  // A NUL calls for quotes as a blank does, since a decoder takes a bare one as a separator.
  EXPECT_EQ(Bytes(EncodeOnlineList({"a\0b"s})), Bytes("\"a\0b\""s));
}

struct RoundTripCase {
  const char* name;
  friend void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }
  // Entries before encoding, which are also the expected result after decoding.
  StringList entries;
};

class OnlineListRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Holds for the lists below because no empty item stands beside another one. Lists such as {"a",
// "", "b"} come back shorter.
TEST_P(OnlineListRoundTripTest, DecodingGivesBackTheEncodedEntries) {
  const StringList& entries = GetParam().entries;
  EXPECT_EQ(ToBytes(DecodeOnlineList(EncodeOnlineList(entries))), ToBytes(entries));
}

// An entry built by Entry() carries the two blanks of kFrom and so goes out quoted, which protects
// CR, LF, NUL and leading blanks in its nickname. A nickname that is itself a quote is sent as
// three quotes in a row: the opening one and the doubled one. Equal entries are kept as two, and
// the lone empty item survives through its pair of quotes.
INSTANTIATE_TEST_SUITE_P(
    ServerEntries, OnlineListRoundTripTest,
    ::testing::Values(
        RoundTripCase{"no_member", {}}, RoundTripCase{"one_member", {Entry("sky", "10.0.0.1")}},
        RoundTripCase{"empty_nickname", {Entry("", "10.0.0.1"), Entry("", "10.0.0.2")}},
        RoundTripCase{"quote_in_nickname", {Entry("A\"B", "192.168.0.5")}},
        RoundTripCase{"quotes_at_both_ends", {Entry("\"\"x\"", "1.2.3.4"), Entry("\"", "1.2.3.5")}},
        RoundTripCase{"leading_blanks",
                      {Entry("  sky", "1.2.3.4"), Entry("\t\x0A sea", "1.2.3.5")}},
        RoundTripCase{"big5_nickname", {Entry("\xAA\x4C\xA4\x6A", "1.2.3.4")}},
        RoundTripCase{"control_bytes",
                      {Entry("a\x0D\x1B"
                             "b\x01",
                             "1.2.3.4")}},
        RoundTripCase{"nul_bytes", {Entry("\0sky\0"s, "1.2.3.4"), "\0"s, "a\0"s}},
        RoundTripCase{"one_empty_item", {""}},
        RoundTripCase{"same_member_twice", {Entry("sky", "1.2.3.4"), Entry("sky", "1.2.3.4")}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DecodeCase {
  const char* name;
  friend void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }
  std::string text;
  // What the decoder makes of the text, which need not encode back to the same text: "a   b" and
  // "a\x0D\x0A" followed by "b" give the same two items.
  BytesList items;
};

class DecodeOnlineListTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeOnlineListTest, ReadsTheItems) {
  EXPECT_EQ(ToBytes(DecodeOnlineList(GetParam().text)), GetParam().items);
}

// Any run of bytes 0x00-0x20 separates items, so "a", two LFs and "b" give two items and the empty
// one is lost. A quote matters only at the start of an item; in a"b it is an ordinary byte. Within
// quotes, blanks and NUL are kept and a doubled quote stands for one. A closing quote ends the
// item even with no blank after it, so "ab"cd gives ab and cd. An unclosed quote takes the rest of
// the text: "ab"" yields ab", and a lone quote at the end yields an empty item.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeOnlineListTest,
    ::testing::Values(DecodeCase{"empty_text_is_empty_list", "", {}},
                      DecodeCase{"blanks_only_are_empty_list", " \x0A\t", {}},
                      DecodeCase{"pair_of_quotes_is_one_empty_item", "\x22\x22", {""}},
                      DecodeCase{"plain_item_ends_at_first_blank",
                                 "sky\x20\x20\xA8\xD3\xA6\xDB\x3A"
                                 "192.168.0.5",
                                 {"sky",
                                  "\xA8\xD3\xA6\xDB\x3A"
                                  "192.168.0.5"}},
                      DecodeCase{"one_lf",
                                 "a\x0A"
                                 "b",
                                 {"a", "b"}},
                      DecodeCase{"lf_then_blanks",
                                 "a\x0A  \t"
                                 "b",
                                 {"a", "b"}},
                      DecodeCase{"cr_lf",
                                 "a\x0D\x0A"
                                 "b",
                                 {"a", "b"}},
                      DecodeCase{"blanks_alone", "a   b", {"a", "b"}},
                      DecodeCase{"final_lf_adds_nothing",
                                 "a\x0A"
                                 "b\x0A",
                                 {"a", "b"}},
                      DecodeCase{"leading_blanks_skipped", "\x0A\x0A a", {"a"}},
                      DecodeCase{"empty_item_among_several_is_lost",
                                 "a\x0A\x0A"
                                 "b",
                                 {"a", "b"}},
                      DecodeCase{"closing_quote_starts_next_item",
                                 "\x22"
                                 "ab\x22"
                                 "cd",
                                 {"ab", "cd"}},
                      DecodeCase{"doubled_quote_is_one",
                                 "\x22"
                                 "a\x22\x22"
                                 "b\x22",
                                 {"a\"b"}},
                      DecodeCase{"quoted_keeps_blanks_and_lf", "\x22 a\x0A b \x22", {" a\x0A b "}},
                      DecodeCase{"unclosed_quote_takes_the_rest",
                                 "x \x22"
                                 "ab\x0A"
                                 "cd",
                                 {"x",
                                  "ab\x0A"
                                  "cd"}},
                      DecodeCase{"unclosed_after_doubled_quote",
                                 "\x22"
                                 "ab\x22\x22",
                                 {"ab\""}},
                      DecodeCase{"lone_quote_at_end", "a \x22", {"a", ""}},
                      DecodeCase{"quote_inside_plain_item_is_kept",
                                 "a\x22"
                                 "b",
                                 {"a\"b"}},
                      DecodeCase{"quoted_keeps_nul",
                                 "\x22"
                                 "a\0b\x22"s,
                                 {"a\0b"s}},
                      DecodeCase{"stray_nul_separates", "a\0b \0\0"s, {"a", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chat
