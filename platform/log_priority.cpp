// SPDX-License-Identifier: MIT
#include "platform/log_priority.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace chat {
namespace {

// `text` as one decimal number, nothing before or after it.
bool ParseWhole(std::string_view text, unsigned long long& value) {
  const char* const last = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), last, value);
  // from_chars skips no blanks and stops at the first character that is no digit, so "12a" leaves
  // `stop` short of `last`; a number too large for `value` comes back as an error.
  return !text.empty() && error == std::errc() && stop == last;
}

}  // namespace

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  // The split is at the first colon, so a later one stays in the inode part: "8:12:3" fails on
  // "12:3".
  if (!ParseWhole(text.substr(0, colon), device) || !ParseWhole(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  // Both must match, since an inode number is unique only within its device.
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

bool StderrIsJournal() { return IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")); }

std::string LogLine(LogPriority priority, std::string_view line, bool journal) {
  std::string out;
  if (journal) {
    // kError, for example, puts "<3>" before the line.
    out = "<" + std::to_string(static_cast<int>(priority)) + ">";
  }
  out += line;
  return out;
}

}  // namespace chat
