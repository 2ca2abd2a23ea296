// SPDX-License-Identifier: MIT
#include "protocol/char_reference.h"

namespace chat {

namespace {

constexpr std::string_view kStart = "&#";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool StartsLikeReference(std::string_view text) {
  return text.size() > kStart.size() && text.starts_with(kStart) && IsDigit(text[kStart.size()]);
}

CharReference ReferenceAt(std::string_view text) {
  // Tested before the plain form, because "&#38;#5" also begins with a well-formed reference to
  // 38.
  if (text.size() > kEscapedReferenceStart.size() && text.starts_with(kEscapedReferenceStart) &&
      IsDigit(text[kEscapedReferenceStart.size()])) {
    return {CharReference::Kind::kEscape, kEscapedReferenceStart.size(), 0};
  }
  if (!StartsLikeReference(text)) return {};
  std::uint32_t value = 0;
  std::size_t at = kStart.size();
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    // Stops at the eighth digit, so `value` never exceeds 9999999 and cannot overflow.
    if (at - kStart.size() == kMaxReferenceDigits) return {};
    value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
  }
  if (at == text.size() || text[at] != ';') return {};
  // The length counts the ';': "&#21894;" gives length 8 and value 21894.
  return {CharReference::Kind::kCharacter, at + 1, value};
}

}  // namespace chat
