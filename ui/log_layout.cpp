// SPDX-License-Identifier: MIT
#include "ui/log_layout.h"

#include <algorithm>
#include <cmath>

#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

namespace chat {

namespace {

// Lines placed within this of where the indents put them are taken as laid
// out by them.
constexpr qreal kPlaced = 0.5;

}  // namespace

HangingIndentLayout::HangingIndentLayout(QTextDocument* document)
    : QPlainTextDocumentLayout(document) {}

bool HangingIndentLayout::Indent(const QTextBlock& block) const {
  const QTextBlockFormat format = block.blockFormat();
  const qreal left = format.leftMargin();
  const qreal first = format.textIndent();
  if (left == 0 && first == 0) return false;
  QTextLayout* const layout = block.layout();
  const qreal margin = document()->documentMargin();
  if (layout->lineCount() > 0 &&
      std::abs(layout->lineAt(0).x() - (margin + left + first)) < kPlaced &&
      (layout->lineCount() == 1 || std::abs(layout->lineAt(1).x() - (margin + left)) < kPlaced)) {
    return false;
  }
  // As the plain layout does it, less the indents; its first line is as wide
  // as the text may be.
  if (layout->lineCount() == 0) return false;
  const qreal width = layout->lineAt(0).width() + (layout->lineAt(0).x() - margin);
  layout->setTextOption(document()->defaultTextOption());
  layout->beginLayout();
  qreal height = 0;
  for (int i = 0;; ++i) {
    QTextLine line = layout->createLine();
    if (!line.isValid()) break;
    const qreal indent = left + (i == 0 ? first : 0);
    line.setLeadingIncluded(true);
    line.setLineWidth(std::max<qreal>(1, width - indent));
    line.setPosition(QPointF(margin + indent, height));
    height += line.height();
  }
  layout->endLayout();
  QTextBlock counted = block;
  counted.setLineCount(block.isVisible() ? layout->lineCount() : 0);
  return true;
}

QRectF HangingIndentLayout::blockBoundingRect(const QTextBlock& block) const {
  // The plain layout lays a block out when it has no lines (after a new
  // width, say); the indents then place them again.
  const QRectF plain = QPlainTextDocumentLayout::blockBoundingRect(block);
  if (!block.isValid() || !Indent(block)) return plain;
  return QPlainTextDocumentLayout::blockBoundingRect(block);
}

}  // namespace chat
