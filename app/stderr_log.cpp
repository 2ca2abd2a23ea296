// SPDX-License-Identifier: MIT
#include "app/stderr_log.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/text_edge.h"
#include "protocol/errors.h"

namespace chat {

void WriteLogLine(std::string_view utf8, LogPriority priority) {
  // Asked once, at the first line written; the answer then holds for the whole run.
  static const bool journal = StderrIsJournal();
  std::string line = LogLine(priority, utf8, journal);
  line.push_back('\n');
  // The newline goes out in the same call as the text, so another thread's stdio output cannot
  // come between them.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void WriteNotice(std::string_view cp950, LogPriority priority) {
  std::string text;
  // The cut comes before the escaping, so the limit counts input bytes: 512 control bytes still
  // make 2048 characters.
  const std::string_view shown = cp950.substr(0, kNoticeLimit);
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    // Testing single bytes does not split a two-byte character, as CP950 trail bytes start at 0x40
    // and leave out 0x7F. A line feed, 0x0A, becomes \x0A.
    if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      text.append("\\x").push_back(kDigits[byte >> 4]);
      text.push_back(kDigits[byte & 0xF]);
    } else {
      text.push_back(c);
    }
  }
  std::string line = Cp950ToUtf8(text);
  if (shown.size() < cp950.size()) {
    line.append(" ... (" + std::to_string(cp950.size()) + " bytes)");
  }
  WriteLogLine(line, priority);
}

void StderrLog::MessageBox(std::string_view text) { Write(NoticeKind::kMessage, text); }

void StderrLog::ErrorBox(std::string_view message) {
  Write(NoticeKind::kError, ErrorBoxText(message), LogPriority::kError);
}

void StderrLog::Joined(std::string_view nickname, std::string_view address) {
  // Returning before Write also keeps these lines out of the throttle, so --quiet yields no
  // summaries of them either.
  if (quiet_) return;
  Write(NoticeKind::kLogin, "login: " + std::string(nickname) + " from " + std::string(address),
        LogPriority::kInfo);
}

void StderrLog::Departed(std::string_view nickname, std::string_view why, bool dropped) {
  if (quiet_) return;
  // A member who left or closed in order is the ordinary course; a dropped
  // connection is worth a look.
  Write(NoticeKind::kDeparture, "gone: " + std::string(nickname) + " (" + std::string(why) + ")",
        dropped ? LogPriority::kWarning : LogPriority::kInfo);
}

void StderrLog::Refused(std::string_view address, std::string_view reason) {
  if (quiet_) return;
  Write(NoticeKind::kRefusal,
        "refused: " + std::string(address) + " (" + std::string(reason) + ")");
}

void StderrLog::Flush(bool last) {
  auto now = std::chrono::steady_clock::now();
  if (last) now += kNoticeInterval;
  for (const std::string& line : throttle_.Flush(now)) WriteNotice(line, LogPriority::kWarning);
}

void StderrLog::Write(NoticeKind kind, std::string_view cp950, LogPriority priority) {
  std::vector<std::string> summaries;
  const bool shown = throttle_.Admit(kind, std::chrono::steady_clock::now(), summaries);
  // Summaries come before the new line, as they tell of earlier ones, and take its priority; they
  // are written even when the line itself is held back.
  for (const std::string& line : summaries) WriteNotice(line, priority);
  if (shown) WriteNotice(cp950, priority);
}

}  // namespace chat
