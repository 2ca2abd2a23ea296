// SPDX-License-Identifier: MIT
#pragma once

// What the server makes of the nickname of a login: its length and whether
// it claims the host's name. Bytes only (Big5).

#include <string_view>

namespace chat {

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
