// SPDX-License-Identifier: MIT
#include "platform/text_edge.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "testsupport/bytes.h"

namespace chat {
namespace {

using test::ToHex;

struct TextCase {
  const char* name;
  std::string cp950;
  std::string utf8;
};

std::string PrintName(const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; }

// Texts that convert both ways without loss.
class Cp950RoundTrip : public ::testing::TestWithParam<TextCase> {};

TEST_P(Cp950RoundTrip, BothWays) {
  EXPECT_EQ(ToHex(Cp950ToUtf8(GetParam().cp950)), ToHex(GetParam().utf8));
  EXPECT_EQ(ToHex(Utf8ToCp950(GetParam().utf8)), ToHex(GetParam().cp950));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Cp950RoundTrip,
    ::testing::Values(
        TextCase{"empty", "", ""}, TextCase{"ascii", "hello, world 123", "hello, world 123"},
        TextCase{"framing_and_zero_bytes", std::string("1002\r\0\x1B", 7),
                 std::string("1002\r\0\x1B", 7)},
        TextCase{"host_name", "\x5B\xAF\xB8\xAA\xF8\x5D\x3A",
                 "\x5B\xE7\xAB\x99\xE9\x95\xB7\x5D\x3A"},
        TextCase{"says", "\xBB\xA1\x3A\x20", "\xE8\xAA\xAA\x3A\x20"},
        TextCase{"from", "\x20\x20\xA8\xD3\xA6\xDB\x3A", "\x20\x20\xE4\xBE\x86\xE8\x87\xAA\x3A"},
        TextCase{"cannot_connect",
                 "\xB5\x4C\xAA\x6B\xB3\x73\xBD\x75\xA8\xEC\x53\x45\x52\x56\x45\x52\xBA\xDD",
                 "\xE7\x84\xA1\xE6\xB3\x95\xE9\x80\xA3\xE7\xB7\x9A\xE5\x88\xB0\x53\x45\x52\x56\x45"
                 "\x52\xE7\xAB\xAF"},
        TextCase{"trail_in_ascii_range", "\xA3\x74", "\xE3\x84\x85"},
        TextCase{"euro_sign", "\xA3\xE1", "\xE2\x82\xAC"}),
    PrintName);

TEST(Cp950Test, LongTextsKeepEveryCharacterWhole) {
  // Longer than any internal buffer, so that chunk edges fall inside characters.
  std::string cp950, utf8;
  for (int i = 0; i < 5000; ++i) {
    cp950 += "a\xAF\xB8\xAA\xF8";
    utf8 += "a\xE7\xAB\x99\xE9\x95\xB7";
  }
  EXPECT_TRUE(Cp950ToUtf8(cp950) == utf8);
  EXPECT_TRUE(Utf8ToCp950(utf8) == cp950);
}

// Bytes from the network that are no CP950 text.
class Cp950Undecodable : public ::testing::TestWithParam<TextCase> {};

TEST_P(Cp950Undecodable, BecomeReplacementCharacters) {
  EXPECT_EQ(ToHex(Cp950ToUtf8(GetParam().cp950)), ToHex(GetParam().utf8));
}

#define FFFD "\xEF\xBF\xBD"
INSTANTIATE_TEST_SUITE_P(
    Bytes, Cp950Undecodable,
    ::testing::Values(TextCase{"lone_lead_at_end", "ab\xA4", "ab" FFFD},
                      TextCase{"byte_80", "a\x80z", "a" FFFD "z"},
                      TextCase{"byte_FF", "a\xFFz", "a" FFFD "z"},
                      TextCase{"lone_A0", "\xA0", FFFD},
                      TextCase{"unmapped_pair_with_ascii_range_trail", "\xA0z", FFFD},
                      TextCase{"lead_before_ascii_keeps_the_ascii", "\xA1\x30", FFFD "0"},
                      TextCase{"lead_before_framing_keeps_the_cr", "\xA4\r\x1B", FFFD "\r\x1B"},
                      TextCase{"lead_before_80", "\xA4\x80", FFFD FFFD},
                      TextCase{"lead_before_del_keeps_the_del", "\xA4\x7F", FFFD "\x7F"},
                      TextCase{"unmapped_pair_is_one_character", "\xFE\xFEz", FFFD "z"},
                      TextCase{"good_text_after_bad", "\xFF\xBB\xA1", FFFD "\xE8\xAA\xAA"}),
    PrintName);

// Text from the keyboard that CP950 cannot carry.
class Cp950Unencodable : public ::testing::TestWithParam<TextCase> {};

TEST_P(Cp950Unencodable, BecomesQuestionMarks) {
  EXPECT_EQ(ToHex(Utf8ToCp950(GetParam().utf8)), ToHex(GetParam().cp950));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Cp950Unencodable,
    ::testing::Values(TextCase{"emoji", "a?b",
                               "a\xF0\x9F\x98\x80"
                               "b"},
                      TextCase{"c1_control", "?", "\xC2\x80"},
                      TextCase{"lone_continuation_byte", "?z", "\x80z"},
                      TextCase{"truncated_at_end", "a?", "a\xE7\xAB"},
                      TextCase{"truncated_before_ascii", "?x\xAF\xB8", "\xE7\xABx\xE7\xAB\x99"},
                      TextCase{"overlong", "??", "\xC0\xAF"},
                      TextCase{"surrogate", "???", "\xED\xA0\x80"},
                      TextCase{"past_the_last_code_point", "????", "\xF4\x90\x80\x80"},
                      TextCase{"byte_FF", "?", "\xFF"}),
    PrintName);

// The system's messages come in the locale's character set.
TEST(Cp950Test, LocaleTextBecomesCp950) {
  struct Case {
    const char* locale;
    std::string text;
    std::string cp950;
  };
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const Case& c : {Case{"C", "in use", "in use"}, Case{"C", "in\xE4use", "in?use"},
                        Case{"C.UTF-8", "\xE4\xBD\x8D\xE5\x9D\x80 (98)", "\xA6\xEC\xA7\x7D (98)"},
                        Case{"C.UTF-8", "\xF0\x9F\x98\x80!", "?!"}}) {
    SCOPED_TRACE(std::string(c.locale) + ": " + ToHex(c.text));
    if (!std::setlocale(LC_ALL, c.locale)) {
      ADD_FAILURE() << "no locale " << c.locale;
      continue;
    }
    EXPECT_EQ(ToHex(LocaleToCp950(c.text)), ToHex(c.cp950));
  }
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace chat
