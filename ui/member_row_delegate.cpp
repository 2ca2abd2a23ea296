// SPDX-License-Identifier: MIT
#include "ui/member_row_delegate.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

namespace chat {

namespace {

// "  來自:" between the nickname and the address of a row, as shown.
const QString kFromShown = QStringLiteral(u"  來自:");
// The gap between an elided nickname and the address, in average characters.
constexpr int kGapCharacters = 1;

}  // namespace

// Splits the row at its separator, measures both parts and places them. paint() and ToolTip() both
// call it, so the tooltip's idea of a cut nickname agrees with what is drawn, as long as they pass
// the same font and width.
MemberRowLayout LayOutMemberRow(const QString& row, const QFontMetrics& metrics, int width) {
  MemberRowLayout layout;
  // The last separator: a nickname may hold one, an address never.
  const qsizetype at = row.lastIndexOf(kFromShown);
  // No address part: `from` stays empty and from_x 0, and paint() then draws the nickname alone.
  if (at < 0) {
    layout.nickname = metrics.elidedText(row, Qt::ElideRight, width);
    layout.elided = layout.nickname != row;
    return layout;
  }
  const QString nickname = row.left(at);
  layout.from = row.mid(at + 2);  // without the two blanks
  const int from_width = metrics.horizontalAdvance(layout.from);
  const int whole = metrics.horizontalAdvance(row);
  // The row fits, so both parts go where one drawing of the whole row would put them: from_x is
  // measured up to and including the two blanks that `from` leaves out.
  if (whole <= width) {
    layout.nickname = nickname;
    layout.from_x = metrics.horizontalAdvance(row.left(at + 2));
    return layout;
  }
  // The address keeps its place at the right; the nickname gets the rest.
  const int gap = kGapCharacters * metrics.averageCharWidth();
  // With width 200, an address 120 wide and a gap of 8, the address starts at 80 and the nickname
  // is elided to 72. An address wider than the row starts at 0, and the clamps keep both numbers
  // from going negative.
  layout.from_x = std::max(0, width - from_width);
  layout.nickname = metrics.elidedText(nickname, Qt::ElideRight, std::max(0, layout.from_x - gap));
  // Compared, not assumed: a row slightly too wide may lose only some of its blanks and keep its
  // nickname whole.
  layout.elided = layout.nickname != nickname;
  return layout;
}

QRect MemberRowDelegate::TextRect(const QStyleOptionViewItem& option) const {
  const QWidget* widget = option.widget;
  // An option may come without a widget; the application's style then gives the margin.
  QStyle* style = widget ? widget->style() : QApplication::style();
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
  return option.rect.adjusted(margin, 0, -margin, 0);
}

QSize MemberRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  return {1, QStyledItemDelegate::sizeHint(option, index).height()};
}

void MemberRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  // The text is taken out before the style draws the item; left in, it would be painted twice,
  // once by the style and once below.
  const QString row = opt.text;
  opt.text.clear();
  // The background, selection and focus as the style draws them, then the text.
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

  const QRect area = TextRect(opt);
  const QFontMetrics metrics(opt.font);
  const MemberRowLayout layout = LayOutMemberRow(row, metrics, area.width());
  const bool selected = (opt.state & QStyle::State_Selected) != 0;
  // Selection wins over dimming, so that a selected row stays readable on the highlight colour.
  const QPalette::ColorRole role = selected                              ? QPalette::HighlightedText
                                   : index.data(kNoPrivateRole).toBool() ? QPalette::PlaceholderText
                                                                         : QPalette::Text;
  // The view uses one painter for many rows, so the font and pen set here must not carry over to
  // the next one.
  painter->save();
  painter->setFont(opt.font);
  painter->setPen(opt.palette.color(role));
  const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine;
  painter->drawText(area, flags, layout.nickname);
  if (!layout.from.isEmpty()) {
    // Only the left edge moves; the right edge stays that of the text area.
    painter->drawText(area.adjusted(layout.from_x, 0, 0, 0), flags, layout.from);
  }
  painter->restore();
}

QString MemberRowDelegate::ToolTip(const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  // The same preparation as in paint(), so that the text, font and width measured are those of the
  // drawn row.
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  QString own = index.data(Qt::ToolTipRole).toString();
  if (index.data(kNoPrivateRole).toBool()) {
    const QString cannot = tr("這位成員的程式不能收私訊");
    own = own.isEmpty() ? cannot : own + QLatin1Char('\n') + cannot;
  }
  const MemberRowLayout layout =
      LayOutMemberRow(opt.text, QFontMetrics(opt.font), TextRect(opt).width());
  // An uncut row adds nothing of its own, so the result may be empty, which helpEvent() takes as
  // no tooltip.
  if (!layout.elided) return own;
  return own.isEmpty() ? opt.text : opt.text + QLatin1Char('\n') + own;
}

bool MemberRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (event->type() != QEvent::ToolTip || !index.isValid()) {
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
  const QString tip = ToolTip(option, index);
  if (tip.isEmpty()) {
    // Takes away a tip still showing from another row.
    QToolTip::hideText();
  } else {
    QToolTip::showText(event->globalPos(), tip, view);
  }
  return true;
}

}  // namespace chat
