// SPDX-License-Identifier: MIT
#include "ui/log_text.h"

namespace chat {

namespace {

// LineSeparator counts as a break as well, so a separator already in the text gets the indentation
// that LogAppender::AddText looks for after each one.
bool IsBreak(QChar c) {
  switch (c.unicode()) {
    case u'\n':
    case u'\r':
    case u'\v':
    case u'\f':
    case 0x0085:  // next line
    case QChar::LineSeparator:
    case QChar::ParagraphSeparator:
      return true;
    default:
      return false;
  }
}

}  // namespace

QString LogTimePrefix(const QTime& time) {
  return QLatin1Char('[') + time.toString(QStringLiteral("HH:mm")) + QStringLiteral("] ");
}

QString SaidTimePrefix(const QDateTime& when, const QDate& today) {
  if (!when.isValid()) return QStringLiteral("[--/-- --:--] ");
  const QDateTime local = when.toLocalTime();
  // The day is taken after the conversion to local time: 23:30 UTC is already the next day at
  // UTC+8, so `today` has to be a local date too.
  const QDate date = local.date();
  if (date == today) return LogTimePrefix(local.time());
  const QString format = date.year() == today.year() ? QStringLiteral("MM/dd HH:mm")
                                                     : QStringLiteral("yyyy/MM/dd HH:mm");
  return QLatin1Char('[') + local.toString(format) + QStringLiteral("] ");
}

QString LogEntryText(const QString& prefix, const QString& text) {
  QString entry = prefix;
  entry.reserve(prefix.size() + text.size());
  const QString indent = QChar(QChar::LineSeparator) + QString(prefix.size(), QLatin1Char(' '));
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (!IsBreak(c)) {
      entry += c;
      continue;
    }
    // CR LF is one break.
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    // An empty line is kept: "a", CR LF, LF, "b" gives two separators, each with its blanks, eight
    // of them under "[12:34] ".
    entry += indent;
  }
  return entry;
}

}  // namespace chat
