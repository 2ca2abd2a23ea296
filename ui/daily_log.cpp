// SPDX-License-Identifier: MIT
#include "ui/daily_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace chat {

// Keeps one file open across calls and moves to another only when the entry's date changes. A
// failed step leaves the file closed, so the next Append starts again from making the folder.
DailyLog::DailyLog(QString folder) : folder_(std::move(folder)) {}

QString DailyLog::DefaultFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
         QStringLiteral("/logs");
}

QString DailyLog::FilePath(const QDate& date) const {
  return folder_ + QLatin1Char('/') + date.toString(QStringLiteral("yyyy-MM-dd")) +
         QStringLiteral(".txt");
}

bool DailyLog::Append(const QDate& date, const QString& entry) {
  // An entry of 2 May after one of 1 May closes the first file and opens the second. Since
  // isOpen() is tested too, date_ may be set before the open has succeeded.
  if (!file_.isOpen() || date != date_) {
    file_.close();
    date_ = date;
    if (!QDir().mkpath(folder_)) {
      error_ = QCoreApplication::translate("chat::DailyLog", "無法建立資料夾 %1")
                   .arg(QDir::toNativeSeparators(folder_));
      return false;
    }
    file_.setFileName(FilePath(date));
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
      error_ = file_.errorString();
      return false;
    }
  }
  QString text = entry;
  text.replace(QChar(QChar::LineSeparator), QLatin1Char('\n'));
  text.replace(QChar(QChar::ParagraphSeparator), QLatin1Char('\n'));
  text += QLatin1Char('\n');
  const QByteArray bytes = text.toUtf8();
  // write() may only fill QFile's buffer, so a full disk can first show in flush().
  if (file_.write(bytes) != bytes.size() || !file_.flush()) {
    error_ = file_.errorString();
    file_.close();  // opened afresh for the next entry
    return false;
  }
  error_.clear();
  return true;
}

}  // namespace chat
