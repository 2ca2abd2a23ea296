// SPDX-License-Identifier: MIT
#include "ui/private_chat.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTime>
#include <QVBoxLayout>

#include "ui/log_text.h"

namespace chat {

namespace {

// A conversation's first size: a few dozen lines of talk.
constexpr int kConversationWidth = 420;
constexpr int kConversationHeight = 320;

}  // namespace

PrivateChat::PrivateChat(const QString& name, QWidget* parent)
    : QWidget(parent, Qt::Window),
      Log(new QPlainTextEdit(this)),
      Input(new QLineEdit(this)),
      SendButton(new QPushButton(tr("送出"), this)),
      name_(name) {
  setObjectName(QStringLiteral("PrivateChat"));
  Log->setObjectName(QStringLiteral("PrivateLog"));
  Input->setObjectName(QStringLiteral("PrivateInput"));
  SendButton->setObjectName(QStringLiteral("PrivateSend"));
  Log->setReadOnly(true);
  // Past the limit the log drops its oldest blocks as new ones are appended.
  Log->setMaximumBlockCount(kMaxLines);
  Log->setAccessibleName(tr("與 %1 的私訊").arg(name));
  Input->setAccessibleName(tr("私訊給 %1").arg(name));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Log);
  auto* row = new QHBoxLayout;
  row->addWidget(Input);
  row->addWidget(SendButton);
  layout->addLayout(row);
  // Tab goes from the input to the button and then to the log, although the log comes first in the
  // layout.
  setTabOrder(Input, SendButton);
  setTabOrder(SendButton, Log);
  // Enter and the button raise the same signal; nothing here reads or clears the input, which is
  // left to whoever handles it.
  connect(Input, &QLineEdit::returnPressed, this, &PrivateChat::SendRequested);
  connect(SendButton, &QPushButton::clicked, this, &PrivateChat::SendRequested);
  resize(kConversationWidth, kConversationHeight);
  AddNotice(
      tr("私訊只有你和 %1 看得到，但它經由站長的電腦轉送：那台電腦看得到內容，並非端對端加密。")
          .arg(name));
  UpdateTitle();
  Input->setFocus(Qt::OtherFocusReason);
}

void PrivateChat::AddLine(const QString& sender, const QString& text) {
  // Both values go in with one arg() call, so a "%2" inside a sender's name stays as text instead
  // of being replaced by the message.
  Log->appendPlainText(
      LogEntryText(LogTimePrefix(QTime::currentTime()), tr("%1說: %2").arg(sender, text)));
}

void PrivateChat::AddNotice(const QString& text) {
  Log->appendPlainText(LogEntryText(LogTimePrefix(QTime::currentTime()), tr("＊ %1").arg(text)));
}

// A line counts as seen only when the window is visible, not minimised and active all at once.
// `unseen` skips that test, so a line can count even if its window is already active.
bool PrivateChat::CountUnread(bool unseen) {
  if (!unseen && isVisible() && !isMinimized() && isActiveWindow()) return false;
  ++unread_;
  UpdateTitle();
  emit UnreadChanged();
  return true;
}

bool PrivateChat::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate && unread_ > 0) {
    // Reset before the title and the signal, so that a slot reading Unread() gets 0. Activation
    // with nothing unread emits nothing.
    unread_ = 0;
    UpdateTitle();
    emit UnreadChanged();
  }
  return QWidget::event(event);
}

void PrivateChat::UpdateTitle() {
  const QString title = tr("私訊：%1").arg(name_);
  // The number goes in first and the title last, so that a "%1" in the name is not taken for a
  // place to fill. Three unread lines put "(3) " before the title.
  setWindowTitle(unread_ > 0 ? tr("(%1) %2").arg(unread_).arg(title) : title);
}

}  // namespace chat
