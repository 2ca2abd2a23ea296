// SPDX-License-Identifier: MIT
#pragma once

#include <QPlainTextDocumentLayout>

namespace chat {

// The plain text view's layout, with the one thing it leaves out: a block's
// left margin and first-line indent (QTextBlockFormat::leftMargin and
// textIndent), so that a negative indent gives a hanging one and the wrapped
// lines of a log entry continue under its text. A block is placed by its
// indents when it is measured for showing (blockBoundingRect, which the view
// asks of every block it paints), after the plain layout has laid it out:
// changes cost no pass over the whole log, and blocks without indents, or of
// one line under a hanging indent, keep the plain layout's lines.
//
// Set it on a document before the document is given to its QPlainTextEdit
// (setDocument wires the view to the document's layout).
class HangingIndentLayout : public QPlainTextDocumentLayout {
  Q_OBJECT
 public:
  explicit HangingIndentLayout(QTextDocument* document);

  QRectF blockBoundingRect(const QTextBlock& block) const override;

 private:
  // Lays `block` out again with its indents when it has them and its lines
  // are not placed by them; true when it did.
  bool Indent(const QTextBlock& block) const;
};

}  // namespace chat
