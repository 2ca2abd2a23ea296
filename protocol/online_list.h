// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "protocol/fields.h"

namespace chat {

// The online-list text of message 6001: items joined by LF, an item that holds a
// byte 0x00-0x20 or a double quote written between double quotes with inner
// quotes doubled. One empty item alone is written as "".
std::string EncodeOnlineList(const StringList& entries);

// Reads an online-list text back into its items. Never fails: a quoted item
// without its closing quote takes the rest of the text.
StringList DecodeOnlineList(std::string_view text);

}  // namespace chat
