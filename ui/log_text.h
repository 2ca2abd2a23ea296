#pragma once

#include <QString>
#include <QTime>

namespace chat {

// The time prefix of every log entry, "[HH:MM] ".
QString LogTimePrefix(const QTime& time);

// One log entry: `prefix`, then `text` with every line break inside it (LF,
// CR LF, CR, and the other breaks a text may carry) turned into a line
// separator followed by blanks as wide as `prefix`. The entry is one block of
// the log, shown as continuation lines indented under its first line, so
// received text can never start a log line of its own; copied as text, each
// separator becomes LF and the indentation stays.
QString LogEntryText(const QString& prefix, const QString& text);

// How many characters of `text` have no Big5 form (they go out as '?').
int UnencodableCount(const QString& text);

}  // namespace chat
