// SPDX-License-Identifier: MIT
// The members list: who came and who went between two online lists, and rows
// whose long nickname leaves the address in sight.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <QAction>
#include <QFontMetrics>
#include <QListWidget>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "protocol/row_edits.h"
#include "ui/member_changes.h"
#include "ui/member_row_delegate.h"
#include "ui/sender_hues.h"

using chat::MemberChanges;

namespace {

// Turns each UTF-16 unit into a name of its own: u"ABC" gives "A", "B" and "C". It stops at the
// terminating zero, so the pointer must not be null, and a character outside the basic plane would
// be cut in two.
QStringList Names(const char16_t* letters) {
  QStringList names;
  for (const char16_t* c = letters; *c; ++c) names << QString(QChar(*c));
  return names;
}

// A list of up to 12 names drawn from a few letters, so that names repeat.
QStringList RandomNames(std::mt19937& random) {
  QStringList names;
  // The standard fixes the numbers of mt19937 but not how a distribution uses them, so one seed
  // may give other lists with another standard library.
  const int size = std::uniform_int_distribution<int>(0, 12)(random);
  for (int i = 0; i < size; ++i) {
    names << QString(QChar(u'A' + std::uniform_int_distribution<int>(0, 4)(random)));
  }
  return names;
}

// `before` with a few names taken out and a few put in anywhere, as a
// churning room changes between two lists.
QStringList Churned(QStringList before, std::mt19937& random) {
  const int changes = std::uniform_int_distribution<int>(0, 4)(random);
  for (int i = 0; i < changes; ++i) {
    // The emptiness test comes first: an empty list has no row to remove, and the range 0 to -1
    // would break the distribution's precondition. An empty list therefore gets an insertion.
    if (!before.isEmpty() && std::uniform_int_distribution<int>(0, 1)(random) == 0) {
      before.removeAt(std::uniform_int_distribution<int>(0, int(before.size()) - 1)(random));
    } else {
      // The position may equal the size, which appends; the upper end is one higher here than for
      // a removal.
      const int at = std::uniform_int_distribution<int>(0, int(before.size()))(random);
      before.insert(at, QString(QChar(u'A' + std::uniform_int_distribution<int>(0, 4)(random))));
    }
  }
  return before;
}

// The names of the rows the edits from `before` to `after` remove and insert.
MemberChanges EditedNames(const QStringList& before, const QStringList& after) {
  // DiffRows works on std::string rows, so the names are converted to UTF-8 first. Row numbers
  // stay the same, and the runs can be looked up in the original lists.
  auto rows = [](const QStringList& names) {
    std::vector<std::string> out;
    for (const QString& name : names) out.push_back(name.toStdString());
    return out;
  };
  const chat::RowEdits edits = chat::DiffRows(rows(before), rows(after));
  MemberChanges names;  // joined: the inserted rows; left: the removed ones
  // Inserted runs count rows of the new list, removed runs rows of the old one. From ABCD to ACDE,
  // an inserted run at 3 of length 1 picks E out of `after`, and a removed run at 1 of length 1
  // picks B out of `before`.
  for (const chat::RowRun& run : edits.inserted)
    names.joined << after.mid(int(run.first), int(run.count));
  for (const chat::RowRun& run : edits.removed)
    names.left << before.mid(int(run.first), int(run.count));
  return names;
}

// Takes away the order but keeps repeats, so two results are equal if each name comes and goes the
// same number of times.
MemberChanges Sorted(MemberChanges changes) {
  changes.joined.sort();
  changes.left.sort();
  return changes;
}

}  // namespace

class MembersTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir_.path());
  }
  void init() { QSettings(QStringLiteral("chatroom"), QStringLiteral("chatroom")).clear(); }
  void compareMembers_data();
  void compareMembers();
  void compareEditsAgreesWithWholeLists_data();
  void compareEditsAgreesWithWholeLists();
  void watchOfEditsTellsNothingForTheFirstList();
  void changeLines_data();
  void changeLines();
  void outageChangeLine_data();
  void outageChangeLine();
  void sendersPresentAtOnceHaveTheirOwnHues();
  void watchTellsNothingForTheFirstList();
  void watchSwitchIsRemembered();
  void longNicknameKeepsItsAddress_data();
  void longNicknameKeepsItsAddress();
  void elidedNicknameStopsShortOfTheAddress_data() { longNicknameKeepsItsAddress_data(); }
  void elidedNicknameStopsShortOfTheAddress();
  void delegateTooltipShowsTheWholeRow();

 private:
  // Lives as long as the test object, since the settings use it throughout; its destructor deletes
  // the folder.
  QTemporaryDir settings_dir_;
};

void MembersTest::compareMembers_data() {
  QTest::addColumn<QStringList>("before");
  QTest::addColumn<QStringList>("after");
  QTest::addColumn<QStringList>("joined");
  QTest::addColumn<QStringList>("left");
  QTest::newRow("same") << Names(u"ABC") << Names(u"ABC") << QStringList() << QStringList();
  // A name that just changes its place has neither come nor gone.
  QTest::newRow("reordered") << Names(u"ABC") << Names(u"CAB") << QStringList() << QStringList();
  QTest::newRow("one_joins") << Names(u"AB") << Names(u"ABC") << Names(u"C") << QStringList();
  QTest::newRow("one_leaves") << Names(u"ABC") << Names(u"AC") << QStringList() << Names(u"B");
  QTest::newRow("both_ways") << Names(u"AB") << Names(u"BC") << Names(u"C") << Names(u"A");
  // Names are counted, not merely looked up: A goes from one to two, so one A has joined. The next
  // row is the reverse, from two to one.
  QTest::newRow("second_of_a_name_joins")
      << Names(u"AB") << Names(u"ABA") << Names(u"A") << QStringList();
  QTest::newRow("one_of_two_leaves")
      << Names(u"AAB") << Names(u"AB") << QStringList() << Names(u"A");
  QTest::newRow("from_empty") << QStringList() << Names(u"AB") << Names(u"AB") << QStringList();
  QTest::newRow("to_empty") << Names(u"AB") << QStringList() << QStringList() << Names(u"AB");
  // Names that joined are in the order of the new list, D before C, and names that left in the
  // order of the old one, X before Y.
  QTest::newRow("orders_kept") << Names(u"XAYB") << Names(u"DACB") << Names(u"DC") << Names(u"XY");
}

void MembersTest::compareMembers() {
  QFETCH(QStringList, before);
  QFETCH(QStringList, after);
  QFETCH(QStringList, joined);
  QFETCH(QStringList, left);
  // The parentheses around MemberChanges keep the preprocessor from taking the comma inside the
  // braces as another macro argument.
  QCOMPARE(chat::CompareMembers(before, after), (MemberChanges{joined, left}));
}

void MembersTest::compareEditsAgreesWithWholeLists_data() {
  QTest::addColumn<QStringList>("before");
  QTest::addColumn<QStringList>("after");
  QTest::newRow("leave_and_join") << Names(u"ABCD") << Names(u"ACDE");
  // A row diff sees a move as a removal and an insertion: A goes from the top and comes in at the
  // bottom. CompareEdits has to cancel the two, as A is in both lists.
  QTest::newRow("moved_row") << Names(u"ABCD") << Names(u"BCDA");
  QTest::newRow("second_of_a_name_joins") << Names(u"AB") << Names(u"ABA");
  QTest::newRow("one_of_two_leaves") << Names(u"AAB") << Names(u"AB");
  QTest::newRow("repeats_around_a_change") << Names(u"ABAB") << Names(u"BAAB");
  QTest::newRow("from_empty") << QStringList() << Names(u"AB");
  QTest::newRow("to_empty") << Names(u"AB") << QStringList();
  // Random pairs, each seed its own row so that a failure names its lists.
  for (unsigned seed = 1; seed <= 200; ++seed) {
    std::mt19937 random(seed);
    const QStringList before = RandomNames(random);
    // Seeds divisible by 4, 50 of the 200, pair two unrelated lists; the other 150 change the
    // first list by at most four edits. `before` is drawn first, as both draws use up the same
    // generator.
    const QStringList after = seed % 4 == 0 ? RandomNames(random) : Churned(before, random);
    QTest::addRow("random_%u", seed) << before << after;
  }
}

// Only the removed and inserted rows' names give the same names coming and
// going as the whole lists; the order may differ where a name repeats.
void MembersTest::compareEditsAgreesWithWholeLists() {
  QFETCH(QStringList, before);
  QFETCH(QStringList, after);
  const MemberChanges edited = EditedNames(before, after);
  // Rows the diff keeps add the same names to both sides, so leaving them out changes no count.
  // The removed names are passed as the old list and the inserted ones as the new list.
  QCOMPARE(Sorted(chat::CompareEdits(edited.left, edited.joined)),
           Sorted(chat::CompareMembers(before, after)));
}

void MembersTest::watchOfEditsTellsNothingForTheFirstList() {
  chat::MemberWatch watch;
  // The first update after construction or Reset sets the starting point, so the two people
  // already there are not announced.
  QCOMPARE(watch.UpdateEdits(QStringList(), Names(u"AB")), QStringList());
  // A is both removed and inserted, which is a moved row; C alone is news.
  QCOMPARE(watch.UpdateEdits(Names(u"A"), Names(u"AC")),
           QStringList{QStringLiteral(u"C 進入聊天室")});
  watch.Reset();
  // After Reset even an update with removed rows says nothing, because it counts as the first list
  // of a new connection.
  QCOMPARE(watch.UpdateEdits(Names(u"BC"), Names(u"D")), QStringList());
  watch.Action()->setChecked(false);
  QCOMPARE(watch.UpdateEdits(QStringList(), Names(u"E")), QStringList());
}

void MembersTest::changeLines_data() {
  QTest::addColumn<QStringList>("joined");
  QTest::addColumn<QStringList>("left");
  QTest::addColumn<QStringList>("lines");
  const QString mei = QStringLiteral(u"美玲");
  QTest::newRow("none") << QStringList() << QStringList() << QStringList();
  QTest::newRow("one_each_way") << QStringList{mei} << QStringList{"Bob"}
                                << QStringList{mei + QStringLiteral(u" 進入聊天室"),
                                               QStringLiteral(u"Bob 離開聊天室")};
  // Five is the most that are named one by one; the row with six leaving below gets a single line
  // with the count.
  QTest::newRow("five_named") << Names(u"ABCDE") << QStringList()
                              << QStringList{QStringLiteral(u"A 進入聊天室"),
                                             QStringLiteral(u"B 進入聊天室"),
                                             QStringLiteral(u"C 進入聊天室"),
                                             QStringLiteral(u"D 進入聊天室"),
                                             QStringLiteral(u"E 進入聊天室")};
  QTest::newRow("storm_of_twelve_joins")
      << Names(u"ABCDEFGHIJKL") << QStringList() << QStringList{QStringLiteral(u"12 人進入聊天室")};
  QTest::newRow("storm_of_six_leaves")
      << QStringList() << Names(u"ABCDEF") << QStringList{QStringLiteral(u"6 人離開聊天室")};
  // The limit holds for each direction by itself: six joins become a count while the one who left
  // is still named. Joins are told before leaves.
  QTest::newRow("storm_one_way_names_the_other")
      << Names(u"ABCDEF") << QStringList{mei}
      << QStringList{QStringLiteral(u"6 人進入聊天室"), mei + QStringLiteral(u" 離開聊天室")};
}

void MembersTest::changeLines() {
  QFETCH(QStringList, joined);
  QFETCH(QStringList, left);
  QFETCH(QStringList, lines);
  QCOMPARE(chat::ChangeLines({joined, left}), lines);
}

void MembersTest::outageChangeLine_data() {
  QTest::addColumn<QStringList>("joined");
  QTest::addColumn<QStringList>("left");
  QTest::addColumn<QString>("line");
  QTest::newRow("nobody") << QStringList() << QStringList() << QString();
  QTest::newRow("came_only") << Names(u"AB") << QStringList()
                             << QStringLiteral(u"中斷期間：A、B 進入聊天室");
  QTest::newRow("went_only") << QStringList() << Names(u"C")
                             << QStringLiteral(u"中斷期間：C 離開聊天室");
  QTest::newRow("many_came_one_went") << Names(u"ABCDEF") << Names(u"G")
                                      << QStringLiteral(u"中斷期間：6 人進入聊天室；G 離開聊天室");
}

void MembersTest::outageChangeLine() {
  QFETCH(QStringList, joined);
  QFETCH(QStringList, left);
  QFETCH(QString, line);
  QCOMPARE(chat::OutageChangeLine({joined, left}), line);
}

void MembersTest::sendersPresentAtOnceHaveTheirOwnHues() {
  constexpr std::size_t kHues = 4;
  chat::SenderHues hues(kHues);
  // Names whose own hues collide: the first keeps its own, the second moves on.
  QStringList same;
  for (int i = 0; same.size() < 2 && i < 1000; ++i) {
    const QString name = QStringLiteral("m%1").arg(i);
    if (hues.OwnHue(name) == 1) same << name;
  }
  QCOMPARE(same.size(), 2);
  hues.Update({}, same);
  QCOMPARE(hues.Hue(same[0]), std::size_t{1});
  QCOMPARE(hues.Hue(same[1]), std::size_t{2});
  // One who leaves frees the hue; who stays keeps theirs.
  hues.Update({same[0]}, {});
  QCOMPARE(hues.Hue(same[1]), std::size_t{2});
  QCOMPARE(hues.Hue(same[0]), std::size_t{1});  // not present: its own
  // A name listed twice holds its hue until its last row goes.
  hues.Update({}, {same[0], same[0]});
  hues.Update({same[0]}, {});
  QCOMPARE(hues.Hue(same[0]), std::size_t{1});
  // More names than hues: all distinct as far as they go, the rest share.
  chat::SenderHues full(kHues);
  QStringList many;
  for (int i = 0; i < 6; ++i) many << QStringLiteral("n%1").arg(i);
  full.Update({}, many);
  QSet<std::size_t> used;
  for (const QString& name : many.mid(0, int(kHues))) used.insert(full.Hue(name));
  QCOMPARE(used.size(), qsizetype(kHues));
  QCOMPARE(full.Hue(many[5]), full.OwnHue(many[5]));
}

void MembersTest::watchTellsNothingForTheFirstList() {
  chat::MemberWatch watch;
  QVERIFY(watch.Action()->isChecked());  // on by default
  QCOMPARE(watch.Update(Names(u"AB")), QStringList());
  QCOMPARE(watch.Update(Names(u"ABC")), QStringList{QStringLiteral(u"C 進入聊天室")});
  QCOMPARE(watch.Update(Names(u"ABC")), QStringList());
  // A new connection: its first list is who is there.
  watch.Reset();
  QCOMPARE(watch.Update(Names(u"D")), QStringList());
  // An empty list is a real list and not a reset, so the last member's leaving is told.
  QCOMPARE(watch.Update(QStringList()), QStringList{QStringLiteral(u"D 離開聊天室")});
}

void MembersTest::watchSwitchIsRemembered() {
  {
    // The block ends this watch before `later` is made, so the switch can reach the second one
    // through the stored settings and no other way.
    chat::MemberWatch watch;
    QCOMPARE(watch.Update(Names(u"A")), QStringList());
    watch.Action()->setChecked(false);
    // Off, lists are still followed: turning it on again compares with the
    // latest list, not with one from before.
    QCOMPARE(watch.Update(Names(u"AB")), QStringList());
    watch.Action()->setChecked(true);
    // Had the watch stopped at the list A while it was off, this would report B as well as C.
    QCOMPARE(watch.Update(Names(u"ABC")), QStringList{QStringLiteral(u"C 進入聊天室")});
    watch.Action()->setChecked(false);
  }
  chat::MemberWatch later;
  // A watch starts switched on when nothing is stored, so finding it off shows that the setting
  // was read.
  QVERIFY(!later.Action()->isChecked());
  QVERIFY(later.Action()->isCheckable());
}

void MembersTest::longNicknameKeepsItsAddress_data() {
  QTest::addColumn<QString>("nickname");
  QTest::addColumn<bool>("elided");
  // 64 bytes of Big5: 32 characters.
  QTest::newRow("64_byte_nickname") << QString(32, QChar(u'長')) << true;
  // The nickname itself contains the two spaces and an address, so the row holds the separator
  // twice. The layout must split at the last one, or a made-up address would be taken for the real
  // one.
  QTest::newRow("nickname_holding_the_separator")
      << QString(20, QChar(u'名')) + QStringLiteral(u"  來自:1.2.3.4") << true;
  QTest::newRow("short_nickname") << QStringLiteral(u"小明") << false;
}

void MembersTest::longNicknameKeepsItsAddress() {
  QFETCH(QString, nickname);
  QFETCH(bool, elided);
  const QString from = QStringLiteral(u"來自:192.168.100.200");
  // Builds the row as the online list words it: nickname, two spaces, then the address part that
  // must come back whole.
  const QString row = nickname + QStringLiteral("  ") + from;
  const QFontMetrics metrics(QApplication::font());
  const int width = 177;  // the list's width less its frame and margins
  const chat::MemberRowLayout layout = chat::LayOutMemberRow(row, metrics, width);
  QCOMPARE(layout.from, from);
  // The right end of the address is checked, not just its start, so that no part of it is cut off
  // at the edge.
  QVERIFY2(layout.from_x + metrics.horizontalAdvance(layout.from) <= width,
           qPrintable(QString::number(layout.from_x)));
  QCOMPARE(layout.elided, elided);
  if (elided) {
    QVERIFY(layout.nickname.endsWith(QChar(u'…')));
    // The shortened nickname has to end where the address begins or before it, so that the two are
    // not drawn over each other.
    QVERIFY(metrics.horizontalAdvance(layout.nickname) <= layout.from_x);
  } else {
    QCOMPARE(layout.nickname, nickname);
    // A row that fits is laid out as if drawn as one text: the address starts right after the
    // nickname and its two spaces.
    QCOMPARE(layout.from_x, metrics.horizontalAdvance(nickname + QStringLiteral("  ")));
  }
}

void MembersTest::delegateTooltipShowsTheWholeRow() {
  QListWidget list;
  list.setFixedSize(185, 200);  // the chat window's members list
  // The list is given as parent because setItemDelegate does not take ownership; the list then
  // deletes the delegate.
  auto* delegate = new chat::MemberRowDelegate(&list);
  list.setItemDelegate(delegate);
  const QString long_row = QString(32, QChar(u'長')) + QStringLiteral(u"  來自:10.0.0.2");
  list.addItem(QStringLiteral(u"小明  來自:10.0.0.1"));
  list.addItem(long_row);
  auto* own = new QListWidgetItem(long_row);
  own->setToolTip(QStringLiteral(u"站長（你自己）"));
  list.addItem(own);
  list.show();
  // The tooltip depends on the width of the row, so the list has to be laid out on screen before
  // visualItemRect is asked.
  QVERIFY(QTest::qWaitForWindowExposed(&list));
  // Builds the option much as the view would, with the row's real rectangle, and asks the delegate
  // directly, so no mouse has to hover.
  const auto tip = [&](int row) {
    QStyleOptionViewItem option;
    option.initFrom(list.viewport());
    option.rect = list.visualItemRect(list.item(row));
    option.widget = &list;
    return delegate->ToolTip(option, list.model()->index(row, 0));
  };
  // A row shown in full gets no tooltip. A shortened one gets its whole text, and a tooltip set on
  // the item follows on a line of its own.
  QCOMPARE(tip(0), QString());
  QCOMPARE(tip(1), long_row);
  QCOMPARE(tip(2), long_row + QStringLiteral(u"\n站長（你自己）"));
  // A row is as wide as the list, never wider: the list does not scroll
  // sideways to hide the address.
  QVERIFY(list.visualItemRect(list.item(1)).width() <= list.viewport()->width());
  // The row's text stays the online list's.
  QCOMPARE(list.item(1)->text(), long_row);
  // Painting goes through the delegate without complaint.
  QVERIFY(!list.grab().isNull());
}

// An elided nickname ends at least a character's width before the address,
// at any width of the list: run into it, "…" and "來自" would read as one word.
void MembersTest::elidedNicknameStopsShortOfTheAddress() {
  QFETCH(QString, nickname);
  const QString row = nickname + QStringLiteral(u"  來自:192.168.100.200");
  const QFontMetrics metrics(QApplication::font());
  for (int width = 120; width <= 260; width += 7) {
    const chat::MemberRowLayout layout = chat::LayOutMemberRow(row, metrics, width);
    // A list too narrow for anything but the address shows no nickname at all.
    if (!layout.elided || layout.nickname.isEmpty()) continue;
    QVERIFY2(
        metrics.horizontalAdvance(layout.nickname) + metrics.averageCharWidth() <= layout.from_x,
        qPrintable(QStringLiteral("width %1: %2").arg(width).arg(layout.nickname)));
  }
}

// The tests need fonts and widgets, so the main function made here has to set up a QApplication
// before the test object runs.
QTEST_MAIN(MembersTest)
#include "members_test.moc"
