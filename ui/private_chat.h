// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace chat {

// A conversation with one member, in a small window of its own beside the
// room's: its log (each entry prefixed with the local time), its input line
// and send button. It is known by the other's logged-in name, so that it
// outlives the other's reconnects, which give the member a new row id. The
// window counts the lines that come while it is not the active one and shows
// the count in its title; activating it clears the count. The first entry of
// every conversation says who can read it: the host's computer relays it.
class PrivateChat : public QWidget {
  Q_OBJECT
 public:
  // Lines the conversation's log keeps: far more than a talk between two
  // people reaches, while a member who floods one costs bounded memory.
  static constexpr int kMaxLines = 5000;

  // `name` is the other's logged-in name as shown; `parent` is the chat
  // window, which owns it (the conversation is a window of its own).
  PrivateChat(const QString& name, QWidget* parent);

  QPlainTextEdit* const Log;
  QLineEdit* const Input;
  QPushButton* const SendButton;

  const QString& Name() const { return name_; }
  // The other's row id on the current connection; 0 while the other is not
  // in the room.
  std::uint64_t Id() const { return id_; }
  void SetId(std::uint64_t id) { id_ = id; }
  // Whether the other was in the room at the latest members list.
  bool Present() const { return present_; }
  void SetPresent(bool present) { present_ = present; }

  // A line said by `sender` (the other, or this user), now.
  void AddLine(const QString& sender, const QString& text);
  // A local notice: the other left or came back, a message not delivered.
  void AddNotice(const QString& text);
  // Counts a line received while the window is away (or `unseen`, just
  // opened for it); true when it counted.
  bool CountUnread(bool unseen = false);
  int Unread() const { return unread_; }

 signals:
  // Enter in the input line or the send button.
  void SendRequested();
  // The count changed (a line came while away, or the window was activated).
  void UnreadChanged();

 protected:
  bool event(QEvent* event) override;

 private:
  void UpdateTitle();

  const QString name_;
  std::uint64_t id_ = 0;
  bool present_ = true;
  int unread_ = 0;
};

}  // namespace chat
