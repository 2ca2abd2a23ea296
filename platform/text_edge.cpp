// SPDX-License-Identifier: MIT
#include "platform/text_edge.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "protocol/char_reference.h"
#include "protocol/fields.h"

namespace chat {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool IsTrailByte(unsigned char b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); }

// One iconv descriptor per direction and thread, opened on first use.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    if (Usable()) ::iconv_close(cd_);
  }
  bool Usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts from `in[*pos]` on, appending to `out`, until the input ends
  // (true) or a byte sequence it cannot take is met at `*pos` (false).
  bool Run(std::string_view in, std::size_t* pos, std::string* out) {
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char buffer[4096];
    while (*pos < in.size()) {
      char* src = const_cast<char*>(in.data()) + *pos;
      std::size_t src_left = in.size() - *pos;
      char* dst = buffer;
      std::size_t dst_left = sizeof buffer;
      const std::size_t result = ::iconv(cd_, &src, &src_left, &dst, &dst_left);
      const int err = errno;
      out->append(buffer, static_cast<std::size_t>(dst - buffer));
      *pos = in.size() - src_left;
      if (result != static_cast<std::size_t>(-1)) continue;
      if (err != E2BIG) return false;
    }
    return true;
  }

 private:
  iconv_t cd_;
};

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 when there is none;
// `*bad` then gets the length of its longest well-formed prefix (at least 1).
std::size_t Utf8Sequence(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (b0 < 0x80) {
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < length && i + k < s.size(); ++k) {
    const unsigned char b = at(i + k);
    const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) break;
  }
  if (k == length) return length;
  *bad = k;
  return 0;
}

// The code point of the well-formed UTF-8 sequence `character`.
char32_t CodePoint(std::string_view character) {
  const auto at = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(character[k]));
  };
  switch (character.size()) {
    case 1:
      return at(0);
    case 2:
      return (at(0) & 0x1F) << 6 | (at(1) & 0x3F);
    case 3:
      return (at(0) & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F);
    default:
      return (at(0) & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F);
  }
}

void AppendUtf8(char32_t c, std::string* out) {
  const auto put = [&](char32_t byte) { out->push_back(static_cast<char>(byte)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | c >> 6);
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | c >> 12);
    put(0x80 | (c >> 6 & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | c >> 18);
    put(0x80 | (c >> 12 & 0x3F));
    put(0x80 | (c >> 6 & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

// Appends the CP950 bytes of one well-formed UTF-8 `character`; false, and
// nothing appended, when the code page has no such character. iconv passes
// U+0080 as the byte 0x80, which is no character of the code page, and skips
// the tag characters (U+E0000-U+E007F) without a word: neither is carried.
bool AppendCp950(std::string_view character, std::string* out) {
  thread_local Converter encoder("CP950", "UTF-8");
  if (!encoder.Usable()) return false;
  std::string bytes;
  std::size_t pos = 0;
  if (!encoder.Run(character, &pos, &bytes) || bytes.empty() || bytes == "\x80") return false;
  out->append(bytes);
  return true;
}

// True for a code point that a reference may bring into the text: a
// character the code page lacks (anything it has travels as its own bytes,
// so a reference to one is somebody writing it out, such as a forged host's
// name), and none that could change how the text around it looks: no
// control, no line or paragraph separator, no direction override or
// isolate. Surrogates, noncharacters and numbers past U+10FFFF are no
// characters at all.
bool MayBeReferenced(std::uint32_t c) {
  if (c < 0xA0) return false;  // ASCII, DEL and the C1 controls
  if (c == 0x2028 || c == 0x2029) return false;
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
  if (c > 0x10FFFF) return false;
  std::string character, unused;
  AppendUtf8(c, &character);
  return !AppendCp950(character, &unused);
}

// `utf8` with each reference that may be decoded replaced by its character
// and each escaped "&#" by the literal; every other '&' stays as it is.
std::string DecodeReferences(std::string utf8) {
  if (utf8.find('&') == std::string::npos) return utf8;
  const std::string_view text(utf8);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = std::min(text.find('&', pos), text.size());
    out.append(text.substr(pos, amp - pos));
    pos = amp;
    if (pos == text.size()) break;
    const CharReference ref = ReferenceAt(text.substr(pos));
    if (ref.kind == CharReference::Kind::kEscape) {
      out.append("&#");
    } else if (ref.kind == CharReference::Kind::kCharacter && MayBeReferenced(ref.value)) {
      AppendUtf8(ref.value, &out);
    } else {
      out.push_back('&');
      ++pos;
      continue;
    }
    pos += ref.length;
  }
  return out;
}

}  // namespace

std::string Cp950ToUtf8(std::string_view cp950) {
  thread_local Converter decoder("UTF-8", "CP950");
  std::string out;
  out.reserve(cp950.size() + cp950.size() / 2);
  std::size_t pos = 0;
  while (pos < cp950.size()) {
    // 0x80 is no character of the code page (iconv would pass it as U+0080);
    // it cannot be a trail byte, so the text is cut around it.
    const std::size_t next_80 = cp950.find('\x80', pos);
    const std::size_t end = next_80 == std::string_view::npos ? cp950.size() : next_80;
    const std::string_view piece = cp950.substr(0, end);
    while (pos < end) {
      if (decoder.Usable() && decoder.Run(piece, &pos, &out)) break;
      // A lead byte with a trail of the right range is one character without
      // a mapping; a lead byte without a trail stands alone.
      const auto lead = static_cast<unsigned char>(piece[pos]);
      const bool pair = IsBig5LeadByte(piece[pos]) && pos + 1 < end &&
                        IsTrailByte(static_cast<unsigned char>(piece[pos + 1]));
      if (!decoder.Usable() && lead < 0x80) {
        out.push_back(static_cast<char>(lead));
        ++pos;
        continue;
      }
      out.append(kReplacement);
      pos += pair ? 2 : 1;
    }
    if (pos == next_80) {
      out.append(kReplacement);
      ++pos;
    }
  }
  return DecodeReferences(out);
}

std::string Utf8ToCp950(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::string_view rest = utf8.substr(pos);
    if (static_cast<unsigned char>(rest.front()) < 0x80) {
      if (StartsLikeReference(rest)) {
        out.append(kEscapedReferenceStart);
        pos += 2;  // the "&#"
      } else {
        out.push_back(rest.front());
        ++pos;
      }
      continue;
    }
    std::size_t bad = 1;
    const std::size_t length = Utf8Sequence(utf8, pos, &bad);
    const std::string_view character = rest.substr(0, length);
    if (length == 0 || character == kReplacement) {
      // Malformed UTF-8 (one '?' for its longest well-formed start), or a
      // character already lost before it was typed: '?' tells every peer that
      // much, where a reference would show a legacy one a number for nothing.
      out.push_back('?');
      pos += length != 0 ? length : bad;
      continue;
    }
    if (!AppendCp950(character, &out)) {
      out.append("&#" + std::to_string(CodePoint(character)) + ';');
    }
    pos += length;
  }
  return out;
}

std::string LocaleToCp950(std::string_view text) {
  const char* const codeset = ::nl_langinfo(CODESET);
  if (std::strcmp(codeset, "UTF-8") == 0) return Utf8ToCp950(text);
  Converter to_utf8("UTF-8", codeset);
  std::string utf8;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (to_utf8.Usable() && to_utf8.Run(text, &pos, &utf8)) break;
    const auto byte = static_cast<unsigned char>(text[pos++]);
    utf8.push_back(byte < 0x80 ? static_cast<char>(byte) : '?');
  }
  return Utf8ToCp950(utf8);
}

QString Shown(std::string_view cp950) { return QString::fromStdString(Cp950ToUtf8(cp950)); }

std::string Typed(const QString& text) { return Utf8ToCp950(text.toStdString()); }

}  // namespace chat
