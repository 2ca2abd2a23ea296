// SPDX-License-Identifier: MIT
// The members list's rows and the chat lines cut from their wire text, and
// the text made back from them.

#include "protocol/members.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/messages.h"

namespace chat {
namespace {

using namespace std::string_literals;

const std::string kSaysText(kSays);            // 說: is BB A1 3A 20
const std::string kFromText(kFrom);            // two blanks, 來自: (A8 D3 A6 DB 3A)
const std::string kMing = "\xA4\x70\xA9\xFA";  // a Big5 nickname

struct LineCase {
  const char* name;
  std::string line;
  std::optional<std::string> sender;
  std::string text;
};

class ChatLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ChatLineTest, CutsAtTheFirstSaysAndMakesTheLineBack) {
  const LineCase& c = GetParam();
  const ChatLine line = ParseChatLine(c.line);
  EXPECT_EQ(line.sender, c.sender);
  EXPECT_EQ(line.text, c.text);
  EXPECT_FALSE(line.from_host);
  EXPECT_FALSE(line.replayed);
  EXPECT_EQ(line.said_at, std::nullopt);
  EXPECT_EQ(ChatLineText(line), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ChatLineTest,
    ::testing::Values(LineCase{"ascii_sender", "sky\xBB\xA1: hi", "sky", "hi"},
                      LineCase{"host", std::string(kHostName) + kSaysText + "welcome",
                               std::string(kHostName), "welcome"},
                      LineCase{"first_of_two", kMing + kSaysText + "he" + kSaysText + "ok", kMing,
                               "he" + kSaysText + "ok"},
                      LineCase{"none_is_all_text", "notice", std::nullopt, "notice"},
                      LineCase{"without_blank", kMing + "\xBB\xA1:ok", std::nullopt,
                               kMing + "\xBB\xA1:ok"},
                      // An empty sender is still a sender: the line comes back whole.
                      LineCase{"empty_sender", kSaysText + "who", ""s, "who"},
                      LineCase{"empty_text", kMing + kSaysText, kMing, ""},
                      LineCase{"empty_line", "", std::nullopt, ""}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

struct RowCase {
  const char* name;
  std::string row;
  std::string nickname;
  std::optional<std::string> address;
};

class MemberRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(MemberRowTest, CutsAtTheLastFromAndMakesTheRowBack) {
  const RowCase& c = GetParam();
  const MemberRow row = ParseMemberRow(c.row);
  EXPECT_EQ(row.nickname, c.nickname);
  EXPECT_EQ(row.address, c.address);
  EXPECT_FALSE(row.is_host);
  EXPECT_FALSE(row.is_me);
  EXPECT_EQ(MemberRowText(row), c.row);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MemberRowTest,
    ::testing::Values(
        RowCase{"plain", kMing + kFromText + "192.0.2.7", kMing, "192.0.2.7"},
        RowCase{"nickname_holding_the_separator", "a" + kFromText + "b" + kFromText + "10.0.0.1",
                "a" + kFromText + "b", "10.0.0.1"},
        RowCase{"no_address", kMing, kMing, std::nullopt},
        // A row that ends in the separator still has it: its address is empty.
        RowCase{"empty_address", kMing + kFromText, kMing, ""s},
        // The nickname keeps its trailing blank: the row is cut at the last
        // separator, not trimmed.
        RowCase{"blank_before_separator", "boss " + kFromText + "127.0.0.1", "boss ", "127.0.0.1"}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

MemberRow Row(std::string nickname, bool host = false, bool me = false) {
  return {std::move(nickname), "10.0.0.1"s, host, me};
}

// The whole-list diff over typed rows: a row whose mark changes goes and
// comes again, so the window redraws it; the rows that came are handed over
// in order.
TEST(DiffMembersTest, AMarkThatMovesReplacesBothRows) {
  const std::vector<MemberRow> before{Row("boss", true), Row("sky"), Row("sea")};
  const std::vector<MemberRow> after{Row("boss"), Row("sky", true), Row("sea")};
  const MemberEdits change = DiffMembers(before, after);
  EXPECT_EQ(change.edits, (RowEdits{{{0, 2}}, {{0, 2}}}));
  EXPECT_EQ(change.rows, (std::vector<MemberRow>{Row("boss"), Row("sky", true)}));
  std::vector<MemberRow> applied = before;
  ApplyRowEdits(applied, change.edits, change.rows);
  EXPECT_EQ(applied, after);
}

TEST(DiffMembersTest, EqualRowsAreTheSameRowAndRemovingAllEmptiesTheList) {
  const std::vector<MemberRow> rows{Row("boss", true, true), Row("sky")};
  EXPECT_TRUE(DiffMembers(rows, rows).empty());
  std::vector<MemberRow> applied = rows;
  const MemberEdits all = RemoveAllMembers(rows.size());
  ApplyRowEdits(applied, all.edits, all.rows);
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(RemoveAllMembers(0).empty());
}

}  // namespace
}  // namespace chat
