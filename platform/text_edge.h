// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include <QString>

namespace chat {

// The text edge: CP950 (Big5) bytes inside the program, UTF-8 where a person
// reads or types. Neither call throws or splits a double-byte character.

// A character that CP950 lacks travels as a decimal numeric character
// reference ("&#21894;" for U+5586), which a peer that decodes nothing still
// shows as something a person can read back; a literal "&#" before a digit is
// sent as "&#38;#" (see protocol/char_reference.h). Decoding undoes both for
// what Utf8ToCp950 makes, so every text of well-formed UTF-8 without U+FFFD
// comes back whole, except the characters below that are never decoded.

// Undecodable bytes become U+FFFD. A reference is decoded only to a character
// that CP950 lacks and that cannot change how the text around it looks: never
// to ASCII or a character CP950 has (a peer that writes "[&#31449;&#38263;]"
// is not shown the host's name), never to a control, U+2028, U+2029 or a
// direction override or isolate (U+202A-U+202E, U+2066-U+2069), nor to a
// surrogate, a noncharacter or a number past U+10FFFF. Those, and malformed
// references, stay as the literal text. Linear in the length of `cp950`.
std::string Cp950ToUtf8(std::string_view cp950);
// Characters that CP950 lacks become references; malformed UTF-8 and U+FFFD,
// a character lost before, become '?'.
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
