// SPDX-License-Identifier: MIT
// What assistive technology gets from the windows: a name for every control
// that takes the focus, the chat window as a frame, the host's row told in
// words, and a new chat line told as inserted, alone.

#include <QAccessible>
#include <QAccessibleEvent>

#include "ui/tests/window_test.h"

class AccessibilityTest : public WindowTest {
  Q_OBJECT

 private slots:
  void everyFocusableControlHasAName();
  void chatWindowIsAFrame();
  void hostsRowSaysHost();
  void newLineIsToldAsInsertedAlone();
};

namespace {

QString Name(QObject* object) {
  QAccessibleInterface* const accessible = QAccessible::queryAccessibleInterface(object);
  return accessible ? accessible->text(QAccessible::Name) : QStringLiteral("<none>");
}

}  // namespace

void AccessibilityTest::everyFocusableControlHasAName() {
  QVERIFY(ShowWindows());
  QStringList unnamed;
  const auto walk = [&](QWidget* window) {
    for (QWidget* control : window->findChildren<QWidget*>()) {
      if (control->focusPolicy() == Qt::NoFocus || !control->isVisibleTo(window)) continue;
      // A scroll area's viewport and bars are parts of the named area.
      if (control->objectName().startsWith(QLatin1String("qt_"))) continue;
      if (Name(control).trimmed().isEmpty()) {
        unnamed << QStringLiteral("%1 %2").arg(control->metaObject()->className(),
                                               control->objectName());
      }
    }
  };
  walk(Form2);
  Form2->done(QDialog::Accepted);
  Form1->OpenFind();
  walk(Form1);
  QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(", ")));
  // The dialog's fields are named by their labels; the find bar's buttons by words.
  QCOMPARE(Name(Form2->NAME), QStringLiteral(u"稱呼"));
  QCOMPARE(Name(Form2->IPADDR), QStringLiteral(u"IP位址"));
  QCOMPARE(Name(Form2->PORT), QStringLiteral("PORT"));
  QCOMPARE(Name(Form1->FindNext), QStringLiteral(u"下一個"));
  QCOMPARE(Name(Form1->FindClose), QStringLiteral(u"關閉尋找列"));
}

void AccessibilityTest::chatWindowIsAFrame() {
  QAccessibleInterface* const window = QAccessible::queryAccessibleInterface(Form1);
  QVERIFY(window);
  QCOMPARE(window->role(), QAccessible::Window);
  QCOMPARE(window->text(QAccessible::Name), Form1->windowTitle());
}

void AccessibilityTest::hostsRowSaysHost() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  TellMembers({"sky", "mei"}, kNoRow);
  TellHostRow(1);
  QCOMPARE(Form1->ListBox1->item(1)->data(Qt::AccessibleTextRole).toString(),
           QStringLiteral(u"mei，站長"));
  QVERIFY(!Form1->ListBox1->item(0)->data(Qt::AccessibleTextRole).isValid());
  // The mark goes with the host.
  TellHostRow(0);
  QVERIFY(!Form1->ListBox1->item(1)->data(Qt::AccessibleTextRole).isValid());
  QVERIFY(Form1->ListBox1->item(0)->data(Qt::AccessibleTextRole).toString().contains(u"站長"));
}

void AccessibilityTest::newLineIsToldAsInsertedAlone() {
  // Qt tells assistive technology of a change of the log's text as its
  // document reports it: with nothing removed it is an insertion of the new
  // text; anything removed makes it a replacement.
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  TellLine("sky\xBB\xA1: first");
  Form1->FlushLog();
  struct Change {
    int from, removed, added;
  };
  QList<Change> changes;
  QTextDocument* const log = Form1->Memo1->document();
  connect(log, &QTextDocument::contentsChange, this, [&](int from, int removed, int added) {
    changes.append({from, removed, added});
  });
  const int end = log->characterCount() - 1;
  TellLine("sky\xBB\xA1: second");
  Form1->ConnectionNotice(QStringLiteral(u"通知"));
  Form1->FlushLog();
  QCOMPARE(changes.size(), 1);
  QCOMPARE(changes[0].from, end);
  QCOMPARE(changes[0].removed, 0);
  QTextCursor added(log);
  added.setPosition(changes[0].from);
  added.setPosition(changes[0].from + changes[0].added, QTextCursor::KeepAnchor);
  static const QRegularExpression lines(QStringLiteral(
      u"^\u2029\\[\\d\\d:\\d\\d\\] sky說: second\u2029\\[\\d\\d:\\d\\d\\] ＊ 通知$"));
  QVERIFY2(lines.match(added.selectedText()).hasMatch(), qPrintable(added.selectedText()));

  // The oldest entries cut past the bound are a removal of their own.
  changes.clear();
  for (int i = 0; i < chat::TForm1::kMaxLogEntries; ++i) TellLine("sky\xBB\xA1: more");
  Form1->FlushLog();
  QCOMPARE(changes.size(), 2);
  QCOMPARE(changes[0].removed, 0);
  QCOMPARE(changes[1].from, 0);
  QCOMPARE(changes[1].added, 0);
}

QTEST_MAIN(AccessibilityTest)
#include "accessibility_test.moc"
