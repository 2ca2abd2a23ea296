// SPDX-License-Identifier: MIT
// The chat window's log view: its menu and the batching of entries into it.
#include "ui/chat_window.h"

#include <iterator>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "platform/desktop_notifier.h"
#include "platform/text_edge.h"
#include "ui/chat_window_parts.h"
#include "ui/log_layout.h"
#include "ui/log_style.h"
#include "ui/log_text.h"
#include "ui/member_changes.h"
#include "ui/room_tray.h"
#include "ui/window_font.h"

namespace chat {

void TForm1::SetUpLog() {
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setAccessibleName(tr("聊天紀錄"));
  {
    auto* log = new QTextDocument(Memo1);
    log->setDocumentLayout(new HangingIndentLayout(log));  // wrapped lines under the text
    Memo1->setDocument(log);
  }
  Memo1->setFont(LogFont(font().pixelSize()));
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
  // The room's kept lines are the host's to drop.
  if (session_.Hosting()) menu->addAction(ClearHistoryAction);
  menu->addSeparator();
  menu->addAction(ReconnectNow);
  menu->addAction(StopReconnecting);
  menu->addSeparator();
  menu->addAction(NotifyAction);
  menu->addAction(DailyLogAction);
  menu->addAction(member_watch_->Action());
  menu->addAction(tray_->CloseToTrayAction());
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
  bool attention = false;
  int outage = -1;  // the index in `batch` of the outage's line

  QTextDocument* const document = Memo1->document();
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  {
    const LogStyle style(Memo1->palette(), document->defaultFont(), &sender_hues_);
    LogAppender append(cursor, style, prefix, document->isEmpty());
    int index = 0;
    for (const LogEntry& entry : batch) {
      if (entry.outage) outage = index;
      ++index;
      const bool replayed = entry.kind == EntryKind::kReplayed;
      const bool notice =
          entry.kind == EntryKind::kNotice || entry.kind == EntryKind::kReplayNotice;
      const QString text = LogEntryText(replayed ? SaidTimePrefix(entry.time, now.date()) : prefix,
                                        notice ? kNoticeMark + entry.text : entry.text);
      if (notice) {
        append.AddNotice(text);
      } else if (replayed) {
        append.AddReplayedLine(text);
      } else {
        append.AddChatLine(text, entry.sender, entry.host);
        tray_->LineShown();
      }
      // What was said before this login, what tells of it and the quiet
      // notices ask for nobody's attention.
      attention |=
          !entry.quiet && (entry.kind == EntryKind::kChat || entry.kind == EntryKind::kNotice);
      if (daily && entry.daily) {
        WriteDailyLog(replayed && entry.time.isValid() ? entry.time.toLocalTime() : now, text);
      }
      // A line without "說: " names nobody: it comes under the room's name.
      if (away && entry.kind == EntryKind::kChat) {
        notifier_->AddLine(entry.sender.isEmpty() ? Title() : NotifiedSender(entry), entry.said);
      }
    }
  }
  if (outage >= 0) {
    // Each entry is one block, the batch's the last ones.
    if (QTextBlock was = outage_line_.block(); !outage_line_.isNull() && was.isValid()) {
      if (was.userState() == kOutageBlock) was.setUserState(-1);
    }
    QTextBlock block =
        document->findBlockByNumber(document->blockCount() - int(batch.size()) + outage);
    block.setUserState(kOutageBlock);
    outage_line_ = QTextCursor(block);
  }
  cursor.endEditBlock();
  // The oldest entries past the bound go in one cut. (Not by maximumBlockCount:
  // its trimming steps over the blocks one by one and lays out each of them.)
  // A change of its own, so that the new entries are told as inserted.
  if (const int excess = document->blockCount() - kMaxLogEntries; excess > 0) {
    QTextCursor oldest(document);
    oldest.setPosition(document->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
    oldest.removeSelectedText();
  }

  QScrollBar* const bar = Memo1->verticalScrollBar();
  bar->setValue(bar->maximum());
  UpdateFindMatches();
  if (away && attention) alert_();
}

void TForm1::ReplayDone(std::uint64_t gone) {
  const bool daily = connections_made_ > 1;
  if (gone > 0) {
    // Told before the replayed lines it speaks of, where they still wait for
    // the log (they come in the same read as a rule); after them otherwise.
    LogEntry notice{EntryKind::kReplayNotice,
                    tr("主機已不再保存 %1 則較早的訊息").arg(gone),
                    QString(),
                    QString(),
                    QDateTime(),
                    daily};
    auto first = pending_log_.end();
    while (first != pending_log_.begin() && std::prev(first)->kind == EntryKind::kReplayed) {
      --first;
    }
    if (first != pending_log_.end()) {
      pending_log_.insert(first, std::move(notice));
      if (pending_log_.size() > static_cast<std::size_t>(kMaxLogEntries)) pending_log_.pop_front();
    } else {
      QueueLogEntry(std::move(notice));
    }
  }
  // A replay of nothing (nothing was missed) needs no line under it.
  if (replayed_pending_ == 0) return;
  replayed_pending_ = 0;
  QueueLogEntry({EntryKind::kReplayNotice, tr("──── 以上為先前的訊息 ────"), QString(), QString(),
                 QDateTime(), daily});
}

}  // namespace chat
