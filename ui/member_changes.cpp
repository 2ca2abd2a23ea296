// SPDX-License-Identifier: MIT
#include "ui/member_changes.h"

#include <QAction>
#include <QCoreApplication>
#include <QHash>

#include "ui/settings.h"

namespace chat {

namespace {

constexpr char kJoinLeaveKey[] = "window/joinLeaveLines";

// The names of `from` that `other` does not match one for one, in `from`'s
// order.
QStringList Unmatched(const QStringList& from, const QStringList& other) {
  // Names are matched by count, not mere presence: with `from` A, B, A and `other` A, the first A
  // uses up the only match, and B and the second A come out. Looking up an unknown name creates a
  // zero count, which sends it to the output.
  QHash<QString, int> available;
  for (const QString& name : other) ++available[name];
  QStringList out;
  for (const QString& name : from) {
    int& count = available[name];
    if (count > 0) {
      --count;
    } else {
      out << name;
    }
  }
  return out;
}

// Five names still give five lines; six give the single count line. `one` and `many` are source
// texts that the callers mark for translation in the same context as the lookup here, or no
// translation would be found.
void AddLines(QStringList& lines, const QStringList& names, const char* one, const char* many) {
  if (names.size() > kMaxNamedChanges) {
    lines << QCoreApplication::translate("chat::MemberWatch", many).arg(names.size());
    return;
  }
  for (const QString& name : names)
    lines << QCoreApplication::translate("chat::MemberWatch", one).arg(name);
}

}  // namespace

MemberChanges CompareMembers(const QStringList& before, const QStringList& after) {
  return {Unmatched(after, before), Unmatched(before, after)};
}

// A row that was removed and inserted again under the same name cancels out: removed A, B and
// inserted B, C tell that C joined and A left.
MemberChanges CompareEdits(const QStringList& removed, const QStringList& inserted) {
  // The kept rows are in both lists: after minus before is inserted minus
  // removed, name for name.
  return {Unmatched(inserted, removed), Unmatched(removed, inserted)};
}

QStringList ChangeLines(const MemberChanges& changes) {
  QStringList lines;
  AddLines(lines, changes.joined, QT_TRANSLATE_NOOP("chat::MemberWatch", "%1 進入聊天室"),
           QT_TRANSLATE_NOOP("chat::MemberWatch", "%1 人進入聊天室"));
  AddLines(lines, changes.left, QT_TRANSLATE_NOOP("chat::MemberWatch", "%1 離開聊天室"),
           QT_TRANSLATE_NOOP("chat::MemberWatch", "%1 人離開聊天室"));
  return lines;
}

QString OutageChangeLine(const MemberChanges& changes) {
  QStringList parts;
  // Unlike AddLines, this puts up to kMaxNamedChanges names into one part, and a direction without
  // names adds no part, so no stray separator appears. Each template gets a single arg call, so a
  // nickname holding "%1" is shown as it is.
  const auto part = [&parts](const QStringList& names, const char* one, const char* many) {
    if (names.isEmpty()) return;
    parts << (names.size() > kMaxNamedChanges
                  ? QCoreApplication::translate("chat::MemberWatch", many).arg(names.size())
                  : QCoreApplication::translate("chat::MemberWatch", one)
                        .arg(names.join(QCoreApplication::translate("chat::MemberWatch", "、"))));
  };
  part(changes.joined, QT_TRANSLATE_NOOP("chat::MemberWatch", "%1 進入聊天室"),
       QT_TRANSLATE_NOOP("chat::MemberWatch", "%1 人進入聊天室"));
  part(changes.left, QT_TRANSLATE_NOOP("chat::MemberWatch", "%1 離開聊天室"),
       QT_TRANSLATE_NOOP("chat::MemberWatch", "%1 人離開聊天室"));
  if (parts.isEmpty()) return QString();
  return QCoreApplication::translate("chat::MemberWatch", "中斷期間：%1")
      .arg(parts.join(QCoreApplication::translate("chat::MemberWatch", "；")));
}

MemberWatch::MemberWatch(QObject* parent)
    : QObject(parent), action_(new QAction(tr("顯示進入與離開"), this)) {
  action_->setObjectName(QStringLiteral("JoinLeaveAction"));
  action_->setCheckable(true);
  action_->setChecked(ChoicesStore().value(QLatin1String(kJoinLeaveKey), true).toBool());
  // Connected after the stored choice is set, so loading it does not write it back.
  connect(action_, &QAction::toggled, this,
          [](bool on) { ChoicesStore().setValue(QLatin1String(kJoinLeaveKey), on); });
}

void MemberWatch::Reset() {
  names_.clear();
  primed_ = false;
  outage_ = Outage::kNone;
  before_.clear();
}

void MemberWatch::Suspend(const QStringList& present, const QString& own) {
  // Keeps the list from the first call: by a second one the online list may already be empty, and
  // everybody would then seem to have arrived during the outage.
  if (outage_ != Outage::kNone) return;
  outage_ = Outage::kLost;
  before_ = present;
  own_ = own;
}

void MemberWatch::Resume() {
  // Does nothing unless a loss came first, so an ordinary first connection is not taken for the
  // end of an outage.
  if (outage_ == Outage::kLost) outage_ = Outage::kBack;
}

QStringList MemberWatch::OutageLines(const QStringList& after) {
  const bool back = outage_ == Outage::kBack;
  // A list that comes before Resume() leaves the outage and `before_` as they are, for the list
  // that does end it.
  if (back) outage_ = Outage::kNone;
  // Without a list before the loss, the first one is who is there.
  const bool first = !primed_;
  primed_ = true;
  if (!back || first || !action_->isChecked()) return {};
  MemberChanges changes = CompareMembers(before_, after);
  before_.clear();
  // The user's own row may be missing from one of the two lists because of the reconnection
  // itself. With C as the user, before A, C and after A, B tell only that B came.
  changes.joined.removeAll(own_);
  changes.left.removeAll(own_);
  const QString line = OutageChangeLine(changes);
  return line.isEmpty() ? QStringList() : QStringList{line};
}

QStringList MemberWatch::Update(const QStringList& names) {
  const MemberChanges changes = CompareMembers(names_, names);
  // Replaced after the comparison but before any return, so during an outage or while switched off
  // the next list is still compared with the latest one.
  names_ = names;
  if (outage_ != Outage::kNone) return OutageLines(names);
  return Lines(changes);
}

QStringList MemberWatch::UpdateEdits(const QStringList& removed, const QStringList& inserted) {
  // The list was emptied when the connection was lost: the first list after
  // is inserted whole.
  if (outage_ != Outage::kNone) return OutageLines(inserted);
  return Lines(CompareEdits(removed, inserted));
}

QStringList MemberWatch::Lines(const MemberChanges& changes) {
  const bool first = !primed_;
  // Set even while the switch is off, so that turning it on later tells the very next change
  // instead of taking that list for the first.
  primed_ = true;
  if (first || !action_->isChecked()) return {};
  return ChangeLines(changes);
}

}  // namespace chat
