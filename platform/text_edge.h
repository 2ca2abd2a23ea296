// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include <QString>

namespace chat {

// The text edge: CP950 (Big5) bytes inside the program, UTF-8 where a person
// reads or types. Neither call throws or splits a double-byte character.

// Undecodable bytes become U+FFFD.
std::string Cp950ToUtf8(std::string_view cp950);
// Characters that CP950 lacks, and malformed UTF-8, become '?'.
std::string Utf8ToCp950(std::string_view utf8);
// Text in the character set of the program's locale (the system's own
// messages, such as strerror's, which follow the user's language) as CP950.
// Bytes the locale's set does not decode become '?'.
std::string LocaleToCp950(std::string_view text);

// The same edge for Qt's strings: what is shown is decoded from CP950 bytes,
// what is typed is encoded to them.
QString Shown(std::string_view cp950);
std::string Typed(const QString& text);

}  // namespace chat
