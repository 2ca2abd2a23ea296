// SPDX-License-Identifier: MIT
#pragma once

// What the server makes of the nickname of a login: its length and whether
// it claims the host's name. Bytes only (Big5).

#include <string>
#include <string_view>

namespace chat {

// `nickname` cut to at most kMaxNicknameBytes bytes, at a whole character: a
// Big5 lead byte whose second byte would not fit goes with it, and so does a
// numeric character reference (or an escaped "&#") that would not fit whole. A
// nickname within the bound is returned whole, whatever its bytes. The view
// points into `nickname`.
std::string_view CutNickname(std::string_view nickname);

// The nickname the server records for a login that sends `nickname`: the
// login's name field as the server reads it (the message's trailing blanks
// dropped, nothing past a field or message end), cut by CutNickname. This is
// the name of the sender's row in the members list.
std::string RecordedNickname(std::string_view nickname);

// True when `nickname` shows the host's name "[站長]" at its front, in any
// form a window may show it: past leading blanks (bytes 0x00-0x20, the Big5
// full-width space) and references (which may stand for an invisible
// character), with the word's characters and its brackets compared by their
// look, not their bytes. Every default-ignorable code point (zero widths,
// joiners, variation selectors, tags, ...) a reference brings counts as
// nothing, wherever it stands; a full-width form as its ASCII; the brackets
// may be ASCII, a Big5 look-alike ("〔〕【】﹝﹞") or a reference to one; the
// word's characters may be written out as references, and "長" as its
// radicals. Whatever follows the closing bracket: nobody but the host may
// appear under the host's name.
bool ClaimsHostName(std::string_view nickname);

}  // namespace chat
