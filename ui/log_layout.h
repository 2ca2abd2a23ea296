// SPDX-License-Identifier: MIT
#pragma once

#include <QPlainTextDocumentLayout>

namespace chat {

// The plain text view's layout, with the one thing it leaves out: a block's
// left margin and first-line indent (QTextBlockFormat::leftMargin and
// textIndent), so that a negative indent gives a hanging one and the wrapped
// lines of a log entry continue under its text. Blocks without either are
// laid out by the plain layout alone, so a log of one-line entries costs
// nothing more.
//
// Set it on a document before the document is given to its QPlainTextEdit
// (setDocument wires the view to the document's layout).
class HangingIndentLayout : public QPlainTextDocumentLayout {
  Q_OBJECT
 public:
  explicit HangingIndentLayout(QTextDocument* document);

  QRectF blockBoundingRect(const QTextBlock& block) const override;

 protected:
  void documentChanged(int from, int removed, int added) override;

 private:
  // Lays `block` out again with its indents when it has them and its lines
  // are not placed by them; true when it did.
  bool Indent(const QTextBlock& block) const;
};

}  // namespace chat
