// SPDX-License-Identifier: MIT
#pragma once

// Priorities of the lines a daemon writes to stderr. Run as a systemd service
// its stderr is the journal, which reads a "<N>" prefix (sd-daemon's
// convention, N as syslog numbers priorities) as the line's priority, so that
// `journalctl -p err` finds the errors; anywhere else the lines stay plain.

#include <string>
#include <string_view>

namespace chat {

enum class LogPriority : int {
  kError = 3,    // the program cannot do what it was asked (a listen that failed)
  kWarning = 4,  // something went wrong for one peer, or outside the program
  kNotice = 5,   // a change the operator wants to see (the room announced)
  kInfo = 6,     // the ordinary course of things (logins, leaves)
};

// Whether `fd` is the stream the journal opened for this process: systemd
// puts that stream's "DEVICE:INODE" into JOURNAL_STREAM (`journal_stream`,
// may be null). A stderr redirected elsewhere, a file or a pipe, no longer
// matches, even when the variable was inherited.
bool IsJournalStream(int fd, const char* journal_stream);

// IsJournalStream for stderr and the process's JOURNAL_STREAM.
bool StderrIsJournal();

// `line` as it is written: with the prefix of `priority` when `journal`,
// unchanged otherwise.
std::string LogLine(LogPriority priority, std::string_view line, bool journal);

}  // namespace chat
