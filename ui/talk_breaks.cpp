// SPDX-License-Identifier: MIT
#include "ui/talk_breaks.h"

#include <QLineEdit>

namespace chat {

namespace {

bool HasBreak(const QString& text) {
  return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

}  // namespace

QString MarkBreaks(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == u'\r') {
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;  // CR LF is one break
      out += QChar(kBreakMark);
    } else if (c == u'\n') {
      out += QChar(kBreakMark);
    } else {
      out += c;
    }
  }
  return out;
}

QString UnmarkBreaks(const QString& shown) {
  QString out = shown;
  out.replace(QChar(kBreakMark), QLatin1Char('\n'));
  return out;
}

void ShowBreaksIn(QLineEdit& edit) {
  QObject::connect(&edit, &QLineEdit::textChanged, &edit, [&edit](const QString& text) {
    if (!HasBreak(text)) return;
    // The cursor keeps its place in the text: after what came in.
    const int cursor = static_cast<int>(MarkBreaks(text.left(edit.cursorPosition())).size());
    edit.setText(MarkBreaks(text));
    edit.setCursorPosition(cursor);
  });
}

}  // namespace chat
