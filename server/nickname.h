// SPDX-License-Identifier: MIT
#pragma once

// What the server makes of the nickname of a login: its length and whether
// it claims the host's name. Bytes only (Big5).

#include <string_view>

namespace chat {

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
