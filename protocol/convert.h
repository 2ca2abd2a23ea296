#pragma once

#include <cstdint>
#include <string_view>

namespace chat {

// The integer conversion for a message's code field: leading spaces, an optional
// sign and decimal digits, or (without a sign) '$', 'x', 'X', "0x" or "0X" and up
// to 32 bits of hexadecimal digits, read as signed. Anything else throws
// EConvertError with "'<text>' is not a valid integer value".
std::int32_t TextToInt(std::string_view text);

}  // namespace chat
