// SPDX-License-Identifier: MIT
// The chat window's private conversations: opening them from the members
// list, sending, receiving, and following the other across reconnects.
#include <unordered_map>

#include <QAction>
#include <QDateTime>
#include <QLineEdit>
#include <QListWidget>

#include "platform/desktop_notifier.h"
#include "platform/text_edge.h"
#include "server/nickname.h"
#include "ui/chat_window.h"
#include "ui/chat_window_parts.h"
#include "ui/log_text.h"
#include "ui/member_row_delegate.h"
#include "ui/private_chat.h"
#include "ui/room_tray.h"

namespace chat {

namespace {

// This user's name as the server records it, as the conversations show it.
QString OwnName(const ChatSession& session) { return Shown(CutNickname(session.Nickname())); }

}  // namespace

// Rows index targets_ and members_ alike. EditMembers empties targets_ when the list changes, so
// no row can be messaged until SetPrivateTargets stores a list as long as members_ again; that
// equal length is also why one bounds check serves both.
bool TForm1::CanMessage(int row) const {
  if (row < 0 || static_cast<std::size_t>(row) >= targets_.size()) return false;
  const std::size_t index = static_cast<std::size_t>(row);
  if (!targets_[index].can_receive || members_[index].is_me) return false;
  // A talk with oneself has nobody to reach.
  return Nickname(members_[index]) != OwnName(session_);
}

// Conversations are keyed by the shown nickname, not by id, so one outlives a reconnect, and two
// members with the same nickname share it. Gives null when there is none yet.
PrivateChat* TForm1::Conversation(const QString& name) const {
  const auto found = conversations_.find(name);
  return found == conversations_.end() ? nullptr : found->second;
}

// Callers look the name up with Conversation first: a second call for the same name would replace
// the map's entry, and the earlier conversation would no longer be found.
PrivateChat* TForm1::MakeConversation(const QString& name) {
  auto* chat = new PrivateChat(name, this);
  connect(chat, &PrivateChat::SendRequested, this, [this, chat] { SendPrivate(chat); });
  conversations_[name] = chat;
  return chat;
}

PrivateChat* TForm1::OpenPrivate(int row) {
  if (!CanMessage(row)) return nullptr;
  const QString name = Nickname(members_[static_cast<std::size_t>(row)]);
  PrivateChat* chat = Conversation(name);
  if (!chat) chat = MakeConversation(name);
  // With a shared nickname, the row just picked decides who gets the next message, until the next
  // SetPrivateTargets or a message received under that name sets the id again.
  chat->SetId(targets_[static_cast<std::size_t>(row)].id);
  chat->SetPresent(true);
  chat->show();
  chat->raise();
  chat->activateWindow();
  chat->Input->setFocus(Qt::OtherFocusReason);
  return chat;
}

void TForm1::SendPrivate(PrivateChat* chat) {
  using Result = ChatClient::PrivateResult;
  const QString typed = chat->Input->text();
  // Trimming is only for this test; the text goes out with its outer spaces.
  if (typed.trimmed().isEmpty()) return;
  // An id of 0 stands for nobody: SetPrivateTargets sets it when the name leaves the list.
  if (!chat->Present() || chat->Id() == 0) {
    chat->AddNotice(tr("%1 不在聊天室裡，訊息沒有送出（輸入的文字保留著）").arg(chat->Name()));
    return;
  }
  const std::string text = Typed(typed);
  switch (session_.ClientSide().SendPrivate(chat->Id(), text)) {
    case Result::kSent: {
      const QString own = OwnName(session_);
      // The user's own lines are shown as soon as the client reports the message sent, before the
      // host answers. If the host could not deliver it, PrivateAnswered adds a notice below them.
      for (const std::string& line : TalkLines(text)) {
        chat->AddLine(own, Shown(line));
        WritePrivateDaily(chat->Name(), tr("%1說: %2").arg(own, Shown(line)));
      }
      chat->Input->clear();
      break;
    }
    case Result::kNotConnected:
      chat->AddNotice(tr("尚未連線，訊息沒有送出（輸入的文字保留著）"));
      break;
    case Result::kNotOffered:
    case Result::kCannotReceive:
      chat->AddNotice(tr("%1 的程式不能收私訊，訊息沒有送出").arg(chat->Name()));
      break;
    case Result::kTooLong:
      chat->AddNotice(tr("訊息太長，沒有送出（輸入的文字保留著）"));
      break;
    case Result::kEmpty:
      break;
  }
}

void TForm1::WritePrivateDaily(const QString& with, const QString& line) {
  if (!DailyLogAction->isChecked()) return;
  const QDateTime now = QDateTime::currentDateTime();
  // One reading of the clock serves both arguments, so the two cannot disagree around midnight.
  WriteDailyLog(now,
                LogEntryText(LogTimePrefix(now.time()), tr("［與 %1 的私訊］%2").arg(with, line)));
}

void TForm1::SetPrivateTargets(const std::vector<PrivateTarget>& rows) {
  // Targets that do not match the list row for row name nobody.
  targets_ = rows.size() == members_.size() ? rows : std::vector<PrivateTarget>();
  for (int i = 0; i < ListBox1->count(); ++i) {
    const bool cannot = !targets_.empty() && !targets_[static_cast<std::size_t>(i)].can_receive;
    // An invalid QVariant takes off a mark left from earlier targets, also when the targets are
    // now unknown.
    ListBox1->item(i)->setData(kNoPrivateRole, cannot ? QVariant(true) : QVariant());
  }
  if (targets_.empty()) return;
  // The conversations follow their members by name: a reconnect gives the
  // member a new id, a leave takes the name off the list.
  std::unordered_map<QString, std::size_t> rows_by_name;
  // emplace keeps the first row of a repeated nickname: with the same name in rows 2 and 5, the
  // conversation follows row 2.
  for (std::size_t i = 0; i < members_.size(); ++i) rows_by_name.emplace(Nickname(members_[i]), i);
  for (const auto& [name, chat] : conversations_) {
    const auto found = rows_by_name.find(name);
    if (found == rows_by_name.end()) {
      // Presence is tested before it is changed, so the notice comes once per departure and not
      // with each new list.
      if (chat->Present()) chat->AddNotice(tr("%1 已離開聊天室").arg(name));
      chat->SetPresent(false);
      chat->SetId(0);
      continue;
    }
    if (!chat->Present()) chat->AddNotice(tr("%1 回到聊天室了").arg(name));
    chat->SetPresent(true);
    chat->SetId(targets_[found->second].id);
  }
}

void TForm1::AppendPrivateMessage(const PrivateDelivered& message) {
  const QString name = Shown(message.from);
  const QString text = Shown(message.text);
  PrivateChat* chat = Conversation(name);
  if (!chat) chat = MakeConversation(name);
  // The id comes with the message itself, so a reply can be sent even while targets_ is empty.
  chat->SetId(message.from_id);
  chat->SetPresent(true);
  chat->AddLine(name, text);
  WritePrivateDaily(name, tr("%1說: %2").arg(name, text));
  // A conversation that was not showing is unread whatever its window
  // does when it comes up.
  const bool unseen = !chat->isVisible();
  if (unseen) {
    // Opened beside whatever the user is doing, without taking the focus.
    chat->setAttribute(Qt::WA_ShowWithoutActivating);
    chat->show();
    // Taken off again so that a later show from OpenPrivate activates the window as usual.
    chat->setAttribute(Qt::WA_ShowWithoutActivating, false);
  }
  // Takes the visibility read before show(), since isVisible() is true afterwards.
  if (chat->CountUnread(unseen)) {
    tray_->LineShown();
    notifier_->AddLine(tr("%1（私訊）").arg(name), text);
  }
}

void TForm1::PrivateAnswered(const PrivateAnswer& answer) {
  if (answer.outcome == PrivateOutcome::kDelivered) return;
  PrivateChat* chat = nullptr;
  // Matches the id a conversation has now. If the member has left or reconnected since the message
  // was sent, none may match, and the notice goes to the room's log without a name.
  for (const auto& [name, candidate] : conversations_) {
    if (candidate->Id() == answer.to) chat = candidate;
  }
  QString text;
  const QString name = chat ? chat->Name() : tr("對方");
  switch (answer.outcome) {
    case PrivateOutcome::kGone:
      text = tr("%1 已不在聊天室，訊息沒有送到").arg(name);
      break;
    case PrivateOutcome::kCannotReceive:
      text = tr("%1 的程式不能收私訊，訊息沒有送到").arg(name);
      break;
    case PrivateOutcome::kTooLong:
      text = tr("訊息太長，主機沒有轉送");
      break;
    case PrivateOutcome::kDelivered:
      return;
  }
  if (chat) {
    chat->AddNotice(text);
  } else {
    ConnectionNotice(text);
  }
}

}  // namespace chat
