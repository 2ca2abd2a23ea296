// SPDX-License-Identifier: MIT
// The chat window's members list: the rows that came or went, applied as
// edits, and the host's marks on them.
#include "ui/chat_window.h"

#include <QListWidget>

#include "platform/text_edge.h"
#include "ui/chat_window_parts.h"
#include "ui/member_changes.h"

namespace chat {

namespace {

// A row of the members list: the online list's row, with the address
// its menu copies.
QListWidgetItem* MemberItem(const MemberRow& row) {
  auto* item = new QListWidgetItem(Shown(MemberRowText(row)));
  item->setData(Qt::UserRole, Shown(row.address.value_or(std::string())));
  return item;
}

}  // namespace

QString Nickname(const MemberRow& row) { return Shown(row.nickname); }

void TForm1::EditMembers(const MemberEdits& change) {
  // Only the rows that came or went change: a room of thousands changes by a
  // few rows at a time, and the rows that stay keep their selection. Their
  // names alone make the join and leave lines. A row comes with its marks,
  // and a row whose mark changes comes again.
  QStringList left;
  QStringList joined;
  ApplyRowEdits(
      change.edits,
      [this, &left](std::size_t first, std::size_t count) {
        const auto from = members_.begin() + static_cast<std::ptrdiff_t>(first);
        const auto to = from + static_cast<std::ptrdiff_t>(count);
        // Removed from the last run to the first: their names go in list order.
        QStringList names;
        for (auto row = from; row != to; ++row) {
          names << Nickname(*row);
          if (row->is_me) --own_rows_;
        }
        left = names + left;
        members_.erase(from, to);
        ListBox1->model()->removeRows(static_cast<int>(first), static_cast<int>(count));
      },
      [this, &change, &joined](std::size_t index, std::size_t k) {
        const MemberRow& row = change.rows[k];
        QListWidgetItem* const item = MemberItem(row);
        MarkHost(item, row.is_me ? HostMark::kOwnHost
                                 : (row.is_host ? HostMark::kHost : HostMark::kNone));
        ListBox1->insertItem(static_cast<int>(index), item);
        members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(index), row);
        if (row.is_me) ++own_rows_;
        joined << Nickname(row);
      });
  other_members_ = int(members_.size()) - own_rows_;
  // The ids of the rows come with the next SetPrivateTargets.
  targets_.clear();
  sender_hues_.Update(left, joined);
  UpdateListCaption();
  for (const QString& line : member_watch_->UpdateEdits(left, joined)) {
    QueueLogEntry({EntryKind::kNotice, line, QString(), QString(), QDateTime(), true, true});
  }
}

void TForm1::MarkHost(QListWidgetItem* item, HostMark mark) {
  QFont font = item->font();
  font.setBold(mark != HostMark::kNone);
  item->setFont(font);
  QString tip;
  switch (mark) {
    case HostMark::kNone:
      break;
    case HostMark::kHost:
      tip = tr("站長");
      break;
    case HostMark::kOwnHost:
      tip = tr("站長（你自己）");
      break;
  }
  item->setToolTip(tip);
  // What a screen reader says of the row: bold type and a tooltip are not
  // spoken.
  item->setData(Qt::AccessibleTextRole,
                tip.isEmpty() ? QVariant() : QVariant(tr("%1，%2").arg(item->text(), tip)));
}

}  // namespace chat
