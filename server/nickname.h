// SPDX-License-Identifier: MIT
#pragma once

// What the server makes of the nickname of a login: its length and whether
// it claims the host's name. Bytes only (Big5).

#include <string_view>

namespace chat {

// True for a Big5 lead byte (0x81-0xFE): it and the byte after it are one
// character.
constexpr bool IsBig5LeadByte(char byte) {
  const auto b = static_cast<unsigned char>(byte);
  return b >= 0x81 && b <= 0xFE;
}

// `nickname` cut to at most kMaxNicknameBytes bytes, at a whole character: a
// Big5 lead byte whose second byte would not fit goes with it, and so does a
// numeric character reference (or an escaped "&#") that would not fit whole. A
// nickname within the bound is returned whole, whatever its bytes. The view
// points into `nickname`.
std::string_view CutNickname(std::string_view nickname);

// True when `nickname`, past its leading blanks (bytes 0x00-0x20, the Big5
// full-width space, and any character reference, which may stand for an
// invisible character), starts with the host's name "站長" between brackets,
// ASCII, a Big5 full-width pair or references to "［］", whatever follows:
// nobody but the host may appear under the host's name.
bool ClaimsHostName(std::string_view nickname);

}  // namespace chat
