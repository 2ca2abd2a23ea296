// SPDX-License-Identifier: MIT
#pragma once

#include <QRect>
#include <QString>
#include <QStyledItemDelegate>

class QFontMetrics;

namespace chat {

// The data role of a row whose member's program cannot receive private
// messages: the row is drawn dimmed and its tooltip says so.
inline constexpr int kNoPrivateRole = Qt::UserRole + 1;

// Where the parts of a members-list row go in a row `width` wide: the
// address part "來自:address" whole at the right when it fits, the nickname
// in what is left, elided ("…") when it does not fit. A row without an
// address is its nickname, elided to the width.
struct MemberRowLayout {
  QString nickname;  // as drawn, elided or whole
  QString from;      // "來自:address" as drawn; empty without an address
  int from_x = 0;    // where `from` starts
  bool elided = false;
};
MemberRowLayout LayOutMemberRow(const QString& row, const QFontMetrics& metrics, int width);

// Draws members-list rows as LayOutMemberRow places them, so that a long
// nickname cannot push the address out of sight; a row whose nickname is cut
// shows its whole text as its tooltip (before the row's own tooltip, if it
// has one). The rows' text stays the online list's row.
class MemberRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // As high as the style's row, as narrow as can be: the row takes the
  // list's width, never more, so the list never scrolls sideways.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

  // The tooltip of the row at `index` drawn with `option`.
  QString ToolTip(const QStyleOptionViewItem& option, const QModelIndex& index) const;

 private:
  // The text area of the row, inside the style's margins.
  QRect TextRect(const QStyleOptionViewItem& option) const;
};

}  // namespace chat
