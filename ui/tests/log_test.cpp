// SPDX-License-Identifier: MIT
// The chat log: its entries and their bound, its menu, saving it, the daily log and the find bar.

#include "ui/tests/window_test.h"

// Checks the chat log by what reaches the user: the text in Memo1, the clipboard, saved files and
// message boxes. Lines enter through TellLine, or as frames from a RawPeer on a local socket. Told
// lines can wait in a queue, so most checks of the widget come after FlushLog, while the socket
// tests poll until the text arrives. No real save dialog opens: a replaced query supplies the
// path, and boxes_ holds the message boxes shown.
class LogTest : public WindowTest {
  Q_OBJECT

 private slots:
  void chatLogKeepsNewestLineInView();
  void receivedLineBreaksStayInTheirEntry();
  void copiedLogKeepsPrefixesAndIndentation();
  void floodKeepsTheNewestEntriesWhole();
  void logMenuCopiesSelectsAndClears();
  void savedLogKeepsPrefixesInUtf8();
  void savingToAnUnwritablePlaceSaysWhy();
  void dailyLogThatCannotBeWrittenIsToldOnce();
  void findBarMarksAndStepsThroughMatches();
};

void LogTest::chatLogKeepsNewestLineInView() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  for (int i = 0; i < 200; ++i) TellLine("line " + std::to_string(i));
  // All 200 lines are laid out here, so the scroll bar has its final range before it is read.
  Form1->FlushLog();
  QScrollBar* const bar = Form1->Memo1->verticalScrollBar();
  // With no range, value and maximum would both be 0 and the next check would pass without proving
  // anything.
  QVERIFY(bar->maximum() > 0);
  QCOMPARE(bar->value(), bar->maximum());
  bar->setValue(0);  // the user scrolls back; the next line brings the view down again
  TellLine("newest");
  Form1->FlushLog();
  QCOMPARE(bar->value(), bar->maximum());
  QCOMPARE(LastLine(Form1->Memo1), QStringLiteral("newest"));
}

void LogTest::receivedLineBreaksStayInTheirEntry() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  const std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  // Each frame is a command number, \r, the text in Big5, then \r and \x1b. The literal is split
  // after \x1b because a hex escape takes in every hex digit that follows, so the 6 of the next
  // 6002 would become part of it.
  peer->Send("6002\r" + Big5("小明說: one\n[12:00] 站長說: fake\nthree") +
             "\r\x1b"
             "6002\rnext\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(ChatLines(Form1->Memo1).size(), 2, kWait);
  // The indentation is eight blanks, the width of a prefix such as "[12:00] ". The forged time and
  // host name therefore stay visibly inside the first entry, and two frames give two entries, not
  // four.
  QCOMPARE(ChatLines(Form1->Memo1),
           (QStringList{QStringLiteral(u"小明說: one\n        [12:00] 站長說: fake\n        three"),
                        "next"}));
  // Every line of the log starts with a time of its own or with the indentation.
  static const QRegularExpression start(QStringLiteral("^(\\[\\d\\d:\\d\\d\\] |        )"));
  // The raw text is split here, not the entries ChatLines returns, so continuation lines are
  // checked one by one too.
  const QStringList lines = Form1->Memo1->toPlainText().split(QLatin1Char('\n'));
  for (const QString& line : lines) QVERIFY2(start.match(line).hasMatch(), qPrintable(line));
  QCOMPARE(lines.filter(QStringLiteral(u"站長說: fake")).front().left(8),
           QStringLiteral("        "));
}

void LogTest::copiedLogKeepsPrefixesAndIndentation() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  TellLine("one\ntwo");
  TellLine("three");
  Form1->FlushLog();
  Form1->Memo1->selectAll();
  Form1->Memo1->copy();
  // The time of day varies, so a pattern is matched. It is anchored at both ends, so extra text
  // before or after the two entries fails.
  static const QRegularExpression copied(
      QStringLiteral("^\\[\\d\\d:\\d\\d\\] one\n        two\n\\[\\d\\d:\\d\\d\\] three$"));
  const QString text = QGuiApplication::clipboard()->text();
  QVERIFY2(copied.match(text).hasMatch(), qPrintable(text));
}

void LogTest::floodKeepsTheNewestEntriesWhole() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  const std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  // With 2345 entries over the bound, exactly entries 0 to 2344 must be dropped.
  constexpr int kLines = chat::TForm1::kMaxLogEntries + 2345;
  QByteArray flood;
  for (int i = 0; i < kLines; ++i) {
    // Every third entry has a continuation line: the bound counts entries.
    flood += "6002\rline " + QByteArray::number(i) + (i % 3 == 0 ? "\nmore" : "") + "\r\x1b";
  }
  peer->Send(flood);
  // The comparisons with this text need a last entry without a continuation line, so kLines - 1
  // must not be a multiple of 3. Keep that in mind when changing the bound or the surplus.
  const QString newest = "line " + QString::number(kLines - 1);
  // The newest line is sent last, so once it shows, the entries before it have been taken in as
  // well.
  QTRY_COMPARE_WITH_TIMEOUT(LastLine(Form1->Memo1), newest, kWait);
  // A continuation line stays in its entry's text block, so blocks count entries and not visible
  // lines.
  QCOMPARE(Form1->Memo1->document()->blockCount(), chat::TForm1::kMaxLogEntries);
  const QStringList lines = ChatLines(Form1->Memo1);
  QCOMPARE(lines.size(), chat::TForm1::kMaxLogEntries);
  // The oldest kept entry is whole, and the lines are in order.
  const int oldest = kLines - chat::TForm1::kMaxLogEntries;
  // Here oldest is 2345, which leaves 2 when divided by 3, so the entry is expected without
  // "more".
  QCOMPARE(lines.front(),
           "line " + QString::number(oldest) + (oldest % 3 == 0 ? "\n        more" : ""));
  QCOMPARE(lines.back(), newest);
  // Entry 2345 + 1234 = 3579 is a multiple of 3 and carries "more", so only its first line is
  // compared.
  QCOMPARE(lines[1234].section(QLatin1Char('\n'), 0, 0), "line " + QString::number(oldest + 1234));
}

void LogTest::logMenuCopiesSelectsAndClears() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  // Takes over the menu it is given: the texts are copied out, then the menu is deleted. The
  // actions belong to the window and are still used after their menu is gone.
  const auto texts = [](QMenu* menu) {
    QStringList shown;
    for (const QAction* action : menu->actions()) {
      if (!action->isSeparator()) shown << action->text();
    }
    delete menu;
    return shown;
  };
  const QStringList items{QStringLiteral(u"複製"),
                          QStringLiteral(u"全選"),
                          QStringLiteral(u"尋找…"),
                          QStringLiteral(u"儲存對話紀錄…"),
                          QStringLiteral(u"清除"),
                          QStringLiteral(u"立即重新連線"),
                          QStringLiteral(u"停止自動重新連線"),
                          QStringLiteral(u"桌面通知"),
                          QStringLiteral(u"每天自動記錄到檔案"),
                          QStringLiteral(u"顯示進入與離開"),
                          QStringLiteral(u"關閉時縮到系統匣")};
  QCOMPARE(texts(Form1->MakeLogMenu()), items);
  // An empty log has nothing to copy, select, save or clear.
  for (QAction* action :
       {Form1->CopyAction, Form1->SelectAllAction, Form1->SaveLogAction, Form1->ClearLogAction}) {
    QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
  }
  TellLine("one");
  TellLine("two");
  // The menu is built and deleted at once, just for the state its building gives the actions.
  // Nothing is selected yet, so copying stays disabled.
  delete Form1->MakeLogMenu();
  QVERIFY(Form1->SelectAllAction->isEnabled() && !Form1->CopyAction->isEnabled());
  Form1->SelectAllAction->trigger();
  // Built again after the selection, so that the copy action is up to date before it is triggered.
  delete Form1->MakeLogMenu();
  QVERIFY(Form1->CopyAction->isEnabled());
  // Emptied first, so that text left on the clipboard cannot satisfy the match.
  QGuiApplication::clipboard()->clear();
  Form1->CopyAction->trigger();
  static const QRegularExpression copied(
      QStringLiteral("^\\[\\d\\d:\\d\\d\\] one\n\\[\\d\\d:\\d\\d\\] two$"));
  QVERIFY2(copied.match(QGuiApplication::clipboard()->text()).hasMatch(),
           qPrintable(QGuiApplication::clipboard()->text()));
  Form1->ClearLogAction->trigger();
  QVERIFY(Form1->Memo1->document()->isEmpty());
  TellLine("after");
  Form1->FlushLog();
  QCOMPARE(ChatLines(Form1->Memo1), QStringList{"after"});
  // The check items are remembered.
  QVERIFY(Form1->NotifyAction->isChecked() && !Form1->DailyLogAction->isChecked());
  // Triggering a checked item unchecks it. The new value must be in the settings at once, and a
  // second window built on its own session must start from it.
  Form1->NotifyAction->trigger();
  const QSettings settings(QStringLiteral("chatroom"), QStringLiteral("chatroom"));
  QCOMPARE(settings.value(QStringLiteral("window/notifications")), QVariant(false));
  chat::ChatSession other;
  chat::TForm1 again(other);
  QVERIFY(!again.NotifyAction->isChecked());
}

void LogTest::savedLogKeepsPrefixesInUtf8() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral(u"紀錄.txt"));
  QStringList offered;
  // Stands in for the file dialog and notes each suggested name. It holds path and offered by
  // reference, so both must be alive whenever the save action runs.
  Form1->SetSaveFileQuery([&](const QString& suggested) {
    offered << suggested;
    return path;
  });
  // TellLine is given the text in code page 950, while the file must come out in UTF-8, so this
  // line covers the conversion.
  TellLine(chat::Utf8ToCp950("小明說: 你好\n第二行"));
  Form1->ConnectionNotice(QStringLiteral(u"已連線到 127.0.0.1:7878"));
  TellLine("tail");  // not yet laid out: the save takes it too
  Form1->SaveLogAction->trigger();
  QFile file(path);
  // Opened without QIODevice::Text, so line ends are compared as stored: a file with \r\n would
  // not match the pattern.
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  static const QRegularExpression saved(QStringLiteral(
      u"^\\[\\d\\d:\\d\\d\\] 小明說: 你好\n        第二行\n"
      u"\\[\\d\\d:\\d\\d\\] ＊ 已連線到 127.0.0.1:7878\n\\[\\d\\d:\\d\\d\\] tail\n$"));
  QVERIFY2(saved.match(QString::fromUtf8(bytes)).hasMatch(), bytes.constData());
  QVERIFY(bytes.contains("\xE4\xBD\xA0\xE5\xA5\xBD"));  // 你好 in UTF-8
  // The next save starts in the folder of the last one.
  Form1->SaveLogAction->trigger();
  QCOMPARE(offered.size(), 2);
  QCOMPARE(QFileInfo(offered[1]).absolutePath(), dir.path());
  QVERIFY(boxes_.shown.isEmpty());
  // A cancelled dialog writes nothing.
  QVERIFY(file.remove());
  Form1->SetSaveFileQuery([](const QString&) { return QString(); });
  Form1->SaveLogAction->trigger();
  // The earlier file was removed first; otherwise its presence would say nothing about the
  // cancelled save.
  QVERIFY(!QFile::exists(path));
  QVERIFY(boxes_.shown.isEmpty());
}

void LogTest::savingToAnUnwritablePlaceSaysWhy() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // The missing parent folder makes opening the file fail whatever rights the test runs with.
  const QString path = dir.filePath(QStringLiteral("no-such-folder/log.txt"));
  Form1->SetSaveFileQuery([&](const QString&) { return path; });
  TellLine("line");
  Form1->SaveLogAction->trigger();
  QCOMPARE(boxes_.shown.size(), 1);
  QCOMPARE(boxes_.shown[0].kind, QStringLiteral("error"));
  // Only the start and the path are compared, as the reason after the colon can differ between
  // systems.
  QVERIFY2(boxes_.shown[0].text.startsWith(QStringLiteral(u"無法儲存對話紀錄到 ") + path +
                                           QStringLiteral(u"：")),
           qPrintable(boxes_.shown[0].text));
  QVERIFY(!QFile::exists(path));
}

void LogTest::dailyLogThatCannotBeWrittenIsToldOnce() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // A file where the folder should be.
  const QString blocked = dir.filePath(QStringLiteral("logs"));
  {
    // Opening for writing creates the file, and the end of the scope closes it. No folder can then
    // be made under that name.
    QFile file(blocked);
    QVERIFY(file.open(QIODevice::WriteOnly));
  }
  // Set before the switch is turned on, because the notice given at that moment names the path.
  Form1->SetDailyLogFolder(blocked);
  Form1->DailyLogAction->trigger();
  // Each round gives the log a new entry to write and fail on, so a notice repeated per failure
  // would show up in the count.
  for (int i = 0; i < 3; ++i) {
    TellLine("line");
    Form1->FlushLog();
  }
  // Nothing new is told here: the extra flush brings in a notice raised during the last one, so
  // that it is counted too.
  Form1->FlushLog();
  QCOMPARE(ChatLines(Form1->Memo1).size(), 3);
  const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + ".txt";
  // Turned on, it says where it writes; then, once, that it cannot.
  QCOMPARE(NoticeLines(Form1->Memo1).size(), 2);
  QCOMPARE(NoticeLines(Form1->Memo1)[0],
           QStringLiteral(u"每日記錄寫到 ") + QDir::toNativeSeparators(blocked + "/" + today));
  QVERIFY2(NoticeLines(Form1->Memo1)[1].startsWith(QStringLiteral(u"無法寫入每日記錄 ")),
           qPrintable(NoticeLines(Form1->Memo1)[1]));
  QVERIFY(boxes_.shown.isEmpty());
  // Somewhere writable, it goes on.
  Form1->SetDailyLogFolder(dir.filePath(QStringLiteral("ok")));
  TellLine("fine");
  Form1->FlushLog();
  // The folder "ok" was not made by the test, so opening this file also shows that the log creates
  // its folder.
  QFile file(dir.filePath(QStringLiteral("ok/") + today));
  QVERIFY(file.open(QIODevice::ReadOnly));
  QVERIFY(file.readAll().endsWith("] fine\n"));
  // An entry still waiting when the log is cleared is written all the same.
  TellLine("waiting");
  Form1->ClearLogAction->trigger();
  QVERIFY(Form1->Memo1->document()->isEmpty());
  // The file stays open while the log appends to it, so it is rewound before each further read;
  // otherwise readAll would return only what follows the last position.
  QVERIFY(file.seek(0));
  const QByteArray written = file.readAll();
  QVERIFY2(written.endsWith("] waiting\n"), written.constData());
  // Clearing must write the waiting entry once, neither losing it nor writing it again.
  QCOMPARE(written.count("waiting"), 1);
  // Turned off and on again, it tells the new place, in the file too.
  Form1->DailyLogAction->trigger();
  Form1->DailyLogAction->trigger();
  Form1->FlushLog();
  const QString told = QStringLiteral(u"每日記錄寫到 ") + QDir::toNativeSeparators(file.fileName());
  // The log was cleared above, so the earlier notices are gone and only the new one may appear.
  QCOMPARE(NoticeLines(Form1->Memo1), QStringList{told});
  QVERIFY(file.seek(0));
  QVERIFY(QString::fromUtf8(file.readAll()).endsWith(told + "\n"));
}

void LogTest::findBarMarksAndStepsThroughMatches() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  QApplication::setActiveWindow(Form1);
  // Key focus needs an active window: without one, QApplication::focusWidget() returns null and
  // the focus checks below fail.
  QVERIFY(QTest::qWaitForWindowActive(Form1));
  for (const char* line : {"apple pie", "banana", "Apple juice", "cherry", "apple"}) {
    TellLine(line);
  }
  Form1->FlushLog();
  const QRect log = Form1->Memo1->geometry();
  const QRect panel = Form1->Panel1->geometry();
  const QRect list = Form1->GroupBox1->geometry();
  QVERIFY(Form1->FindBar->isHidden());
  // The key goes to TALK, not to the log, so the shortcut must work while the user is typing a
  // message.
  QTest::keyClick(Form1->TALK, Qt::Key_F, Qt::ControlModifier);
  QVERIFY(Form1->FindBar->isVisible());
  QCOMPARE(QApplication::focusWidget(), Form1->FindText);
  // The bar takes the bottom of the log's place; nothing else moves.
  QCOMPARE(Form1->Memo1->geometry(), log.adjusted(0, 0, 0, -26));
  // QRect::bottom() is top + height - 1. For a log at top 0 with height 100 it is 99, so the bar
  // starts at 74 and fills rows 74 to 99, right below the shortened log's last row, 73.
  QCOMPARE(Form1->FindBar->geometry(), QRect(0, log.bottom() - 25, log.width(), 26));
  QCOMPARE(Form1->Panel1->geometry(), panel);
  QCOMPARE(Form1->GroupBox1->geometry(), list);

  // One entry is one block, so the number is the index of the told line: the matches for "apple"
  // are in 0, 2 and 4.
  const auto current_block = [] { return Form1->Memo1->textCursor().block().blockNumber(); };
  QTest::keyClicks(Form1->FindText, QStringLiteral("apple"));
  QCOMPARE(Form1->Memo1->extraSelections().size(), 3);  // any case
  QCOMPARE(Form1->Memo1->textCursor().selectedText().toLower(), QStringLiteral("apple"));
  QCOMPARE(current_block(), 0);
  QCOMPARE(Form1->FindCount->text(), QStringLiteral("1/3"));
  QTest::keyClick(Form1->FindText, Qt::Key_Return);
  QCOMPARE(current_block(), 2);
  QTest::keyClick(Form1->FindText, Qt::Key_Return);
  QCOMPARE(current_block(), 4);
  QCOMPARE(Form1->FindCount->text(), QStringLiteral("3/3"));
  QTest::keyClick(Form1->FindText, Qt::Key_Return);  // round the end
  QCOMPARE(current_block(), 0);
  QTest::keyClick(Form1->FindText, Qt::Key_Return, Qt::ShiftModifier);  // and back
  QCOMPARE(current_block(), 4);
  // The button steps the same way as Shift+Return, here from block 4 to 2.
  QTest::mouseClick(Form1->FindPrevious, Qt::LeftButton);
  QCOMPARE(current_block(), 2);
  // A longer text keeps to the match while it still matches.
  QTest::keyClicks(Form1->FindText, QStringLiteral(" j"));
  // The field now holds "apple j", which only "Apple juice" in block 2 contains.
  QCOMPARE(current_block(), 2);
  QCOMPARE(Form1->Memo1->extraSelections().size(), 1);
  QTest::keyClicks(Form1->FindText, QStringLiteral("x"));
  QCOMPARE(Form1->Memo1->extraSelections().size(), 0);
  QCOMPARE(Form1->FindCount->text(), QStringLiteral(u"找不到"));
  // New lines are marked as they come.
  Form1->FindText->setText(QStringLiteral("cherry"));
  TellLine("more cherry");
  Form1->FlushLog();
  // Nothing was typed after the new line came, so the second mark must come from the flush itself.
  QCOMPARE(Form1->Memo1->extraSelections().size(), 2);
  QVERIFY(Form1->Memo1->textCursor().hasSelection());  // the current match

  QTest::keyClick(Form1->FindText, Qt::Key_Escape);
  QVERIFY(Form1->FindBar->isHidden());
  QCOMPARE(QApplication::focusWidget(), Form1->TALK);
  // Closing has to undo everything opening did: focus, the log's full height, the marks, and the
  // selection that showed the current match.
  QCOMPARE(Form1->Memo1->geometry(), log);
  QVERIFY(Form1->Memo1->extraSelections().isEmpty());
  QVERIFY(!Form1->Memo1->textCursor().hasSelection());
}

// Supplies main() with a QApplication and runs the private slots in the order declared. The class
// has Q_OBJECT and is defined in this source file, so its moc output is included after it.
QTEST_MAIN(LogTest)
#include "log_test.moc"
