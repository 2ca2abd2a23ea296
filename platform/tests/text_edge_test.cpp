// SPDX-License-Identifier: MIT
#include "platform/text_edge.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <string>

#include <QString>

#include "testsupport/bytes.h"

namespace chat {
namespace {

using test::ToHex;

// Checks the conversion between UTF-8 and the CP950 bytes that go on the wire. Clean text must
// survive both ways, undecodable bytes become U+FFFD, and malformed UTF-8 becomes '?'. A character
// that CP950 lacks travels as a decimal reference such as &#21894;, which the receiving side
// decodes unless it must stay text. A TextCase row holds both sides, and each suite decides which
// one is the input. Later tests sweep the code points, convert very long texts and read text in
// the locale's character set.
struct TextCase {
  const char* name;
  std::string cp950;
  std::string utf8;
};

// gtest builds test names from this, so a row's name must be unique in its suite and hold only
// letters, digits and underscores.
std::string PrintName(const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; }

// Texts that convert both ways without loss.
class Cp950RoundTrip : public ::testing::TestWithParam<TextCase> {};

TEST_P(Cp950RoundTrip, BothWays) {
  EXPECT_EQ(ToHex(Cp950ToUtf8(GetParam().cp950)), ToHex(GetParam().utf8));
  EXPECT_EQ(ToHex(Utf8ToCp950(GetParam().utf8)), ToHex(GetParam().cp950));
}

// The explicit length 7 keeps the zero byte; the bare literal would end after the CR, at 5 bytes.
// In trail_in_ascii_range the trail byte 0x74 is also the letter 't', so a pair has to be read as
// a whole.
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
  // Each round adds 5 bytes of CP950 and 7 of UTF-8. Neither divides a power of two, so the edges
  // of chunks of such a size fall at shifting places in the pattern.
  for (int i = 0; i < 5000; ++i) {
    cp950 += "a\xAF\xB8\xAA\xF8";
    utf8 += "a\xE7\xAB\x99\xE9\x95\xB7";
  }
  // EXPECT_TRUE keeps a failure from printing both long strings.
  EXPECT_TRUE(Cp950ToUtf8(cp950) == utf8);
  EXPECT_TRUE(Utf8ToCp950(utf8) == cp950);
}

// Bytes from the network that are no CP950 text.
class Cp950Undecodable : public ::testing::TestWithParam<TextCase> {};

TEST_P(Cp950Undecodable, BecomeReplacementCharacters) {
  // Only decoding is checked, as U+FFFD does not tell which bytes it replaced.
  EXPECT_EQ(ToHex(Cp950ToUtf8(GetParam().cp950)), ToHex(GetParam().utf8));
}

// A macro, so that it joins neighbouring literals. The join also ends the hex escape: in FFFD "0"
// the digit would otherwise be read as part of \xBD.
#define FFFD "\xEF\xBF\xBD"
// A lead byte is lost alone when the next byte cannot be a trail: A4 0D 1B gives U+FFFD and keeps
// the CR and the ESC. A well-formed pair without a mapping becomes one U+FFFD, so A0 7A takes its
// 'z' along.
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

// Malformed UTF-8 cannot say which character was meant.
class Cp950Malformed : public ::testing::TestWithParam<TextCase> {};

TEST_P(Cp950Malformed, BecomesQuestionMarks) {
  EXPECT_EQ(ToHex(Utf8ToCp950(GetParam().utf8)), ToHex(GetParam().cp950));
}

// The input is the last column here. A sequence that is valid until it is cut short costs one '?',
// as E7 AB does. Where no valid sequence can begin that way, each byte costs one: ED A0 80 gives
// three, because A0 may not follow ED.
INSTANTIATE_TEST_SUITE_P(
    Texts, Cp950Malformed,
    ::testing::Values(TextCase{"lone_continuation_byte", "?z", "\x80z"},
                      TextCase{"truncated_at_end", "a?", "a\xE7\xAB"},
                      TextCase{"truncated_before_ascii", "?x\xAF\xB8", "\xE7\xABx\xE7\xAB\x99"},
                      TextCase{"overlong", "??", "\xC0\xAF"},
                      TextCase{"surrogate", "???", "\xED\xA0\x80"},
                      TextCase{"past_the_last_code_point", "????", "\xF4\x90\x80\x80"},
                      TextCase{"byte_FF", "?", "\xFF"},
                      // A character lost before it was typed goes on as lost.
                      TextCase{"replacement_character", "a?", "a" FFFD}),
    PrintName);

// What is typed, what goes on the wire, and what a window of ours shows.
struct TypedCase {
  const char* name;
  std::string typed;
  std::string sent;
  std::string shown;
};

std::string PrintTypedName(const ::testing::TestParamInfo<TypedCase>& info) {
  return info.param.name;
}

class Cp950References : public ::testing::TestWithParam<TypedCase> {};

TEST_P(Cp950References, TravelAndComeBack) {
  const TypedCase& c = GetParam();
  const std::string sent = Utf8ToCp950(c.typed);
  EXPECT_EQ(ToHex(sent), ToHex(c.sent));
  // Decodes the bytes just made, not the expected ones, so this is the real round trip.
  EXPECT_EQ(ToHex(Cp950ToUtf8(sent)), ToHex(c.shown));
}

// Each character that CP950 lacks is its own reference.
TypedCase Lacked(const char* name, std::string typed, std::string sent) {
  // Such text is shown as it was typed, so typed fills two fields.
  return {name, typed, std::move(sent), typed};
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Cp950References,
    ::testing::Values(
        Lacked("given_name", "陳喆", "\xB3\xAF&#21894;"),
        Lacked("rare_han", "堃峯犇", "&#22531;&#23791;&#29319;"),
        Lacked("latin_accent", "café", "caf&#233;"),
        Lacked("emoji_outside_the_bmp", "a😀b", "a&#128512;b"),
        // A flag of tag characters, which iconv would skip without a word.
        Lacked("tag_characters", "\xF3\xA0\x80\x81z", "&#917505;z"),
        // Emoji sequences keep their joiners and variation selectors: the
        // invisible code points a host's name may not hide are still text.
        Lacked("family_with_zero_width_joiners", "👨‍👩‍👧",
               "&#128104;&#8205;&#128105;&#8205;&#128103;"),
        Lacked("heart_with_variation_selector", "❤️", "&#10084;&#65039;"),
        Lacked("reference_beside_big5_and_ascii", "站喆長1;",
               "\xAF\xB8&#21894;\xAA\xF8"
               "1;"),
        Lacked("literal_reference", "&#21894;", "&#38;#21894;"),
        Lacked("literal_escape", "&#38;#1", "&#38;#38;#1"),
        Lacked("literal_reference_then_lacked", "&#1喆", "&#38;#1&#21894;"),
        Lacked("ampersand_before_reference", "&喆", "&&#21894;"),
        // Only "&#" before a digit can be read as a reference.
        Lacked("ampersands_that_start_nothing", "AT&T &#x41; &# &#; &", "AT&T &#x41; &# &#; &"),
        // Typed, but shown as the number: a peer cannot make the text around
        // them move or break by sending them.
        TypedCase{"c1_control", "a\xC2\x85z", "a&#133;z", "a&#133;z"},
        TypedCase{"u0080", "\xC2\x80", "&#128;", "&#128;"},
        TypedCase{"direction_override", "\xE2\x80\xAEtxt", "&#8238;txt", "&#8238;txt"},
        TypedCase{"line_separator", "a\xE2\x80\xA8z", "a&#8232;z", "a&#8232;z"}),
    PrintTypedName);

// What a peer may send: references that are decoded, and those that stay text.
class Cp950ReceivedReferences : public ::testing::TestWithParam<TextCase> {};

TEST_P(Cp950ReceivedReferences, AreShown) {
  EXPECT_EQ(ToHex(Cp950ToUtf8(GetParam().cp950)), ToHex(GetParam().utf8));
}

// Shown as sent.
TextCase Literal(const char* name, std::string cp950) { return {name, cp950, cp950}; }

// References to characters that CP950 has stay text, as do those to controls, surrogates and
// noncharacters. Seven digits are accepted and eight are not: "&#0021894;" is decoded,
// "&#00021894;" is not. A failed reference ends before the next '&', so in "&#2&#21894;" the
// second one still counts.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Cp950ReceivedReferences,
    ::testing::Values(
        // "[站長]" written out: not the host's name.
        Literal("forged_host_word", "[&#31449;&#38263;]"), Literal("ascii", "&#65;&#10;&#0;"),
        Literal("delete", "&#127;"), Literal("c1_control", "&#155;"),
        Literal("paragraph_separator", "&#8233;"), Literal("direction_embedding", "&#8234;"),
        Literal("direction_isolates", "&#8294;&#8297;"), Literal("surrogate", "&#55357;&#56832;"),
        Literal("noncharacters", "&#65534;&#64976;&#1114111;"),
        Literal("past_the_last_code_point", "&#1114112;"),
        Literal("too_many_digits", "&#00021894;"), Literal("overflow", "&#99999999999999999999;"),
        Literal("no_semicolon", "&#21894 &#21894"), Literal("hexadecimal", "&#x5586;"),
        Literal("escape_before_no_digit", "&#38;#x"), TextCase{"leading_zeros", "&#0021894;", "喆"},
        TextCase{"last_code_point_that_is_a_character", "&#1114109;", "\xF4\x8F\xBF\xBD"},
        TextCase{"replacement_character", "&#65533;", FFFD},
        TextCase{"after_a_lone_lead_byte", "\xA4&#21894;", FFFD "喆"},
        TextCase{"ampersands_before_one", "&&&#21894;&", "&&喆&"},
        TextCase{"malformed_then_good", "&#2&#21894;", "&#2喆"}),
    PrintName);

TEST(Cp950Test, EveryCharacterComesBackWhole) {
  // Those shown as their number, and U+FFFD that goes as '?'.
  const auto stays_number = [](char32_t c) {
    // The last test catches the final two code points of each plane: U+1FFFE and U+1FFFF both give
    // 0xFFFE under the mask.
    return (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
  };
  int wrong = 0;
  // Stops after ten failures, so that a broken converter does not report a million.
  for (char32_t c = 0; c <= 0x10FFFF && wrong < 10; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFD) continue;
    // The length is needed: no terminator follows c, and U+0000 is one of the characters tried.
    const QString typed = QString::fromUcs4(&c, 1);
    const QString shown = Shown(Typed(typed));
    const QString expected = stays_number(c) ? QStringLiteral("&#%1;").arg(c) : typed;
    if (shown != expected) {
      ++wrong;
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c) << " comes back as "
                    << ToHex(shown.toStdString());
    }
  }
}

TEST(Cp950Test, LongTextsOfReferences) {
  // Many references, and many '&'s that start none, in one text.
  std::string cp950, utf8;
  // A converter that rescanned or shifted the rest of the text at each '&' would take quadratic
  // time on these 1.8 million bytes.
  for (int i = 0; i < 100000; ++i) {
    cp950 += "&#21894;&#1234567&";
    utf8 += "喆&#1234567&";
  }
  EXPECT_TRUE(Cp950ToUtf8(cp950) == utf8);
  std::string typed = utf8;
  // The bytes sent differ from cp950, since a typed "&#1234567" leaves as "&#38;#1234567"; only
  // the round trip is compared.
  EXPECT_TRUE(Cp950ToUtf8(Utf8ToCp950(typed)) == typed);
}

// The system's messages come in the locale's character set.
TEST(Cp950Test, LocaleTextBecomesCp950) {
  struct Case {
    const char* locale;
    std::string text;
    std::string cp950;
  };
  // Copied, because later setlocale calls may overwrite the string returned.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const Case& c : {Case{"C", "in use", "in use"}, Case{"C", "in\xE4use", "in?use"},
                        Case{"C.UTF-8", "\xE4\xBD\x8D\xE5\x9D\x80 (98)", "\xA6\xEC\xA7\x7D (98)"},
                        Case{"C.UTF-8", "\xF0\x9F\x98\x80!", "&#128512;!"}}) {
    SCOPED_TRACE(std::string(c.locale) + ": " + ToHex(c.text));
    // Goes on to the next case instead of returning, so that the locale is still restored below.
    if (!std::setlocale(LC_ALL, c.locale)) {
      ADD_FAILURE() << "no locale " << c.locale;
      continue;
    }
    EXPECT_EQ(ToHex(LocaleToCp950(c.text)), ToHex(c.cp950));
  }
  // The locale belongs to the whole process, so later tests would run under the last one set here.
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace chat
