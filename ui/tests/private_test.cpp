// SPDX-License-Identifier: MIT
// Private conversations between two of our windows through a real
// chatroom-server: opening one from the members list by mouse, menu and
// keyboard, sending and receiving, the unread count and the notification,
// a member whose program cannot receive them, and the other's reconnect.

#include "ui/member_row_delegate.h"
#include "ui/private_chat.h"
#include "ui/tests/window_test.h"

namespace {

// The conversation windows' lines without their time prefix "[HH:MM] ".
QStringList ConversationLines(const chat::PrivateChat* chat) {
  QStringList lines = chat->Log->toPlainText().split(QLatin1Char('\n'));
  for (QString& line : lines) line.remove(0, 8);
  return lines;
}

// The index of the row of `name` in the window's members list; -1 if none.
int RowOf(const chat::TForm1& window, const QString& name) {
  for (int i = 0; i < window.ListBox1->count(); ++i) {
    if (window.ListBox1->item(i)->text().startsWith(name + window_test::kFrom)) return i;
  }
  return -1;
}

}  // namespace

class PrivateTest : public WindowTest {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void sendAndReceiveBetweenTwoWindows();
  void openFromTheListByMouseAndMenu();
  void aMemberWhoCannotReceiveIsMarkedAndDisabled();
  void theConversationOutlivesTheOthersReconnect();

 private:
  // chatroom-server on a free port, Form1 in it as sky and a second window
  // in it as sea; both see each other as able to receive.
  bool EnterBoth();

  QProcess server_;
  quint16 port_ = 0;
  std::unique_ptr<chat::ChatSession> other_session_;
  std::unique_ptr<chat::TForm1> other_;  // sea's window
};

void PrivateTest::init() {
  WindowTest::init();
  QString error;
  port_ = StartChatServer(server_, {"--history", "0"}, error);
  QVERIFY2(port_, qPrintable(error));
}

void PrivateTest::cleanup() {
  other_.reset();
  other_session_.reset();
  WindowTest::cleanup();
  server_.terminate();
  server_.waitForFinished(kWait);
}

bool PrivateTest::EnterBoth() {
  if (!ShowWindows()) return false;
  ConnectClient(port_, QStringLiteral("sky"));
  if (!QTest::qWaitFor([] { return Form1->ListBox1->count() == 1; }, kWait)) return false;
  other_session_ = std::make_unique<chat::ChatSession>();
  other_ = std::make_unique<chat::TForm1>(*other_session_);
  other_->SetModalShow([](QDialog&) {});  // its dialog is never needed
  other_->SetTerminate([] {});
  other_->show();
  other_session_->Join("sea", "127.0.0.1", port_);
  // sky's window is the one in front, as a user turning to it.
  Form1->activateWindow();
  if (!QTest::qWaitForWindowActive(Form1)) return false;
  return QTest::qWaitFor(
      [&] {
        return Form1->CanMessage(RowOf(*Form1, "sea")) && other_->CanMessage(RowOf(*other_, "sky"));
      },
      kWait);
}

void PrivateTest::sendAndReceiveBetweenTwoWindows() {
  chat::test::PrivateBus bus;
  QVERIFY2(bus.Error().isEmpty(), qPrintable(bus.Error()));
  chat::test::FakeNotifications fake;
  const QString serving = fake.Serve(bus);
  QVERIFY2(serving.isEmpty(), qPrintable(serving));
  QTemporaryDir days;
  QVERIFY(days.isValid());
  Form1->SetDailyLogFolder(days.path());
  Form1->DailyLogAction->trigger();
  QVERIFY(EnterBoth());
  other_->SetNotifier(std::make_unique<chat::DesktopNotifier>(bus.Connect("sea")));

  // Enter on sea's row opens the conversation, with the focus in its input.
  Form1->ListBox1->setFocus();
  Form1->ListBox1->setCurrentRow(RowOf(*Form1, "sea"));
  QTest::keyClick(Form1->ListBox1, Qt::Key_Return);
  chat::PrivateChat* const mine = Form1->Conversation(QStringLiteral("sea"));
  QVERIFY(mine);
  QVERIFY(mine->isVisible());
  QTRY_VERIFY_WITH_TIMEOUT(mine->Input->hasFocus(), kWait);
  // Its first line says who relays it.
  QVERIFY2(mine->Log->toPlainText().contains(QStringLiteral(u"站長的電腦轉送")),
           qPrintable(mine->Log->toPlainText()));

  mine->Input->setText(QStringLiteral(u"開會嗎？"));
  QTest::keyClick(mine->Input, Qt::Key_Return);
  QVERIFY(mine->Input->text().isEmpty());
  QCOMPARE(ConversationLines(mine).back(), QStringLiteral(u"sky說: 開會嗎？"));

  // sea's window opens the conversation by the sender's name, without
  // taking the focus: it counts as unread and notifies, marked private.
  QTRY_VERIFY_WITH_TIMEOUT(other_->Conversation(QStringLiteral("sky")), kWait);
  chat::PrivateChat* const theirs = other_->Conversation(QStringLiteral("sky"));
  QTRY_COMPARE_WITH_TIMEOUT(ConversationLines(theirs).back(), QStringLiteral(u"sky說: 開會嗎？"),
                            kWait);
  QVERIFY(theirs->isVisible());
  QTRY_COMPARE_WITH_TIMEOUT(fake.calls.size(), std::size_t{1}, kWait);
  QCOMPARE(fake.calls[0].summary, QStringLiteral(u"sky（私訊）"));
  QCOMPARE(fake.calls[0].body, QStringLiteral(u"開會嗎？"));
  // While sea looks elsewhere, a line counts as unread in the title.
  QWidget elsewhere;
  QVERIFY(ActivateElsewhere(elsewhere));
  QTRY_COMPARE_WITH_TIMEOUT(theirs->Unread(), 0, kWait);
  mine->Input->setText(QStringLiteral("10:00"));
  QTest::keyClick(mine->Input, Qt::Key_Return);
  QTRY_COMPARE_WITH_TIMEOUT(theirs->Unread(), 1, kWait);
  QVERIFY(theirs->windowTitle().startsWith(QStringLiteral("(1) ")));
  QCOMPARE(ConversationLines(theirs).back(), QStringLiteral(u"sky說: 10:00"));

  // Turning to it clears the count; the answer goes back the same way.
  theirs->activateWindow();
  QTRY_COMPARE_WITH_TIMEOUT(theirs->Unread(), 0, kWait);
  theirs->Input->setText(QStringLiteral("yes"));
  QTest::mouseClick(theirs->SendButton, Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(ConversationLines(mine).back(), QStringLiteral(u"sea說: yes"), kWait);

  // Neither room log shows any of it.
  Form1->FlushLog();
  other_->FlushLog();
  for (const chat::TForm1* window : {Form1, other_.get()}) {
    const QString log = window->Memo1->toPlainText();
    QVERIFY2(!log.contains(QStringLiteral(u"開會嗎")) && !log.contains(QStringLiteral("yes")),
             qPrintable(log));
  }
  // sky's daily log keeps its own conversation, marked as private.
  QFile day(days.filePath(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + ".txt"));
  QVERIFY(day.open(QIODevice::ReadOnly));
  const QString written = QString::fromUtf8(day.readAll());
  QVERIFY2(written.contains(QStringLiteral(u"［與 sea 的私訊］sky說: 開會嗎？")),
           qPrintable(written));
  QVERIFY2(written.contains(QStringLiteral(u"［與 sea 的私訊］sea說: yes")), qPrintable(written));
}

void PrivateTest::openFromTheListByMouseAndMenu() {
  QVERIFY(EnterBoth());
  const int sea = RowOf(*Form1, "sea");
  // The own row opens nothing: there is nobody to talk to there.
  QVERIFY(!Form1->OpenPrivate(RowOf(*Form1, "sky")));

  const QRect rect = Form1->ListBox1->visualItemRect(Form1->ListBox1->item(sea));
  QTest::mouseClick(Form1->ListBox1->viewport(), Qt::LeftButton, {}, rect.center());
  QTest::mouseDClick(Form1->ListBox1->viewport(), Qt::LeftButton, {}, rect.center());
  chat::PrivateChat* const chat = Form1->Conversation(QStringLiteral("sea"));
  QVERIFY(chat);
  QVERIFY(chat->isVisible());
  chat->close();

  // The row's menu, from the keyboard, offers it and opens the same one.
  Form1->ListBox1->setFocus();
  Form1->ListBox1->setCurrentRow(sea);
  QTest::keyClick(Form1->ListBox1, Qt::Key_F10, Qt::ShiftModifier);
  QMenu* menu = nullptr;
  QTRY_VERIFY_WITH_TIMEOUT((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())), kWait);
  QVERIFY(menu->actions().contains(Form1->PrivateAction));
  QVERIFY(Form1->PrivateAction->isEnabled());
  menu->close();
  Form1->PrivateAction->trigger();
  QCOMPARE(Form1->Conversation(QStringLiteral("sea")), chat);
  QVERIFY(chat->isVisible());
}

void PrivateTest::aMemberWhoCannotReceiveIsMarkedAndDisabled() {
  QVERIFY(EnterBoth());
  // A legacy client: the login alone, no hello.
  const std::unique_ptr<RawPeer> old = ConnectPeer(port_);
  QVERIFY(old);
  old->Send("1001\rold\r\x1b");
  QTRY_VERIFY_WITH_TIMEOUT(RowOf(*Form1, "old") >= 0, kWait);
  const int row = RowOf(*Form1, "old");
  QTRY_VERIFY_WITH_TIMEOUT(Form1->ListBox1->item(row)->data(chat::kNoPrivateRole).toBool(), kWait);
  QVERIFY(!Form1->ListBox1->item(RowOf(*Form1, "sea"))->data(chat::kNoPrivateRole).toBool());

  const QRect rect = Form1->ListBox1->visualItemRect(Form1->ListBox1->item(row));
  Form1->MakeMemberMenu(rect.center())->deleteLater();
  QVERIFY(!Form1->PrivateAction->isEnabled());
  QTest::mouseClick(Form1->ListBox1->viewport(), Qt::LeftButton, {}, rect.center());
  QTest::mouseDClick(Form1->ListBox1->viewport(), Qt::LeftButton, {}, rect.center());
  QVERIFY(!Form1->Conversation(QStringLiteral("old")));
  QVERIFY(!Form1->OpenPrivate(row));
  // And sea's row still can.
  Form1
      ->MakeMemberMenu(
          Form1->ListBox1->visualItemRect(Form1->ListBox1->item(RowOf(*Form1, "sea"))).center())
      ->deleteLater();
  QVERIFY(Form1->PrivateAction->isEnabled());
}

void PrivateTest::theConversationOutlivesTheOthersReconnect() {
  QVERIFY(EnterBoth());
  chat::PrivateChat* const chat = Form1->OpenPrivate(RowOf(*Form1, "sea"));
  QVERIFY(chat);
  const std::uint64_t first_id = chat->Id();

  other_session_->ClientSide().Disconnect();
  QTRY_VERIFY_WITH_TIMEOUT(ConversationLines(chat).contains(QStringLiteral(u"＊ sea 已離開聊天室")),
                           kWait);
  QVERIFY(!chat->Present());
  // While sea is away, what is typed stays.
  chat->Input->setText(QStringLiteral("later"));
  QTest::keyClick(chat->Input, Qt::Key_Return);
  QCOMPARE(chat->Input->text(), QStringLiteral("later"));

  other_session_->ClientSide().ReconnectNow();
  QTRY_VERIFY_WITH_TIMEOUT(ConversationLines(chat).contains(QStringLiteral(u"＊ sea 回到聊天室了")),
                           kWait);
  QVERIFY(chat->Present());
  QVERIFY(chat->Id() != first_id);
  QTest::keyClick(chat->Input, Qt::Key_Return);
  QVERIFY(chat->Input->text().isEmpty());
  QTRY_VERIFY_WITH_TIMEOUT(other_->Conversation(QStringLiteral("sky")), kWait);
  QTRY_COMPARE_WITH_TIMEOUT(ConversationLines(other_->Conversation(QStringLiteral("sky"))).back(),
                            QStringLiteral(u"sky說: later"), kWait);
}

QTEST_MAIN(PrivateTest)
#include "private_test.moc"
