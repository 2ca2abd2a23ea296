// SPDX-License-Identifier: MIT
// The chat window's title and state: the connection as the title bar, the list's caption and
// the connection menu show it.
#include "ui/chat_window.h"

#include <QAction>
#include <QGroupBox>
#include <QListWidget>
#include <QTextBlock>

#include "platform/desktop_notifier.h"
#include "platform/text_edge.h"
#include "ui/chat_window_parts.h"
#include "ui/log_text.h"
#include "ui/member_changes.h"
#include "ui/room_tray.h"

namespace chat {

namespace {

QString StateText(ConnectionState state) {
  switch (state) {
    case ConnectionState::kConnecting:
      return QCoreApplication::translate("chat::TForm1", "連線中…");
    case ConnectionState::kConnected:
      return QCoreApplication::translate("chat::TForm1", "已連線");
    case ConnectionState::kDisconnected:
      return QCoreApplication::translate("chat::TForm1", "已中斷");
    case ConnectionState::kIdle:
      break;
  }
  return QString();
}

}  // namespace

void TForm1::ConnectionStateChanged(ConnectionState state) {
  // The end of a connection that was made; its notice comes next.
  lost_pending_ =
      last_state_ == ConnectionState::kConnected && state == ConnectionState::kDisconnected;
  if (state == ConnectionState::kConnected && last_state_ != ConnectionState::kConnected) {
    ++connections_made_;
  }
  if (lost_pending_) {
    // Not a roll call: who was there is kept, to tell after the reconnect
    // only who came or went meanwhile.
    QStringList present;
    for (const MemberRow& row : members_) present << Nickname(row);
    member_watch_->Suspend(present, Shown(session_.Nickname()));
  } else if (state == ConnectionState::kConnected && last_state_ != ConnectionState::kConnected) {
    member_watch_->Resume();
  }
  last_state_ = state;
  tray_->SetConnected(state == ConnectionState::kConnected);
  UpdateTitle();
  UpdateConnectionActions();
}

void TForm1::ConnectionNotice(const QString& text) {
  if (lost_pending_) {
    lost_pending_ = false;
    if (!isActiveWindow()) {
      notifier_->Notice(
          session_.ClientSide().RoomClosed() ? tr("聊天室已關閉") : tr("聊天室連線中斷"), text);
    }
  }
  QueueLogEntry({EntryKind::kNotice, text, QString(), QString()});
}

void TForm1::OutageNotice(const QString& text, bool first) {
  if (!first) {
    for (auto entry = pending_log_.rbegin(); entry != pending_log_.rend(); ++entry) {
      if (entry->outage) {
        entry->text = text;
        return;
      }
    }
    const QTextBlock block = outage_line_.block();
    if (!outage_line_.isNull() && block.isValid() && block.userState() == kOutageBlock) {
      // The text after the time and the notice's mark; it takes the
      // notice's format from the mark before it.
      const int mark = int(block.text().indexOf(kNoticeMark));
      QTextCursor edit(block);
      edit.setPosition(block.position() + mark + int(kNoticeMark.size()));
      edit.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
      edit.insertText(text);
      UpdateFindMatches();
      return;
    }
    // The line has gone (the log was cleared or trimmed): a new one.
  }
  ConnectionNotice(text);
  pending_log_.back().outage = true;
}

void TForm1::UpdateTitle() {
  const ClientSession& client = session_.ClientSide();
  if (client.State() == ConnectionState::kIdle) {
    setWindowTitle(Title());
    return;
  }
  const QString role = session_.Hosting() ? tr("Server端") : tr("Client端");
  // What tells one window from another comes first: a taskbar shows the
  // start of the title.
  setWindowTitle(
      QStringLiteral(u"%3 @ %4:%5 — %1 %2 — %6")
          .arg(Title(), role, Shown(session_.Nickname()), Shown(client.Address()))
          .arg(client.Port())
          .arg(client.RoomClosed() ? tr("站長已關閉聊天室") : StateText(client.State())));
}

void TForm1::UpdateListCaption() {
  const int count = ListBox1->count();
  GroupBox1->setTitle(count > 0 ? tr("站上列表 (%1)").arg(count) : tr("站上列表"));
}

void TForm1::UpdateConnectionActions() {
  const ClientSession& client = session_.ClientSide();
  // A host's own connection ends with its room: 離開聊天室 does that.
  DisconnectAction->setEnabled(client.State() == ConnectionState::kConnected &&
                               !session_.Hosting());
  const QString address = Shown(client.Address());
  CopyHostAddressAction->setEnabled(client.State() != ConnectionState::kIdle && !address.isEmpty());
  CopyHostAddressAction->setToolTip(
      address.isEmpty() ? QString() : QStringLiteral("%1:%2").arg(address).arg(client.Port()));
  ReconnectNow->setEnabled(client.CanReconnect());
  StopReconnecting->setEnabled(client.Reconnecting());
}

}  // namespace chat
