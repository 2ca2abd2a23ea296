#pragma once

#include <string>
#include <string_view>

namespace chat {

// The text edge: CP950 (Big5) bytes inside the program, UTF-8 where a person
// reads or types. Neither call throws or splits a double-byte character.

// Undecodable bytes become U+FFFD.
std::string Cp950ToUtf8(std::string_view cp950);
// Characters that CP950 lacks, and malformed UTF-8, become '?'.
std::string Utf8ToCp950(std::string_view utf8);

}  // namespace chat
