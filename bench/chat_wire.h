// SPDX-License-Identifier: MIT
#pragma once

// The bytes chat-bench sends and expects, from protocol/'s codes, framing,
// fixed texts and builders. Every field of the bench's own chat lines has a
// fixed width, so a received line is checked with a length test, a few
// compares and digit scans, without building the expected bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/extension.h"
#include "protocol/messages.h"

namespace chat::bench {

// "測試" in Big5: chat texts carry bytes above 0x7F too.
inline constexpr std::string_view kBig5Word = "\xB4\xFA\xB8\xD5";
// A client's nickname: kNickLetter and its number in kNickDigits digits.
inline constexpr char kNickLetter = 'c';
inline constexpr int kNickDigits = 5;
inline constexpr std::size_t kNickSize = 1 + kNickDigits;
inline constexpr int kMaxClients = 99999;  // the most that kNickDigits can number
inline constexpr int kSeqDigits = 8;
inline constexpr int kStampDigits = 16;  // ns since the bench started
// Chat text: sequence number, blank, send time, blank, kBig5Word.
inline constexpr std::size_t kTextSize = kSeqDigits + 1 + kStampDigits + 1 + kBig5Word.size();

// A message longer than this (a huge online list included) is a fault: twice
// the server's send-queue bound, which no message it queues whole can pass.
inline constexpr std::size_t kMaxMessage = 2 * kSendQueueBound;
// Bytes one recv takes at most: a client far behind catches up in few calls.
inline constexpr std::size_t kReadBuffer = std::size_t{1} << 18;

inline void PutDigits(char* out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// False when one of the `width` bytes is no decimal digit.
inline bool GetDigits(const char* in, int width, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < width; ++i) {
    const unsigned digit = static_cast<unsigned char>(in[i]) - unsigned{'0'};
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  return true;
}

inline bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The bytes a message of one code begins with: the code in decimal and the
// end of its field, as JoinFields writes them.
struct CodeField {
  char bytes[16] = {};
  std::size_t size = 0;
  constexpr std::string_view View() const { return {bytes, size}; }
};

constexpr CodeField CodeFieldOf(std::int32_t code) {
  CodeField field;
  char digits[10] = {};
  int count = 0;
  auto value = static_cast<std::uint32_t>(code);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) field.bytes[field.size++] = digits[--count];
  for (const char c : kFieldEnd) field.bytes[field.size++] = c;
  return field;
}

// Whether `message` (its bytes before the ESC) has the code `kCode`, read
// exactly as sent: no blank before it, nothing but its digits.
template <std::int32_t kCode>
bool HasCode(std::string_view message) {
  static constexpr CodeField kField = CodeFieldOf(kCode);
  return StartsWith(message, kField.View());
}

// The chat text of line `seq` sent at `stamp`, into kTextSize bytes at `out`.
inline void WriteText(char* out, std::uint64_t seq, std::uint64_t stamp) {
  PutDigits(out, seq, kSeqDigits);
  out += kSeqDigits;
  *out++ = ' ';
  PutDigits(out, stamp, kStampDigits);
  out += kStampDigits;
  *out++ = ' ';
  std::memcpy(out, kBig5Word.data(), kBig5Word.size());
}

// Reads back what WriteText wrote; false when the kTextSize bytes at `in` are
// not such a text.
inline bool ReadText(const char* in, std::uint64_t& seq, std::uint64_t& stamp) {
  const char* const stamp_at = in + kSeqDigits + 1;
  const char* const word_at = stamp_at + kStampDigits + 1;
  return GetDigits(in, kSeqDigits, seq) && stamp_at[-1] == ' ' &&
         GetDigits(stamp_at, kStampDigits, stamp) && word_at[-1] == ' ' &&
         std::memcmp(word_at, kBig5Word.data(), kBig5Word.size()) == 0;
}

// A chat line as the server relays one of our says, up to (not including)
// its ESC: the 6002's code field, nickname, "說: ", text, end of field.
inline constexpr std::size_t kLineNick = CodeFieldOf(kChatLine).size;
inline constexpr std::size_t kLineSays = kLineNick + kNickSize;
inline constexpr std::size_t kLineText = kLineSays + kSays.size();
inline constexpr std::size_t kLineSize = kLineText + kTextSize + kFieldEnd.size();

// What a relayed line of ours says: who sent it (the client's number), and
// the sequence number and send time of its text.
struct LineFields {
  std::uint64_t from = 0;
  std::uint64_t seq = 0;
  std::uint64_t stamp = 0;
};

// Reads a received message as one of our lines; false when it is none.
inline bool ReadChatLine(std::string_view m, LineFields& line) {
  return m.size() == kLineSize && HasCode<kChatLine>(m) && m[kLineNick] == kNickLetter &&
         GetDigits(m.data() + kLineNick + 1, kNickDigits, line.from) &&
         std::memcmp(m.data() + kLineSays, kSays.data(), kSays.size()) == 0 &&
         ReadText(m.data() + kLineText, line.seq, line.stamp) &&
         std::memcmp(m.data() + kLineText + kTextSize, kFieldEnd.data(), kFieldEnd.size()) == 0;
}

// The entries' text of a received online list (its bytes before the ESC), or
// nothing when it is none. A list for a client that said hello has the
// host's row, the ids and their count after the entries.
std::optional<std::string_view> ListText(std::string_view m, bool hello);
// The entries of an online-list text, which joins them by LF.
std::int64_t ListRows(std::string_view list);
// What a message does to the rows of the list a client that said hello
// holds: +1 for a member who came, -1 for one who left, 0 for any other.
int RowChange(std::string_view m);

// The nickname of client `index`.
void WriteNick(char* out, std::uint64_t index);

// A sender's say, built once by SayMessage; each line sent is a copy with
// its text rewritten in place (WriteText at text_at).
struct SayTemplate {
  std::string bytes;
  std::size_t text_at = 0;
};
SayTemplate MakeSayTemplate(std::string_view nick);

// What a client sends on connecting: its login, after a hello when it asks
// for a replay.
std::string LoginBytes(std::string_view nick, bool hello);

// The first bytes of a message in hex, for a fault report.
std::string Hex(std::string_view bytes);

// Hands each complete message of [p, end) (its bytes before the ESC) to
// `handle`; a message whose ESC has not come waits in `pending`. False when
// a message grows past kMaxMessage.
template <class Handle>
bool SplitMessages(std::string& pending, const char* p, const char* end, Handle&& handle) {
  const char esc_byte = kMessageEnd.front();
  if (!pending.empty()) {
    const char* esc = static_cast<const char*>(std::memchr(p, esc_byte, end - p));
    if (esc == nullptr) {
      pending.append(p, end);
      return pending.size() <= kMaxMessage;
    }
    pending.append(p, esc);
    handle(std::string_view(pending));
    pending.clear();
    p = esc + 1;
  }
  while (p < end) {
    const char* esc = static_cast<const char*>(std::memchr(p, esc_byte, end - p));
    if (esc == nullptr) {
      pending.assign(p, end);
      return pending.size() <= kMaxMessage;
    }
    handle(std::string_view(p, static_cast<std::size_t>(esc - p)));
    p = esc + 1;
  }
  return true;
}

}  // namespace chat::bench
