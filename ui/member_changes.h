// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QStringList>

class QAction;

namespace chat {

// Who came and who went between two online lists, by nickname. A name is
// counted as often as it appears: a second row under a name already there is
// one more arrival.
struct MemberChanges {
  QStringList joined;  // in the order of the new list
  QStringList left;    // in the order of the old list
  friend bool operator==(const MemberChanges&, const MemberChanges&) = default;
};
MemberChanges CompareMembers(const QStringList& before, const QStringList& after);

// The same changes from only the rows an edit of the list removed and
// inserted (each in list order), for a list of thousands where a change
// touches a few rows: the rows that stay cancel out, so they need not be
// looked at. The names are those CompareMembers gives for the whole lists;
// their order may differ where a name appears more than once.
MemberChanges CompareEdits(const QStringList& removed, const QStringList& inserted);

// Past this many names one way in one change, the log gets a count instead
// of a line per name: a host's restart or a class logging in at once would
// otherwise push the talk out of sight.
inline constexpr int kMaxNamedChanges = 5;

// The notice lines for `changes` (without the log's notice mark): "美玲
// 進入聊天室" per arrival and "美玲 離開聊天室" per departure, arrivals first;
// more than kMaxNamedChanges one way gives one line "12 人進入聊天室" (or
// "離開") for them.
QStringList ChangeLines(const MemberChanges& changes);

// The one line that tells who came and went while the connection was down
// (without the log's notice mark): "中斷期間：美玲 進入聊天室；阿明 離開聊天室",
// a count past kMaxNamedChanges one way; empty when nobody did.
QString OutageChangeLine(const MemberChanges& changes);

// Follows the online lists of one connection and tells the lines to log for
// each; the first list after Reset() tells none (it is who was there, not who
// came). An outage is not a roll call: between Suspend() and the first list
// after Resume() no list tells a line, and that first list tells, in one
// line, only who came or went meanwhile. Action() is the log menu's checkable switch for these
// lines, remembered in the choices store; off, lists are still followed but no line is told.
class MemberWatch : public QObject {
  Q_OBJECT
 public:
  explicit MemberWatch(QObject* parent = nullptr);

  QAction* Action() const { return action_; }
  // A connection ended or is being made: the next list is a first one.
  void Reset();
  // The connection was lost while `present` (nicknames) were in the room;
  // `own` is the user's, who is never told as coming or going. A second call
  // in the same outage changes nothing.
  void Suspend(const QStringList& present, const QString& own);
  // The connection is back: the next list ends the outage.
  void Resume();
  // The nicknames of the new online list; returns the lines to log.
  QStringList Update(const QStringList& names);
  // The same from the nicknames of the rows that left the previous list and
  // of those that came into the new one, for a caller that follows the list
  // itself. A watch is fed one way: Update() keeps the whole list, this
  // keeps none.
  QStringList UpdateEdits(const QStringList& removed, const QStringList& inserted);

 private:
  // The lines for `changes`: none for the first list or while switched off.
  QStringList Lines(const MemberChanges& changes);

  QAction* const action_;
  // The lines for a list while an outage is told (the caller's whole new
  // list is `after`).
  QStringList OutageLines(const QStringList& after);

  QStringList names_;    // of the latest Update()
  bool primed_ = false;  // a list has come since Reset()
  // The outage's state: off; lost (lists tell nothing); back (the next list
  // tells what changed since `before_`).
  enum class Outage { kNone, kLost, kBack };
  Outage outage_ = Outage::kNone;
  QStringList before_;  // who was there when the connection was lost
  QString own_;         // the user's nickname, left out of the outage's line
};

}  // namespace chat
