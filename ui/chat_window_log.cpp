// SPDX-License-Identifier: MIT
// The chat window's log view: its menu and the batching of entries into it.
#include "ui/chat_window.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "platform/desktop_notifier.h"
#include "ui/chat_window_parts.h"
#include "ui/log_text.h"

namespace chat {

namespace {

// The grey of the notices: apart from the chat lines, still easy to read.
constexpr QRgb kNoticeColour = 0x707070;

}  // namespace

void TForm1::SetUpLog() {
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setTabChangesFocus(true);
  Memo1->setReadOnly(true);
  Memo1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Every entry is one block, so the bound (FlushLog) keeps entries whole; a
  // log has no undo.
  Memo1->document()->setUndoRedoEnabled(false);
  Memo1->setContextMenuPolicy(Qt::CustomContextMenu);
  log_flush_.setSingleShot(true);
  log_flush_.setInterval(0);
  connect(&log_flush_, &QTimer::timeout, this, [this] { FlushLog(); });
  connect(Memo1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { MakeLogMenu()->popup(Memo1->viewport()->mapToGlobal(at)); });
  connect(CopyAction, &QAction::triggered, Memo1, &QPlainTextEdit::copy);
  connect(SelectAllAction, &QAction::triggered, Memo1, &QPlainTextEdit::selectAll);
  connect(ClearLogAction, &QAction::triggered, this, [this] {
    // What waits goes in first (and to the daily log), so that each entry is
    // written there once whatever the user clears.
    FlushLog();
    Memo1->clear();
    UpdateFindMatches();
  });
}

QMenu* TForm1::MakeLogMenu() {
  FlushLog();  // the menu acts on the whole log
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const bool empty = Memo1->document()->isEmpty();
  CopyAction->setEnabled(Memo1->textCursor().hasSelection());
  SelectAllAction->setEnabled(!empty);
  SaveLogAction->setEnabled(!empty);
  ClearLogAction->setEnabled(!empty);
  menu->addAction(CopyAction);
  menu->addAction(SelectAllAction);
  menu->addAction(FindAction);
  menu->addSeparator();
  menu->addAction(SaveLogAction);
  menu->addAction(ClearLogAction);
  menu->addSeparator();
  menu->addAction(ReconnectNow);
  menu->addAction(StopReconnecting);
  menu->addSeparator();
  menu->addAction(NotifyAction);
  menu->addAction(DailyLogAction);
  return menu;
}

void TForm1::QueueLogEntry(LogEntry entry) {
  // Entries past the bound would be trimmed right after they were laid out.
  if (pending_log_.size() == static_cast<std::size_t>(kMaxLogEntries)) pending_log_.pop_front();
  pending_log_.push_back(std::move(entry));
  if (!log_flush_.isActive()) log_flush_.start();
}

void TForm1::FlushLog() {
  log_flush_.stop();
  if (pending_log_.empty()) return;
  const QDateTime now = QDateTime::currentDateTime();
  const QString prefix = LogTimePrefix(now.time());
  const bool away = !isActiveWindow();
  const bool daily = DailyLogAction->isChecked();
  // Entries added while this batch goes out (a failure of the daily log)
  // come in the next one.
  std::deque<LogEntry> batch;
  batch.swap(pending_log_);
  QTextCharFormat chat_format;
  QTextCharFormat notice_format;
  notice_format.setForeground(QColor(kNoticeColour));
  notice_format.setFontItalic(true);

  QTextDocument* const document = Memo1->document();
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  bool first = document->isEmpty();
  // Runs of entries of one kind go in with one insertion: a new block each.
  QString run;
  bool run_notice = false;
  const auto insert_run = [&] {
    if (!run.isEmpty()) cursor.insertText(run, run_notice ? notice_format : chat_format);
    run.clear();
  };
  for (const LogEntry& entry : batch) {
    if (entry.notice != run_notice) {
      insert_run();
      run_notice = entry.notice;
    }
    if (!first) run += QChar(QChar::ParagraphSeparator);
    first = false;
    const QString text =
        LogEntryText(prefix, entry.notice ? QStringLiteral(u"＊ ") + entry.text : entry.text);
    run += text;
    if (daily) WriteDailyLog(now, text);
    // A line without "說: " names nobody: it comes under the room's name.
    if (away && !entry.notice) {
      notifier_->AddLine(entry.sender.isEmpty() ? kTitle : entry.sender, entry.said);
    }
  }
  insert_run();
  // The oldest entries past the bound go in one cut. (Not by maximumBlockCount:
  // its trimming steps over the blocks one by one and lays out each of them.)
  if (const int excess = document->blockCount() - kMaxLogEntries; excess > 0) {
    QTextCursor oldest(document);
    oldest.setPosition(document->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
    oldest.removeSelectedText();
  }
  cursor.endEditBlock();

  QScrollBar* const bar = Memo1->verticalScrollBar();
  bar->setValue(bar->maximum());
  UpdateFindMatches();
  if (away) alert_();
}

}  // namespace chat
