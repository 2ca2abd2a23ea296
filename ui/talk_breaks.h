// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

class QLineEdit;

namespace chat {

// The mark that stands for a line break in the input line, which cannot show
// one: a pasted text of several lines shows where it will be cut before it
// is sent.
inline constexpr char16_t kBreakMark = u'↵';

// `text` with each line break that cuts a said text (LF, CR LF, CR) turned
// into one kBreakMark.
QString MarkBreaks(const QString& text);
// The text to say for what the input line shows: every kBreakMark back to
// LF, so that the said text is cut where the pasted one was (the cutting
// itself is the client's, TalkLines). A mark typed by hand cuts there too.
QString UnmarkBreaks(const QString& shown);

// Keeps the breaks of whatever enters `edit` (a paste, a drop, a typed text)
// shown as marks, the cursor staying after the text that came in. `edit`
// owns the connection.
void ShowBreaksIn(QLineEdit& edit);

}  // namespace chat
