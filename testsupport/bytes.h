// SPDX-License-Identifier: MIT
#pragma once

// Bytes in test failures: a byte text that prints in hex, so that blanks, CR,
// ESC, NUL and Big5 bytes can be told apart, and the hex forms both ways.

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace chat::test {

// "31 30 0D": every byte as two upper-case hex digits, one blank between.
inline std::string ToHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  char cell[4];
  for (const unsigned char c : bytes) {
    std::snprintf(cell, sizeof cell, out.empty() ? "%02X" : " %02X", c);
    out += cell;
  }
  return out;
}

inline std::vector<std::string> ToHex(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(ToHex(text));
  return out;
}

// A byte text compared whole and printed in hex when a check fails.
struct Bytes {
  std::string data;
  Bytes() = default;
  Bytes(std::string_view text) : data(text) {}    // NOLINT: implicit on purpose
  Bytes(const char* text) : data(text) {}         // NOLINT
  Bytes(const std::string& text) : data(text) {}  // NOLINT
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

inline void PrintTo(const Bytes& value, std::ostream* out) {
  *out << '[' << ToHex(value.data) << ']';
}

using BytesList = std::vector<Bytes>;

inline BytesList ToBytes(const std::vector<std::string>& list) {
  return BytesList(list.begin(), list.end());
}

// The bytes of hex text: "36 30 0D" -> 0x36 0x30 0x0D. Anything but hex digits
// (blanks, line breaks) only separates.
inline Bytes FromHex(std::string_view text) {
  Bytes bytes;
  int high = -1;
  for (const char c : text) {
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.data.push_back(static_cast<char>(high << 4 | value));
      high = -1;
    }
  }
  return bytes;
}

}  // namespace chat::test
