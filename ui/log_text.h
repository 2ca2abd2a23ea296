// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

// The member-row split the window uses beside these (SplitMemberRow).
#include "protocol/online_list.h"

namespace chat {

// The time prefix of every log entry, "[HH:MM] ".
QString LogTimePrefix(const QTime& time);
// The time prefix of a line said at `when` and shown later (a replayed line):
// "[HH:MM] " on `today`, "[MM/DD HH:MM] " on another day of the same year,
// "[YYYY/MM/DD HH:MM] " in another year, in local time; "[--/-- --:--] " for
// a time the clock cannot show.
QString SaidTimePrefix(const QDateTime& when, const QDate& today);

// One log entry: `prefix`, then `text` with every line break inside it (LF,
// CR LF, CR, and the other breaks a text may carry) turned into a line
// separator followed by blanks as wide as `prefix`. The entry is one block of
// the log, shown as continuation lines indented under its first line, so
// received text can never start a log line of its own; copied as text, each
// separator becomes LF and the indentation stays.
QString LogEntryText(const QString& prefix, const QString& text);

// A received chat line "name說: text" (Big5) cut at its first "說: ": the
// sender and the text after it. A line without one is all text, with no
// sender.
struct ChatLineParts {
  std::string_view sender;
  std::string_view text;
};
ChatLineParts SplitChatLine(std::string_view line);

}  // namespace chat
