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

// `nickname` cut to at most kMaxNicknameBytes bytes, at a whole Big5
// character: a lead byte whose second byte would not fit goes with it. A
// nickname within the bound is returned whole, whatever its bytes. The view
// points into `nickname`.
std::string_view CutNickname(std::string_view nickname);

// True when `nickname`, past its leading blanks (bytes 0x00-0x20 and the
// Big5 full-width space), starts with the host's name "站長" between
// brackets, ASCII or a Big5 full-width pair, whatever follows: nobody but the
// host may appear under the host's name.
bool ClaimsHostName(std::string_view nickname);

}  // namespace chat
