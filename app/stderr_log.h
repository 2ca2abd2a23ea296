// SPDX-License-Identifier: MIT
#pragma once

// chatroom-server's stderr: one line per notice, in UTF-8, with the journal's
// priority when stderr is the journal.

#include <cstddef>
#include <string_view>

#include "platform/log_priority.h"
#include "session/host_session.h"
#include "session/notice_throttle.h"

namespace chat {

// One line of stderr, in UTF-8; the journal is told its priority.
void WriteLogLine(std::string_view utf8, LogPriority priority);

// One line of stderr for a text the program holds as CP950 bytes. Control
// bytes are written as \xNN, so that a peer's bytes cannot start a line of
// their own; a text over kNoticeLimit bytes is cut.
void WriteNotice(std::string_view cp950, LogPriority priority);

// Longest notice text written whole; a peer controls part of some texts.
inline constexpr std::size_t kNoticeLimit = 512;

// The server's stderr: the boxes of the desktop program and the log of
// members, each kind within its budget of lines (NoticeThrottle).
class StderrLog : public Notices, public HostEvents {
 public:
  // `quiet`: only errors, no logins, departures or refusals.
  explicit StderrLog(bool quiet) : quiet_(quiet) {}

  void MessageBox(std::string_view text) override;
  void ErrorBox(std::string_view message) override;
  void Joined(std::string_view nickname, std::string_view address) override;
  void Departed(std::string_view nickname, std::string_view why, bool dropped) override;
  void Refused(std::string_view address, std::string_view reason) override;

  // The summaries of floods that have stopped; call once per kNoticeInterval,
  // and with `last` on the way out, when every interval counts as over.
  void Flush(bool last = false);

 private:
  void Write(NoticeKind kind, std::string_view cp950, LogPriority priority = LogPriority::kWarning);

  const bool quiet_;
  NoticeThrottle throttle_;
};

}  // namespace chat
