// SPDX-License-Identifier: MIT
#include "ui/talk_forwarding.h"

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QRect>
#include <QVariant>
#include <QWidget>

namespace chat {

namespace {

// Modifiers that make a key a shortcut rather than a character.
constexpr Qt::KeyboardModifiers kShortcutModifiers =
    Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// The queries whose answers are rectangles in the answering widget's place.
constexpr Qt::InputMethodQuery kPlacedQueries[] = {Qt::ImCursorRectangle, Qt::ImAnchorRectangle,
                                                   Qt::ImInputItemClipRectangle};

}  // namespace

bool IsTyping(const QKeyEvent& key) {
  if (key.matches(QKeySequence::Paste)) return true;
  if (key.modifiers() & kShortcutModifiers) return false;
  if (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) return true;
  const QString text = key.text();
  return !text.isEmpty() && text.at(0).isPrint();
}

TalkForwarding::TalkForwarding(QWidget& talk, QObject* parent) : QObject(parent), talk_(talk) {}

void TalkForwarding::Watch(QWidget& source) {
  // The input method composes while the focus is here: its first event
  // moves on to the input line with the rest of the composition.
  source.setAttribute(Qt::WA_InputMethodEnabled, true);
  source.installEventFilter(this);
}

bool TalkForwarding::eventFilter(QObject* watched, QEvent* event) {
  auto* const source = qobject_cast<QWidget*>(watched);
  if (!source || source == &talk_) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::KeyPress:
      if (!IsTyping(*static_cast<QKeyEvent*>(event))) break;
      talk_.setFocus(Qt::OtherFocusReason);
      QCoreApplication::sendEvent(&talk_, event);
      return true;
    case QEvent::InputMethod: {
      const auto* im = static_cast<QInputMethodEvent*>(event);
      if (im->preeditString().isEmpty() && im->commitString().isEmpty()) break;
      talk_.setFocus(Qt::OtherFocusReason);
      QCoreApplication::sendEvent(&talk_, event);
      return true;
    }
    case QEvent::InputMethodQuery: {
      // Answered as the input line answers, its rectangles moved into the
      // source's place, so that the candidate window opens at the input line.
      auto* query = static_cast<QInputMethodQueryEvent*>(event);
      QCoreApplication::sendEvent(&talk_, query);
      const QPoint shift = talk_.mapToGlobal(QPoint()) - source->mapToGlobal(QPoint());
      for (const Qt::InputMethodQuery placed : kPlacedQueries) {
        const QVariant answer = query->value(placed);
        if ((query->queries() & placed) && answer.isValid()) {
          query->setValue(placed, answer.toRectF().translated(shift));
        }
      }
      return true;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace chat
