// SPDX-License-Identifier: MIT
#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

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

}  // namespace chat
