// SPDX-License-Identifier: MIT
#pragma once

#include <QDate>
#include <QFile>
#include <QString>

namespace chat {

// The chat log kept on disk, one file a day: <folder>/YYYY-MM-DD.txt (the
// local date of each entry), UTF-8, every entry as the log shows it (its
// time prefix, continuation lines indented under it) on lines of its own,
// appended and flushed entry by entry so that a crash loses nothing shown.
class DailyLog {
 public:
  // `folder` is made when the first entry is written.
  explicit DailyLog(QString folder);

  // The folder a user's log goes to: logs/ under the application's data
  // folder (QStandardPaths::AppDataLocation).
  static QString DefaultFolder();

  // Appends `entry` (a log block: line separators between its lines) to the
  // file of `date`. False when the file cannot be opened or written; Error()
  // says why.
  bool Append(const QDate& date, const QString& entry);
  // The file of `date`.
  QString FilePath(const QDate& date) const;
  QString Error() const { return error_; }

 private:
  const QString folder_;
  QFile file_;  // the file of date_, open for appending
  QDate date_;
  QString error_;
};

}  // namespace chat
