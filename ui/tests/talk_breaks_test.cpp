// SPDX-License-Identifier: MIT
// A paste of several lines into the input line shows its breaks; what is said
// is cut where the pasted text was.
#include "ui/talk_breaks.h"
#include "protocol/messages.h"
#include "ui/tests/window_test.h"

// Over both windows (WindowTest): what the input line shows is said to a raw
// server, whose bytes tell where the text was cut.
class TalkBreaksTest : public WindowTest {
  Q_OBJECT
 private slots:
  void markBreaks_data();
  void markBreaks();
  void pasteShowsItsBreaks();
};

void TalkBreaksTest::markBreaks_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("shown");
  QTest::addColumn<QStringList>("said");  // the says that go out for what the line shows
  QTest::newRow("no_break") << "one"
                            << "one" << QStringList{"one"};
  QTest::newRow("empty") << ""
                         << "" << QStringList{""};
  QTest::newRow("lf") << "a\nb" << QStringLiteral(u"a↵b") << QStringList{"a", "b"};
  QTest::newRow("cr_lf_is_one_break")
      << "a\r\nb" << QStringLiteral(u"a↵b") << QStringList{"a", "b"};
  QTest::newRow("lone_cr") << "a\rb" << QStringLiteral(u"a↵b") << QStringList{"a", "b"};
  QTest::newRow("lf_cr_is_two") << "a\n\rb" << QStringLiteral(u"a↵↵b") << QStringList{"a", "b"};
  QTest::newRow("empty_lines_not_said") << "\na\n\n\nb\n"
                                        << QStringLiteral(u"↵a↵↵↵b↵") << QStringList{"a", "b"};
  QTest::newRow("only_breaks") << "\r\n\r\n" << QStringLiteral(u"↵↵") << QStringList();
  QTest::newRow("blank_line_kept")
      << "a\n \nb" << QStringLiteral(u"a↵ ↵b") << QStringList{"a", " ", "b"};
}

void TalkBreaksTest::markBreaks() {
  QFETCH(QString, text);
  QFETCH(QString, shown);
  QFETCH(QStringList, said);
  QCOMPARE(chat::MarkBreaks(text), shown);
  // Said as the pasted text itself would have been: the input line of a
  // connected window shows the text marked and says it on SAY.
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  const std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  Form1->TALK->setText(text);
  QCOMPARE(Form1->TALK->text(), shown);
  QTest::mouseClick(Form1->Button1, Qt::LeftButton);
  // A last line of known bytes: once it is in, every say before it is too,
  // and none went out where `said` has none.
  Form1->TALK->setText(QStringLiteral("end"));
  QTest::mouseClick(Form1->Button1, Qt::LeftButton);
  QByteArray expected;
  for (const QString& line : said) {
    expected += QByteArray::fromStdString(chat::SayMessage("sky", line.toStdString()));
  }
  const QByteArray end = QByteArray::fromStdString(chat::SayMessage("sky", "end"));
  QTRY_VERIFY_WITH_TIMEOUT(peer->received.endsWith(end), kWait);
  QCOMPARE(peer->received, expected + end);
}

void TalkBreaksTest::pasteShowsItsBreaks() {
  QLineEdit edit;
  chat::ShowBreaksIn(edit);
  edit.show();
  QVERIFY(QTest::qWaitForWindowExposed(&edit));
  edit.setText(QStringLiteral("<>"));
  edit.setCursorPosition(1);
  QGuiApplication::clipboard()->setText(QStringLiteral("one\r\ntwo\nthree"));
  QTest::keySequence(&edit, QKeySequence::Paste);
  QCOMPARE(edit.text(), QStringLiteral(u"<one↵two↵three>"));
  // The cursor stays after what came in: typing goes on there.
  QTest::keyClicks(&edit, QStringLiteral("!"));
  QCOMPARE(edit.text(), QStringLiteral(u"<one↵two↵three!>"));
  // A text set by the program is shown the same way.
  edit.setText(QStringLiteral("a\nb"));
  QCOMPARE(edit.text(), QStringLiteral(u"a↵b"));
}

QTEST_MAIN(TalkBreaksTest)
#include "talk_breaks_test.moc"
