// SPDX-License-Identifier: MIT
// The chat window's find bar.
#include "ui/chat_window.h"

#include <algorithm>

#include <QAction>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>
#include "ui/chat_window_parts.h"

namespace chat {

namespace {

// Matches marked at once: far more than a screen shows; a search of a common
// letter in a full log (10,000 entries) would otherwise lay out tens of
// thousands of selections on every keystroke.
constexpr int kMaxFindMarks = 2000;
// The marks of the matches: a light yellow under the text, as finders do.
constexpr QRgb kFindMarkColour = 0xFFF0A0;

}  // namespace

QToolButton* MakeFindButton(QWidget* parent, const char* name, const QString& text,
                            const QString& tip) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QLatin1String(name));
  button->setText(text);
  button->setToolTip(tip);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::NoFocus);  // typing stays in FindText
  return button;
}

void TForm1::SetUpFindBar() {
  FindBar->setObjectName(QStringLiteral("FindBar"));
  FindBar->setFrameStyle(QFrame::Panel | QFrame::Raised);
  FindBar->setAutoFillBackground(true);
  FindBar->hide();
  FindText->setObjectName(QStringLiteral("FindText"));
  FindText->setPlaceholderText(tr("尋找"));
  FindText->setAccessibleName(tr("尋找"));
  FindPrevious->setAccessibleName(tr("上一個"));
  FindNext->setAccessibleName(tr("下一個"));
  FindClose->setAccessibleName(tr("關閉尋找列"));
  FindText->setClearButtonEnabled(true);
  FindText->installEventFilter(this);
  FindCount->setObjectName(QStringLiteral("FindCount"));
  FindText->setGeometry(3, 2, kFindTextWidth, kFindBarHeight - 4);
  FindPrevious->setGeometry(kFindTextWidth + 5, 2, kFindButtonWidth, kFindBarHeight - 4);
  FindNext->setGeometry(kFindTextWidth + 5 + kFindButtonWidth, 2, kFindButtonWidth,
                        kFindBarHeight - 4);
  FindCount->move(kFindTextWidth + 9 + 2 * kFindButtonWidth, 5);
  connect(FindAction, &QAction::triggered, this, [this] { OpenFind(); });
  // What is typed is looked for from where the last match began, so that a
  // longer text keeps to the match as long as it still matches.
  connect(FindText, &QLineEdit::textChanged, this,
          [this] { FindFrom(Memo1->textCursor().selectionStart(), false); });
  connect(FindNext, &QToolButton::clicked, this, [this] { FindStep(false); });
  connect(FindPrevious, &QToolButton::clicked, this, [this] { FindStep(true); });
  connect(FindClose, &QToolButton::clicked, this, [this] { CloseFind(); });
}

void TForm1::OpenFind() {
  // Must come before UpdateFindMatches, which does nothing while the bar is hidden.
  FindBar->show();
  FindBar->raise();
  AlignControls();
  FindText->setFocus(Qt::ShortcutFocusReason);
  FindText->selectAll();
  UpdateFindMatches();
}

void TForm1::CloseFind() {
  FindBar->hide();
  Memo1->setExtraSelections({});
  // The found text is no longer selected: a later Ctrl+C copies nothing stale.
  QTextCursor cursor = Memo1->textCursor();
  cursor.clearSelection();
  Memo1->setTextCursor(cursor);
  AlignControls();
  TALK->setFocus(Qt::OtherFocusReason);
}

void TForm1::FindStep(bool backward) {
  const QTextCursor current = Memo1->textCursor();
  // Starts past the selected match so that it is not found again: with 10 to 13 selected, forward
  // looks from 13 and backward for a match that starts before 10.
  FindFrom(backward ? current.selectionStart() : current.selectionEnd(), backward);
}

// Selects the nearest match from the position, going round the end once. The selection in Memo1 is
// the only record of the current match: FindStep goes on from it and UpdateFindMatches numbers it.
void TForm1::FindFrom(int position, bool backward) {
  const QString text = FindText->text();
  if (text.isEmpty()) {
    UpdateFindMatches();
    return;
  }
  QTextDocument* const document = Memo1->document();
  QTextDocument::FindFlags flags;
  if (backward) flags |= QTextDocument::FindBackward;
  QTextCursor from(document);
  // The last valid position is characterCount() - 1, as the count includes the final block's end;
  // an empty document counts 1, which gives 0.
  from.setPosition(std::min(position, document->characterCount() - 1));
  QTextCursor found = document->find(text, from, flags);
  if (found.isNull()) {
    // Round the end to the other end.
    QTextCursor wrap(document);
    if (backward) wrap.movePosition(QTextCursor::End);
    // A new cursor stands at the start, so only a backward search had to move it. This pass can
    // return the match already selected when it is the only one.
    found = document->find(text, wrap, flags);
  }
  if (found.isNull()) {
    // The old selection stays; this call shows that nothing was found.
    UpdateFindMatches();
    return;
  }
  Memo1->setTextCursor(found);
  Memo1->ensureCursorVisible();
  UpdateFindMatches();
}

// Counts and marks from scratch, as the text may have changed: FlushLog, clearing the log and
// OutageNotice call it as well as the searches.
void TForm1::UpdateFindMatches() {
  if (FindBar->isHidden()) return;
  const QString text = FindText->text();
  QList<QTextEdit::ExtraSelection> marks;
  int count = 0;
  // Counted from 1; 0 means that the selection is not a match.
  int current = 0;
  const QTextCursor selected = Memo1->textCursor();
  if (!text.isEmpty()) {
    QTextDocument* const document = Memo1->document();
    QTextCharFormat mark;
    mark.setBackground(QColor(kFindMarkColour));
    // Each search goes on from the end of the last match, so matches do not overlap: "aa" is
    // counted twice in "aaaa", once in "aaa".
    for (QTextCursor at = document->find(text, 0); !at.isNull(); at = document->find(text, at)) {
      ++count;
      // Both ends must agree, so a longer selection made by hand that starts at a match is not
      // taken for it.
      if (at.selectionStart() == selected.selectionStart() &&
          at.selectionEnd() == selected.selectionEnd()) {
        current = count;
      }
      // Only the marks are bounded, not the count: with 5000 matches the first 2000 are marked and
      // the label still tells 5000.
      if (count <= kMaxFindMarks) marks.append({at, mark});
    }
  }
  Memo1->setExtraSelections(marks);
  // With the third of 12 matches selected it reads "3/12"; with none of them selected, just "12".
  FindCount->setText(text.isEmpty() ? QString()
                     : count == 0   ? tr("找不到")
                     : current > 0  ? QStringLiteral("%1/%2").arg(current).arg(count)
                                    : QString::number(count));
  FindCount->adjustSize();
  FindText->setStyleSheet(!text.isEmpty() && count == 0 ? QStringLiteral("background: #FFD8D8")
                                                        : QString());
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == Memo1 || watched == ListBox1) && event->type() == QEvent::KeyPress &&
      OpensMenu(*static_cast<QKeyEvent*>(event))) {
    OpenMenuFromKeyboard(static_cast<QWidget*>(watched));
    return true;
  }
  if (watched == ListBox1 && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Enter on a member who can receive opens the conversation; elsewhere
    // it says TALK, as typing in the list does.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
        OpenPrivate(ListBox1->currentRow())) {
      return true;
    }
  }
  if (watched == FindText && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
      case Qt::Key_Escape:
        CloseFind();
        return true;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        FindStep((key->modifiers() & Qt::ShiftModifier) != 0);
        return true;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace chat
