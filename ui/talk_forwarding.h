// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

class QKeyEvent;
class QWidget;

namespace chat {

// Whether `key` is typing meant for the input line: a printable character
// (Shift and the keypad allowed, no Ctrl, Alt or Meta), Enter, or a paste.
// Shortcuts (Ctrl+C, Ctrl+A, Ctrl+F), moving keys (PageUp, arrows, Tab) and
// the menu key are not.
bool IsTyping(const QKeyEvent& key);

// Sends what is typed into a control that takes no text (the read-only log,
// the members list) to the input line, as if it had been typed there, and
// moves the focus there: a user who clicked into the log to copy, or who
// starts typing at the window's first focus, loses nothing. An input
// method's composition follows the same way: the watched controls take
// input methods, answer the input method's questions as the input line
// does, and hand it the first event of a composition with the focus, so
// that the whole composition lands in the input line. Whatever IsTyping()
// rejects stays with the control.
class TalkForwarding : public QObject {
  Q_OBJECT
 public:
  // `talk` is the input line; it must outlive this object.
  TalkForwarding(QWidget& talk, QObject* parent);

  // Forwards what `source` gets typed; `source` must outlive this object.
  void Watch(QWidget& source);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget& talk_;
};

}  // namespace chat
