#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace chat::testing {

// A byte text that a failing check prints in hex, so that blanks, CR, ESC, NUL
// and Big5 bytes can be told apart.
struct Bytes {
  std::string bytes;
  Bytes() = default;
  Bytes(std::string_view text) : bytes(text) {}    // NOLINT: implicit on purpose
  Bytes(const char* text) : bytes(text) {}         // NOLINT
  Bytes(const std::string& text) : bytes(text) {}  // NOLINT
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

inline void PrintTo(const Bytes& value, std::ostream* out) {
  *out << '[';
  char hex[4];
  for (std::size_t i = 0; i < value.bytes.size(); ++i) {
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X",
                  static_cast<unsigned char>(value.bytes[i]));
    *out << hex;
  }
  *out << ']';
}

using BytesList = std::vector<Bytes>;

inline BytesList ToBytes(const std::vector<std::string>& list) {
  return BytesList(list.begin(), list.end());
}

}  // namespace chat::testing
