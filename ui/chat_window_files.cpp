// SPDX-License-Identifier: MIT
// The chat window's saving: the log saved on request and the daily log.
#include "ui/chat_window.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QSettings>

#include "ui/boxes.h"
#include "ui/chat_window_parts.h"
#include "ui/daily_log.h"
#include "ui/settings.h"

namespace chat {

// Saves the log in two ways. SaveLog writes the whole view to a file the user picks, while
// WriteDailyLog appends single entries to a file per day as FlushLog hands them over. The daily
// writer is made at the first entry that needs it and dropped when its folder changes or the
// option goes off. A failed save opens an error box; a failed daily write is told in the log
// itself.
void TForm1::SetUpSaving() {
  DailyLogAction->setCheckable(true);
  DailyLogAction->setToolTip(
      tr("每一行都寫進 %1 下當天的檔案").arg(QDir::toNativeSeparators(daily_log_folder_)));
  // Restored before the toggled signal is connected, so a remembered choice is neither stored
  // again nor announced in the log at start.
  DailyLogAction->setChecked(ChoicesStore().value(QLatin1String(kDailyLogKey), false).toBool());
  connect(SaveLogAction, &QAction::triggered, this, [this] { SaveLog(); });
  connect(DailyLogAction, &QAction::toggled, this, [this](bool on) {
    if (!on) daily_log_.reset();
    daily_log_failed_.clear();
    ChoicesStore().setValue(QLatin1String(kDailyLogKey), on);
    if (on) {
      // Where to look for it, told in the log (and so in the file itself).
      const QString path = DailyLog(daily_log_folder_).FilePath(QDate::currentDate());
      QueueLogEntry({EntryKind::kNotice, tr("每日記錄寫到 %1").arg(QDir::toNativeSeparators(path)),
                     QString(), QString()});
    }
  });
}

void TForm1::SetDailyLogFolder(const QString& folder) {
  daily_log_folder_ = folder;
  // The writer was made with the old folder; the next entry makes one for the new.
  daily_log_.reset();
  daily_log_failed_.clear();
}

void TForm1::SaveLog() {
  // Entries still waiting in pending_log_ go into Memo1 first, or the saved text would lack them.
  FlushLog();
  QSettings settings = ChoicesStore();
  const QString folder = settings.value(QLatin1String(kSaveFolderKey), QDir::homePath()).toString();
  const QString suggested =
      folder + QLatin1Char('/') +
      tr("聊天室-%1.txt")
          .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmm")));
  const QString path = save_file_query_(suggested);
  if (path.isEmpty()) return;
  settings.setValue(QLatin1String(kSaveFolderKey), QFileInfo(path).absolutePath());
  // Written aside and renamed over the old file: a failed save leaves it whole.
  QSaveFile file(path);
  QString text = Memo1->document()->toPlainText();
  if (!text.isEmpty()) text += QLatin1Char('\n');
  const QByteArray bytes = text.toUtf8();
  // Each step runs only if the one before it worked, so a short write never reaches commit().
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    CurrentBoxes().ShowError(
        BoxParent(), ApplicationTitle(),
        tr("無法儲存對話紀錄到 %1：%2").arg(QDir::toNativeSeparators(path), file.errorString()));
  }
}

// The day comes from the entry, not the clock: FlushLog passes a replayed line's own time, so one
// said yesterday goes to yesterday's file.
void TForm1::WriteDailyLog(const QDateTime& when, const QString& entry) {
  if (!daily_log_) daily_log_ = std::make_unique<DailyLog>(daily_log_folder_);
  const QDate date = when.date();
  if (daily_log_->Append(date, entry)) {
    daily_log_failed_.clear();
    return;
  }
  // Told once per file, not once per line.
  const QString path = daily_log_->FilePath(date);
  // The notice queued below may itself come back here at the next flush; without this test a
  // lasting failure would queue notice after notice.
  if (daily_log_failed_ == path) return;
  daily_log_failed_ = path;
  QueueLogEntry(
      {EntryKind::kNotice,
       tr("無法寫入每日記錄 %1：%2").arg(QDir::toNativeSeparators(path), daily_log_->Error()),
       QString(), QString()});
}

}  // namespace chat
