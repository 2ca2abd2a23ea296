// SPDX-License-Identifier: MIT
#include "server/nickname.h"

#include <gtest/gtest.h>

#include "server/limits.h"
#include "server/tests/fake_port.h"

namespace chat::test {
namespace {

// Big5 "中" (0xA4 0xA4): two bytes, the second one in the ASCII range for
// some characters, so a cut must count characters from the start.
const std::string kZhong = "\xA4\xA4";
// Big5 "許" (0xB3 0x5C): its second byte is ASCII '\'.
const std::string kXu = "\xB3\x5C";

struct CutCase {
  const char* name;
  std::string nickname;
  std::string kept;  // what the server records
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class CutNicknameTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutNicknameTest, KeepsWholeBig5Characters) {
  EXPECT_EQ(Bytes(CutNickname(GetParam().nickname)), Bytes(GetParam().kept));
}

std::string Repeat(const std::string& unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

static_assert(kMaxNicknameBytes == 64, "the cases below are written for 64 bytes");

INSTANTIATE_TEST_SUITE_P(
    Cases, CutNicknameTest,
    ::testing::Values(
        CutCase{"empty", "", ""}, CutCase{"short_ascii", "sky", "sky"},
        CutCase{"ascii_at_the_bound", std::string(64, 'a'), std::string(64, 'a')},
        CutCase{"ascii_past_the_bound", std::string(65, 'a'), std::string(64, 'a')},
        CutCase{"big5_at_the_bound", Repeat(kZhong, 32), Repeat(kZhong, 32)},
        CutCase{"big5_past_the_bound", Repeat(kZhong, 40), Repeat(kZhong, 32)},
        // One ASCII byte first: the 32nd character would straddle byte 64.
        CutCase{"character_straddles_the_bound", "a" + Repeat(kZhong, 40),
                "a" + Repeat(kZhong, 31)},
        CutCase{"second_byte_in_ascii_range", "a" + Repeat(kXu, 40), "a" + Repeat(kXu, 31)},
        // Within the bound a name is kept whole, even a lone lead byte at its end.
        CutCase{"lone_lead_byte_within_the_bound", "sky\xA4", "sky\xA4"},
        CutCase{"lead_byte_0x81", "a" + Repeat("\x81\x40", 40), "a" + Repeat("\x81\x40", 31)},
        CutCase{"lead_byte_0xFE", "a" + Repeat("\xFE\xA1", 40), "a" + Repeat("\xFE\xA1", 31)},
        // 0x80 and 0xFF are no lead bytes: one byte each.
        CutCase{"bytes_0x80_0xFF_stand_alone", std::string(70, '\x80'), std::string(64, '\x80')},
        CutCase{"very_long", std::string(900 << 10, 'x'), std::string(64, 'x')},
        // A character Big5 lacks comes as a reference, cut whole or not at all.
        CutCase{"reference_at_the_bound", std::string(56, 'a') + "&#21894;x",
                std::string(56, 'a') + "&#21894;"},
        CutCase{"reference_straddles_the_bound", std::string(60, 'a') + "&#21894;",
                std::string(60, 'a')},
        CutCase{"reference_after_big5", "a" + Repeat(kZhong, 29) + "&#128512;",
                "a" + Repeat(kZhong, 29)},
        CutCase{"escaped_reference_start_straddles_the_bound", std::string(60, 'a') + "&#38;#1",
                std::string(60, 'a')},
        // Not references: cut like any ASCII.
        CutCase{"unterminated_reference", std::string(60, 'a') + "&#21894",
                std::string(60, 'a') + "&#21"},
        CutCase{"too_many_digits", std::string(56, 'a') + "&#00000001;",
                std::string(56, 'a') + "&#000000"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClaimCase {
  const char* name;
  std::string nickname;
  bool claims;
};

void PrintTo(const ClaimCase& c, std::ostream* out) { *out << c.name; }

class ClaimsHostNameTest : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(ClaimsHostNameTest, Decides) {
  EXPECT_EQ(ClaimsHostName(GetParam().nickname), GetParam().claims);
}

// "站長", the host's word.
const std::string kWord = "\xAF\xB8\xAA\xF8";
const std::string kStation = kWord.substr(0, 2);
const std::string kLong = kWord.substr(2, 2);
const std::string kFullSpace = "\xA1\x40";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimsHostNameTest,
    ::testing::Values(
        ClaimCase{"host_name_with_colon", "[" + kWord + "]:", true},
        ClaimCase{"ascii_brackets", "[" + kWord + "]", true},
        ClaimCase{"text_after", "[" + kWord + "]sky", true},
        ClaimCase{"leading_blanks", " \t\x01[" + kWord + "]", true},
        ClaimCase{"leading_full_width_spaces", kFullSpace + " " + kFullSpace + "[" + kWord + "]",
                  true},
        ClaimCase{"tortoise_shell_brackets", "\xA1\x65" + kWord + "\xA1\x66", true},
        ClaimCase{"lenticular_brackets", "\xA1\x69" + kWord + "\xA1\x6A", true},
        ClaimCase{"mixed_brackets", "[" + kWord + "\xA1\x66", true},
        ClaimCase{"plain_word", kWord, false},
        ClaimCase{"word_without_closing", "[" + kWord, false},
        ClaimCase{"other_word", "[sky]", false},
        ClaimCase{"name_before", "sky[" + kWord + "]", false},
        ClaimCase{"round_brackets", "\xA1\x5D" + kWord + "\xA1\x5E", false},
        // Characters Big5 lacks, as references.
        ClaimCase{"full_width_square_brackets", "&#65339;" + kWord + "&#65341;", true},
        ClaimCase{"referenced_closing_bracket", "[" + kWord + "&#0065341;", true},
        ClaimCase{"leading_invisible_character", "&#8203;[" + kWord + "]", true},
        ClaimCase{"leading_references", "&#160; &#12288;&#128512;[" + kWord + "]", true},
        ClaimCase{"referenced_bracket_without_closing", "&#65339;" + kWord, false},
        ClaimCase{"escaped_reference_start_is_shown", "&#38;#1[" + kWord + "]", false},
        ClaimCase{"empty", "", false},
        // Invisible code points inside the name show it as the host's.
        ClaimCase{"zero_width_space_in_the_word", "[" + kStation + "&#8203;" + kLong + "]:", true},
        ClaimCase{"joiner_before_closing", "[" + kWord + "&#8205;]:", true},
        ClaimCase{"soft_hyphen_after_opening", "[&#173;" + kWord + "]", true},
        ClaimCase{"variation_selector", "[" + kStation + "&#65039;" + kLong + "]", true},
        ClaimCase{"byte_order_mark", "[" + kStation + "&#65279;" + kLong + "]", true},
        ClaimCase{"word_joiner", "[" + kWord + "&#8288;]", true},
        ClaimCase{"tag_character", "[" + kWord + "&#917505;]", true},
        ClaimCase{"several_invisibles", "[" + kStation + "&#8203;&#8204;&#8205;" + kLong + "]",
                  true},
        ClaimCase{"invisible_between_big5_brackets",
                  "\xA1\x65" + kStation + "&#8203;" + kLong + "\xA1\x66", true},
        // Other forms of the brackets and of the word.
        ClaimCase{"small_tortoise_shell_brackets", "\xA1\xA3" + kWord + "\xA1\xA4", true},
        ClaimCase{"white_square_brackets", "&#10214;" + kWord + "&#10215;", true},
        ClaimCase{"word_written_out", "[&#31449;&#38263;]", true},
        ClaimCase{"long_as_its_radical", "[" + kStation + "&#12199;]", true},
        // Ordinary names, emoji and their joiners included.
        ClaimCase{"emoji_name", "\xA4\x70\xA9\xFA&#128512;", false},
        ClaimCase{"family_emoji_with_joiners",
                  "&#128104;&#8205;&#128105;&#8205;&#128103;\xA4\x70\xA9\xFA", false},
        ClaimCase{"heart_with_variation_selector", "&#10084;&#65039;sky", false},
        ClaimCase{"word_inside_a_longer_one", "[" + kWord + "\xAA\xBA]", false},
        ClaimCase{"visible_emoji_in_the_word", "[" + kStation + "&#128512;" + kLong + "]", false},
        ClaimCase{"invisible_in_another_name", "[&#8203;sky]", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chat::test
