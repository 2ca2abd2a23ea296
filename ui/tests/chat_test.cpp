// SPDX-License-Identifier: MIT
// Chatting through the window: the bytes on the wire, what a peer's messages show, the connection's
// state and reconnects, the members list, the leave on every way out, and what the window does
// while it is away.

#include <QRandomGenerator>

#include "protocol/messages.h"
#include "ui/log_style.h"
#include "ui/tests/window_test.h"

class ChatTest : public WindowTest {
  Q_OBJECT

 private slots:
  void clientModeAgainstServer();
  void clientWireBytes();
  void serverMessagesShown();
  void leaveOnClose_data();
  void leaveOnClose();
  void hostChats();
  void hostsCloseAsksWhileMembersAreIn_data();
  void hostsCloseAsksWhileMembersAreIn();
  void errorFloodShowsOneBox();
  void textEdge();
  void errorBoxCaptionAndText();
  void connectionStateInTitleAndLog();
  void stopAndReconnectNow();
  void connectionMenuDisconnectsAndCopiesTheAddress();
  void anOutageIsOneLineAndItsEndAnother();
  void anOutageIsNotARollCall_data();
  void hostEndingTheRoomTellsOurMembersOnly();
  void aClosedRoomIsWaitedForWithoutFailureWords();
  void aStoppedServerIsAClosedRoom();
  void anOutageIsNotARollCall();
  void sayWhileDisconnectedKeepsTalk();
  void charactersBig5LacksTravelAsReferences();
  void lineTooLongOnceEncodedStaysInTalk();
  void hostStyleComesFromTheHost_data();
  void hostStyleComesFromTheHost();
  void memberCountInCaption();
  void hostNameIsLookedUp();
  void unknownHostIsNamed();
  void membersMenuCopiesAddressAndHostIsBold();
  void membersListKeepsTheRowsThatStay();
  void ownRowFollowsTheChanges_data();
  void ownRowFollowsTheChanges();
  void membersListShowsEveryListOfAChurn();
  void awayALineAlertsAndALossIsToldOnce();
};

namespace {

// What the desktop's session manager does at a log-off: asks the application
// to save its data. The request's argument is for handlers that answer the
// manager; the window does not, so a placeholder stands in for it.
void RequestCommitData() {
  const int index = QGuiApplication::staticMetaObject.indexOfSignal(
      QMetaObject::normalizedSignature("commitDataRequest(QSessionManager&)"));
  QVERIFY(index >= 0);
  alignas(std::max_align_t) char placeholder[64] = {};
  void* arguments[] = {nullptr, placeholder};
  QMetaObject::activate(qApp, &QGuiApplication::staticMetaObject,
                        index - QGuiApplication::staticMetaObject.methodOffset(), arguments);
}

}  // namespace

void ChatTest::clientModeAgainstServer() {
  // A history of its own: the room has nothing to replay at the first join.
  QTemporaryDir state;
  QVERIFY(state.isValid());
  QProcess server;
  QString error;
  const quint16 port =
      StartChatServer(server, {"--history-file", state.filePath("history.sqlite3")}, error);
  QVERIFY2(port, qPrintable(error));

  QVERIFY(ShowWindows());
  ConnectClient(port, QStringLiteral(u"測試"));
  QTRY_VERIFY_WITH_TIMEOUT(!Form2->isVisible(), kWait);
  QTRY_COMPARE_WITH_TIMEOUT(Rows(Form1->ListBox1),
                            QStringList{QStringLiteral(u"測試") + kFrom + "127.0.0.1"}, kWait);
  QCOMPARE(Form1->focusWidget(), Form1->Memo1);

  Form1->TALK->setText(QStringLiteral(u"你好"));
  QTest::keyClick(Form1->TALK, Qt::Key_Return);
  QCOMPARE(Form1->TALK->text(), QString());
  QTRY_COMPARE_WITH_TIMEOUT(ChatLines(Form1->Memo1), QStringList{QStringLiteral(u"測試說: 你好")},
                            kWait);

  // The leave takes the member off the server's list: a second member sees it.
  const std::unique_ptr<RawPeer> other = ConnectPeer(port);
  QVERIFY(other);
  other->Send("1001\rother\r\x1b");
  QTRY_VERIFY_WITH_TIMEOUT(other->received.contains(Big5("測試  來自:127.0.0.1")), kWait);
  other->received.clear();
  Form1->close();
  QTRY_VERIFY_WITH_TIMEOUT(other->received.endsWith("\x1b"), kWait);
  QCOMPARE(other->received, "6001\r\"other  " + Big5("來自") + ":127.0.0.1\"\r\x1b");
  QCOMPARE(terminations_, 1);
  QVERIFY(boxes_.shown.isEmpty());
  server.terminate();
  QVERIFY(server.waitForFinished(kWait));
}

void ChatTest::clientWireBytes() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  ConnectClient(server.serverPort(), QStringLiteral(u"測試"));
  const std::unique_ptr<RawPeer> peer = AcceptFrom(server);
  QVERIFY(peer);
  const QByteArray nick = "\xB4\xFA\xB8\xD5";  // 測試 in Big5
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, kHello + "1001\r" + nick + "\r\x1b", kWait);
  QVERIFY(!Form2->isVisible());
  peer->received.clear();

  // Typing sends nothing; Enter sends the line; SAY sends an empty line too.
  QTest::keyClicks(Form1->TALK, QStringLiteral("hi"));
  QTest::qWait(50);
  QCOMPARE(peer->received, QByteArray());
  QTest::keyClick(Form1->TALK, Qt::Key_Return);
  QCOMPARE(Form1->TALK->text(), QString());
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, "1002\r" + nick + "\rhi\r\x1b", kWait);
  peer->received.clear();
  QTest::mouseClick(Form1->Button1, Qt::LeftButton);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, "1002\r" + nick + "\r\r\x1b", kWait);
  // The nickname is the session's, as the dialog started it: the closed
  // dialog's field no longer counts.
  peer->received.clear();
  Form2->NAME->setText(QStringLiteral("sky"));
  Form1->TALK->setText(QStringLiteral(u"你好"));
  QTest::keyClick(Form1->TALK, Qt::Key_Enter);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, "1002\r" + nick + "\r" + Big5("你好") + "\r\x1b",
                            kWait);
  QVERIFY(boxes_.shown.isEmpty());
}

void ChatTest::serverMessagesShown() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  ConnectClient(server.serverPort(), QStringLiteral("sky"));
  const std::unique_ptr<RawPeer> peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_VERIFY_WITH_TIMEOUT(!Form2->isVisible(), kWait);

  peer->Send("6001\r\"sky  " + Big5("來自") + ":127.0.0.2\"\n\"" + Big5("小明  來自") +
             ":127.0.0.3\"\r\x1b"
             "6002\r" +
             Big5("小明說: 早安") + "\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(
      Rows(Form1->ListBox1),
      (QStringList{"sky" + kFrom + "127.0.0.2", QStringLiteral(u"小明") + kFrom + "127.0.0.3"}),
      kWait);
  QTRY_COMPARE_WITH_TIMEOUT(ChatLines(Form1->Memo1), QStringList{QStringLiteral(u"小明說: 早安")},
                            kWait);
  // A chat line cut across two writes arrives as one line.
  peer->Send("6002\rsky" + Big5("說").left(1));
  QTest::qWait(50);
  peer->Send(Big5("說").mid(1) + ": hi\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(LastLine(Form1->Memo1), QStringLiteral(u"sky說: hi"), kWait);
  // The empty online list empties the members list.
  peer->Send("6001\r\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 0, kWait);
  // A bad code shows the conversion error, and the next message still works.
  peer->Send("zz\rwhat\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(boxes_.Texts(), QStringList{"'zz' is not a valid integer value."},
                            kWait);
  QCOMPARE(boxes_.shown.front().kind, QStringLiteral("error"));
  peer->Send("6002\rlast\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(LastLine(Form1->Memo1), QStringLiteral("last"), kWait);
}

void ChatTest::leaveOnClose_data() {
  QTest::addColumn<QString>("how");
  QTest::addColumn<int>("terminations");
  QTest::newRow("close_box") << "close_box" << 1;
  QTest::newRow("leave_button") << "leave_button" << 1;
  // The desktop's log-off asks the close query; the session manager ends
  // the program.
  QTest::newRow("log_off") << "log_off" << 0;
}

void ChatTest::leaveOnClose() {
  QFETCH(QString, how);
  QFETCH(int, terminations);
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  ConnectClient(server.serverPort(), QStringLiteral("sky"));
  const std::unique_ptr<RawPeer> peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, kHello + "1001\rsky\r\x1b", kWait);
  peer->received.clear();
  for (int i = 0; i < 2; ++i) {  // a second close sends no second leave
    if (how == QLatin1String("close_box")) {
      QCloseEvent close;
      QApplication::sendEvent(Form1, &close);
      QVERIFY(close.isAccepted());
    } else if (how == QLatin1String("log_off")) {
      RequestCommitData();
    } else {
      Form1->Button3->click();
    }
  }
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, QByteArray("1003\r\x1b"), kWait);
  QTest::qWait(100);
  QCOMPARE(peer->received, QByteArray("1003\r\x1b"));
  QCOMPARE(terminations_, terminations);
  QVERIFY(boxes_.shown.isEmpty());  // a client is not asked
}

void ChatTest::hostChats() {
  QVERIFY(ShowWindows());
  const quint16 port = StartHost(QStringLiteral(u"站長測試"));
  QVERIFY(port);
  QVERIFY(!Form2->isVisible());
  const QString host_row = QStringLiteral(u"站長測試") + kFrom + "127.0.0.1";
  QTRY_COMPARE_WITH_TIMEOUT(Rows(Form1->ListBox1), QStringList{host_row}, kWait);

  const std::unique_ptr<RawPeer> peer = ConnectPeer(port);
  QVERIFY(peer);
  peer->Send("1001\rpeer\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(Rows(Form1->ListBox1),
                            (QStringList{host_row, "peer" + kFrom + "127.0.0.1"}), kWait);
  peer->Send("1002\rpeer\rhello\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(LastLine(Form1->Memo1), QStringLiteral(u"peer說: hello"), kWait);

  peer->received.clear();
  Form1->TALK->setText(QStringLiteral("hi"));
  QTest::keyClick(Form1->TALK, Qt::Key_Return);
  QTRY_COMPARE_WITH_TIMEOUT(LastLine(Form1->Memo1), QStringLiteral(u"[站長]:說: hi"), kWait);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, "6002\r" + Big5("[站長]:說: hi") + "\r\x1b", kWait);
  QVERIFY(boxes_.shown.isEmpty());

  // The host's close sends its leave to its own server: the peer sees it go.
  peer->received.clear();
  Form1->close();
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, "6001\r\"peer  " + Big5("來自") + ":127.0.0.1\"\r\x1b",
                            kWait);
}

void ChatTest::hostsCloseAsksWhileMembersAreIn_data() {
  QTest::addColumn<bool>("leave_button");
  QTest::addColumn<bool>("member");
  QTest::addColumn<QString>("nickname");
  const QString host = QStringLiteral("host");
  QTest::newRow("close_box_alone") << false << false << host;
  QTest::newRow("leave_button_alone") << true << false << host;
  QTest::newRow("close_box_with_member") << false << true << host;
  QTest::newRow("leave_button_with_member") << true << true << host;
  // The server drops the trailing blank: the host's own row is listed as
  // "host", and is still its own.
  QTest::newRow("trailing_blank_alone") << false << false << QStringLiteral("host ");
  QTest::newRow("trailing_blank_with_member") << false << true << QStringLiteral("host ");
}

// A host with members in the room is asked before the close ends it; Cancel
// keeps the room. A host alone closes at once. The host's own row is marked
// as its own.
void ChatTest::hostsCloseAsksWhileMembersAreIn() {
  QFETCH(bool, leave_button);
  QFETCH(bool, member);
  QFETCH(QString, nickname);
  QVERIFY(ShowWindows());
  const quint16 port = StartHost(nickname);
  QVERIFY(port);
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 1, kWait);
  QCOMPARE(Form1->ListBox1->item(0)->toolTip(), QStringLiteral(u"站長（你自己）"));
  std::unique_ptr<RawPeer> peer;
  if (member) {
    peer = ConnectPeer(port);
    QVERIFY(peer);
    peer->Send("1001\rpeer\r\x1b");
    QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 2, kWait);
  }
  const auto close = [&] {
    if (leave_button) {
      Form1->Button3->click();
      return;
    }
    QCloseEvent event;
    QApplication::sendEvent(Form1, &event);
  };
  boxes_.confirm = false;
  close();
  if (!member) {
    QVERIFY(boxes_.shown.isEmpty());
    QCOMPARE(terminations_, 1);
    return;
  }
  QCOMPARE(boxes_.shown.size(), 1);
  QCOMPARE(boxes_.shown[0].kind, QStringLiteral("question"));
  QCOMPARE(boxes_.shown[0].text, QStringLiteral(u"關閉聊天室？1 位成員將中斷連線。\n[關閉聊天室]"));
  QCOMPARE(terminations_, 0);
  QVERIFY(session_->Hosting());
  QVERIFY(session_->ClientSide().Connected());  // the host's leave did not go out

  // A close while the question shows is not asked again.
  boxes_.confirm = true;
  boxes_.while_open = [&] {
    boxes_.while_open = nullptr;
    close();
  };
  close();
  QCOMPARE(boxes_.shown.size(), 2);
  QCOMPARE(terminations_, 1);
}

void ChatTest::errorFloodShowsOneBox() {
  QVERIFY(ShowWindows());
  const quint16 port = StartHost(QStringLiteral("host"));
  QVERIFY(port);
  const std::unique_ptr<RawPeer> peer = ConnectPeer(port);
  QVERIFY(peer);
  constexpr int kBad = 20;
  int sent = 0;
  QTimer flood;
  connect(&flood, &QTimer::timeout, this, [&] {
    peer->Send("bad" + QByteArray::number(sent) + "\r\x1b");
    if (++sent == kBad) flood.stop();
  });
  // The first box stays open while the rest of the flood arrives, as a real
  // box does while its user reads it.
  boxes_.while_open = [&] {
    QElapsedTimer open;
    open.start();
    while ((sent < kBad || open.elapsed() < 200) && open.elapsed() < kWait) {
      QTest::qWait(10);
    }
  };
  flood.start(5);
  QTRY_COMPARE_WITH_TIMEOUT(sent, kBad, kWait);
  QTRY_VERIFY_WITH_TIMEOUT(!boxes_.shown.isEmpty(), kWait);
  QTest::qWait(300);
  QCOMPARE(boxes_.Texts(), QStringList{"'bad0' is not a valid integer value."});

  // Once it is closed, the next failure gets a box again.
  boxes_.while_open = nullptr;
  peer->Send("again\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(boxes_.shown.size(), 2, kWait);
  QCOMPARE(boxes_.shown.back().text, QStringLiteral("'again' is not a valid integer value."));
}

void ChatTest::textEdge() {
  QVERIFY(ShowWindows());
  // What is shown is decoded from Big5 ...
  TellLine("\xB4\xFA\xB8\xD5");
  Form1->FlushLog();
  QCOMPARE(ChatLines(Form1->Memo1), QStringList{QStringLiteral(u"測試")});
  TellMembers({"\xA4\x70\xA9\xFA", "plain"}, kNoRow);
  QCOMPARE(Rows(Form1->ListBox1), (QStringList{QStringLiteral(u"小明"), "plain"}));
  // ... and what is typed is encoded to it.
  Form1->TALK->setText(QStringLiteral(u"測試"));
  QCOMPARE(Form1->TalkText(), std::string("\xB4\xFA\xB8\xD5"));
  // The input line takes a pasted line of any length whole.
  Form1->TALK->clear();
  Form1->TALK->insert(QString(100000, QLatin1Char('x')));
  QCOMPARE(Form1->TalkText(), std::string(100000, 'x'));
  // The nickname the dialog starts the session with.
  Form2->NAME->setText(QStringLiteral(u"小明"));
  Form2->IPADDR->setText(QStringLiteral("127.0.0.1"));
  Form2->PORT->setText(QString::number(FreePort()));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  QCOMPARE(session_->Nickname(), std::string("\xA4\x70\xA9\xFA"));
  Form1->MessageBox("\xB4\xFA\xB8\xD5");
  QCOMPARE(boxes_.Texts(), QStringList{QStringLiteral(u"測試")});
}

void ChatTest::errorBoxCaptionAndText() {
  QVERIFY(ShowWindows());
  Form1->ErrorBox("boom");
  Form1->ErrorBox("ends with a period.");
  Form1->ErrorBox("");
  QCOMPARE(boxes_.Texts(), (QStringList{"boom.", "ends with a period.", ""}));
  for (const Box& box : boxes_.shown) {
    QCOMPARE(box.kind, QStringLiteral("error"));
    QCOMPARE(box.caption, QStringLiteral(u"聊天室"));  // the program's name, not its file's
  }
}

namespace {

// The waits before new attempts are drawn at random in the program; here
// every draw is 1/9, which makes the first wait 1 s and each later one the
// backoff's less a fifth: told in whole seconds, 1, 1, 2, 4 ... s.
void SteadyRetries(chat::ClientSession& client) {
  client.SetRetryRandom([] { return 1.0 / 9.0; });
}

}  // namespace

void ChatTest::connectionStateInTitleAndLog() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  SteadyRetries(session_->ClientSide());
  QVERIFY(ShowWindows());
  const QString target = "127.0.0.1:" + QString::number(server.serverPort());
  const QString title =
      QStringLiteral(u"sky @ ") + target + QStringLiteral(u" — 聊天室 Client端 — ");
  std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  QCOMPARE(Form1->windowTitle(), title + QStringLiteral(u"已連線"));
  QTRY_COMPARE(NoticeLines(Form1->Memo1), (QStringList{QStringLiteral(u"連線中… ") + target,
                                                       QStringLiteral(u"已連線到 ") + target}));
  peer->Send("6001\r\"sky\"\n\"sea\"\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 2, kWait);
  Form1->TALK->setText(QStringLiteral("typed"));

  // The host's orderly close: the list empties, the text stays, a new
  // attempt logs in again by itself.
  peer.reset();
  QTRY_COMPARE_WITH_TIMEOUT(Form1->windowTitle(), title + QStringLiteral(u"已中斷"), kWait);
  QCOMPARE(Form1->ListBox1->count(), 0);
  QCOMPARE(Form1->GroupBox1->title(), QStringLiteral(u"站上列表"));
  QCOMPARE(Form1->TALK->text(), QStringLiteral("typed"));
  QTRY_COMPARE(NoticeLines(Form1->Memo1).back(),
               QStringLiteral(u"連線中斷：主機已關閉連線；1 秒後重新連線"));
  QVERIFY(Form1->ReconnectNow->isEnabled() && Form1->StopReconnecting->isEnabled());
  peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, kHello + "1001\rsky\r\x1b", kWait);
  QTRY_COMPARE(Form1->windowTitle(), title + QStringLiteral(u"已連線"));
  QTRY_VERIFY(
      NoticeLines(Form1->Memo1)
          .back()
          .startsWith(QStringLiteral(u"已重新連線到 ") + target + QStringLiteral(u"，中斷 ")));
  QVERIFY(!Form1->ReconnectNow->isEnabled() && !Form1->StopReconnecting->isEnabled());

  // A reset names its reason; the delay starts from 1 s again.
  peer->Socket()->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  peer->Socket()->abort();
  QTRY_COMPARE_WITH_TIMEOUT(Form1->windowTitle(), title + QStringLiteral(u"已中斷"), kWait);
  QTRY_VERIFY(NoticeLines(Form1->Memo1).back().endsWith(QStringLiteral(u"；1 秒後重新連線")));
  QVERIFY(boxes_.shown.isEmpty());
}

void ChatTest::stopAndReconnectNow() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  peer.reset();
  QTRY_VERIFY_WITH_TIMEOUT(Form1->StopReconnecting->isEnabled(), kWait);
  // The log takes its entries once the pass is over, which a wait may or may
  // not have reached: flushed, it holds exactly what was said so far.
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1).size(), 3);
  Form1->StopReconnecting->trigger();
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1).size(), 4);
  QCOMPARE(NoticeLines(Form1->Memo1).back(), QStringLiteral(u"已停止自動重新連線"));
  QVERIFY(!Form1->StopReconnecting->isEnabled());
  QVERIFY(Form1->ReconnectNow->isEnabled());
  // Past the first delay, nothing has tried again.
  QTest::qWait(1500);
  QVERIFY(!server.hasPendingConnections());
  QVERIFY(Form1->windowTitle().endsWith(QStringLiteral(u"已中斷")));
  Form1->ReconnectNow->trigger();
  peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, kHello + "1001\rsky\r\x1b", kWait);
  QTRY_VERIFY(Form1->windowTitle().endsWith(QStringLiteral(u"已連線")));
}

// An outage of several failed tries is told in one line, updated as the
// tries fail, and its end in one more; the log keeps no line per try.
// While connected, the connection menu ends the connection in order (no new
// attempt follows until asked) and copies the host's address; a host's own
// connection is not ended there.
void ChatTest::connectionMenuDisconnectsAndCopiesTheAddress() {
  const auto menu_items = [] {
    QStringList items;
    for (const QAction* action : Form1->ConnectionMenu->menu()->actions()) {
      if (!action->isSeparator() && action->isEnabled()) items << action->text();
    }
    return items;
  };
  QCOMPARE(menu_items(), QStringList());  // nothing to do before a connection
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  QCOMPARE(menu_items(),
           (QStringList{QStringLiteral(u"中斷連線"), QStringLiteral(u"複製主機位址")}));
  QGuiApplication::clipboard()->clear();
  Form1->CopyHostAddressAction->trigger();
  QCOMPARE(QGuiApplication::clipboard()->text(),
           QStringLiteral("127.0.0.1:%1").arg(server.serverPort()));

  peer->received.clear();
  Form1->DisconnectAction->trigger();
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, QByteArray("1003\r\x1b"), kWait);
  QVERIFY(Form1->windowTitle().endsWith(QStringLiteral(u"已中斷")));
  QVERIFY(!session_->ClientSide().Reconnecting());
  QCOMPARE(menu_items(),
           (QStringList{QStringLiteral(u"複製主機位址"), QStringLiteral(u"立即重新連線")}));
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1).back(),
           QStringLiteral(u"已中斷與 127.0.0.1:%1 的連線").arg(server.serverPort()));
  Form1->ReconnectNow->trigger();
  peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, kHello + "1001\rsky\r\x1b", kWait);
  // The user ended it: reconnecting tells of no loss.
  Form1->FlushLog();
  const QStringList notices = NoticeLines(Form1->Memo1);
  QVERIFY(notices.contains(QStringLiteral(u"重新連線中… 127.0.0.1:%1").arg(server.serverPort())));
  for (const QString& line : notices) {
    QVERIFY2(!line.startsWith(QStringLiteral(u"連線中斷")), qPrintable(line));
  }

  MakeWindows(chat::ChatOptions{});
  QVERIFY(ShowWindows());
  QVERIFY(StartHost(QStringLiteral("host")));
  QTRY_VERIFY_WITH_TIMEOUT(session_->ClientSide().Connected(), kWait);
  QCOMPARE(menu_items(), QStringList{QStringLiteral(u"複製主機位址")});
}

void ChatTest::anOutageIsOneLineAndItsEndAnother() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  const quint16 port = server.serverPort();
  QVERIFY(ShowWindows());
  std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  Form1->FlushLog();
  const QStringList before = NoticeLines(Form1->Memo1);
  QCOMPARE(before.size(), 2);

  // The host goes; every try is refused. The tries are started at once here,
  // and the window's own schedule may add some between them.
  server.close();
  peer.reset();
  for (int i = 0; i < 4; ++i) {
    QTRY_VERIFY_WITH_TIMEOUT(Form1->ReconnectNow->isEnabled(), kWait);
    Form1->ReconnectNow->trigger();
  }
  QTRY_VERIFY_WITH_TIMEOUT(Form1->ReconnectNow->isEnabled(), kWait);
  Form1->FlushLog();
  const QStringList during = NoticeLines(Form1->Memo1);
  QCOMPARE(during.size(), 3);
  static const QRegularExpression failed(QStringLiteral(
      u"^連線中斷：主機已關閉連線；重新連線失敗 (\\d+) 次（連線被拒），\\d+ 秒後再試$"));
  const QRegularExpressionMatch match = failed.match(during.back());
  QVERIFY2(match.hasMatch(), qPrintable(during.back()));
  QVERIFY(match.captured(1).toInt() >= 4);

  QVERIFY(server.listen(QHostAddress::LocalHost, port));
  Form1->ReconnectNow->trigger();
  peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, kHello + "1001\rsky\r\x1b", kWait);
  Form1->FlushLog();
  const QStringList after = NoticeLines(Form1->Memo1);
  QCOMPARE(after.size(), 4);
  QCOMPARE(after.mid(0, 2), before);
  QVERIFY2(after[2].startsWith(QStringLiteral(u"連線中斷：主機已關閉連線；")),
           qPrintable(after[2]));
  static const QRegularExpression ended(
      QStringLiteral(u"^已重新連線到 127\\.0\\.0\\.1:%1，中斷 \\d+ 秒$").arg(port));
  QVERIFY2(ended.match(after.back()).hasMatch(), qPrintable(after.back()));
}

void ChatTest::anOutageIsNotARollCall_data() {
  QTest::addColumn<bool>("user_disconnects");  // 中斷連線, else the host's end closes it
  QTest::addColumn<QStringList>("after");      // who is listed once back
  QTest::addColumn<QStringList>("told");       // the join and leave lines then
  const QStringList same{"sky", "mei", "hua"};
  QTest::newRow("cut_same_room") << false << same << QStringList();
  QTest::newRow("disconnect_same_room") << true << same << QStringList();
  QTest::newRow("cut_some_came_and_went")
      << false << QStringList{"sky", "mei", "ana", "bo"}
      << QStringList{QStringLiteral(u"中斷期間：ana、bo 進入聊天室；hua 離開聊天室")};
  // The user's own old entry still listed beside the new one is no arrival.
  QTest::newRow("own_ghost_row") << false << QStringList{"sky", "mei", "hua", "sky"}
                                 << QStringList();
}

void ChatTest::anOutageIsNotARollCall() {
  QFETCH(bool, user_disconnects);
  QFETCH(QStringList, after);
  QFETCH(QStringList, told);
  const auto list = [](const QStringList& names) {
    QByteArray rows;
    for (const QString& name : names) {
      if (!rows.isEmpty()) rows += '\n';
      rows += "\"" + name.toLatin1() + "  " + Big5("來自") + ":127.0.0.1\"";
    }
    return "6001\r" + rows + "\r\x1b";
  };
  const auto member_lines = [] {
    Form1->FlushLog();
    QStringList lines;
    for (const QString& line : NoticeLines(Form1->Memo1)) {
      if (line.contains(QStringLiteral(u"聊天室")) && !line.startsWith(QStringLiteral(u"連線")) &&
          !line.startsWith(QStringLiteral(u"已"))) {
        lines << line;
      }
    }
    return lines;
  };
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  peer->Send(list({"sky", "mei", "hua"}));
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 3, kWait);

  if (user_disconnects) {
    Form1->DisconnectAction->trigger();
  } else {
    peer.reset();  // the host's end closes the connection
  }
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 0, kWait);
  QTRY_VERIFY_WITH_TIMEOUT(Form1->ReconnectNow->isEnabled(), kWait);
  QCOMPARE(member_lines(), QStringList());  // nobody, the user included, left

  Form1->ReconnectNow->trigger();
  peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_VERIFY_WITH_TIMEOUT(peer->received.contains("1001\r"), kWait);
  peer->Send(list(after));
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), after.size(), kWait);
  QCOMPARE(member_lines(), told);
  // From then on the room's changes are told as ever.
  peer->Send(list(after + QStringList{"zed"}));
  QTRY_COMPARE_WITH_TIMEOUT(member_lines(), told + QStringList{QStringLiteral(u"zed 進入聊天室")},
                            kWait);
}

void ChatTest::hostEndingTheRoomTellsOurMembersOnly() {
  QVERIFY(ShowWindows());
  const quint16 port = StartHost(QStringLiteral("host"));
  QVERIFY(port);
  const std::unique_ptr<RawPeer> legacy = ConnectPeer(port);
  const std::unique_ptr<RawPeer> ours = ConnectPeer(port);
  QVERIFY(legacy && ours);
  legacy->Send("1001\rold\r\x1b");
  ours->Send(kHello + "1001\rnew\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 3, kWait);
  QTRY_VERIFY_WITH_TIMEOUT(ours->received.contains("6103\r"), kWait);  // its replay's end
  QTest::qWait(300);  // the paced lists of the logins are out
  legacy->received.clear();
  ours->received.clear();

  Form1->close();  // the question is answered: close the room
  QCOMPARE(terminations_, 1);
  QTRY_VERIFY_WITH_TIMEOUT(ours->received.startsWith("6106\r\x1b"), kWait);
  // The program's end closes the connections.
  delete Form2;
  Form2 = nullptr;
  delete Form1;
  Form1 = nullptr;
  session_.reset();
  QTRY_VERIFY_WITH_TIMEOUT(legacy->Socket()->state() == QAbstractSocket::UnconnectedState, kWait);
  QTRY_VERIFY_WITH_TIMEOUT(ours->Socket()->state() == QAbstractSocket::UnconnectedState, kWait);
  // What follows is the host's own leave, as ever.
  QVERIFY2(!legacy->received.contains("6106"), legacy->received.constData());
  QCOMPARE(ours->received.count("6106"), 1);
}

void ChatTest::aClosedRoomIsWaitedForWithoutFailureWords() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  const quint16 port = server.serverPort();
  QVERIFY(ShowWindows());
  std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  peer->Send("6001\r\"sky  " + Big5("來自") + ":127.0.0.1\"\n\"mei  " + Big5("來自") +
             ":127.0.0.1\"\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 2, kWait);
  Form1->FlushLog();
  const QStringList before = NoticeLines(Form1->Memo1);
  server.close();  // the host is gone for now: every try is refused

  peer->Send("6106\r\x1b");
  peer.reset();
  QTRY_VERIFY_WITH_TIMEOUT(Form1->ReconnectNow->isEnabled(), kWait);
  QVERIFY(session_->ClientSide().RoomClosed());
  QVERIFY(session_->ClientSide().RetryDelay() >= chat::kClosedRoomFirstRetryMin);
  QVERIFY2(Form1->windowTitle().endsWith(QStringLiteral(u"站長已關閉聊天室")),
           qPrintable(Form1->windowTitle()));
  const QString closed = QStringLiteral(u"站長已關閉聊天室；聊天室重新開啟時會自動連線");
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1), before + QStringList{closed});

  // Tries that fail change nothing that is shown.
  for (int i = 0; i < 2; ++i) {
    Form1->ReconnectNow->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(Form1->ReconnectNow->isEnabled(), kWait);
  }
  QVERIFY(session_->ClientSide().RetryDelay() >= chat::kClosedRoomFirstRetryMin);
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1), before + QStringList{closed});
  QVERIFY(Form1->windowTitle().endsWith(QStringLiteral(u"站長已關閉聊天室")));

  QVERIFY(server.listen(QHostAddress::LocalHost, port));
  Form1->ReconnectNow->trigger();
  peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_VERIFY_WITH_TIMEOUT(peer->received.contains("1001\r"), kWait);
  QTRY_VERIFY_WITH_TIMEOUT(Form1->windowTitle().endsWith(QStringLiteral(u"已連線")), kWait);
  Form1->FlushLog();
  const QString reopened = QStringLiteral(u"聊天室已重新開啟，已連線到 127.0.0.1:%1").arg(port);
  QCOMPARE(NoticeLines(Form1->Memo1), before + QStringList({closed, reopened}));
  // A close without the word is a lost host again.
  peer.reset();
  QTRY_VERIFY_WITH_TIMEOUT(Form1->ReconnectNow->isEnabled(), kWait);
  QVERIFY(!session_->ClientSide().RoomClosed());
  QVERIFY(session_->ClientSide().RetryDelay() <= chat::kFirstRetryMax);
  Form1->FlushLog();
  QVERIFY(NoticeLines(Form1->Memo1).back().startsWith(QStringLiteral(u"連線中斷：主機已關閉連線")));
}

void ChatTest::aStoppedServerIsAClosedRoom() {
  QProcess server;
  QString error;
  const quint16 port = StartChatServer(server, {"--history", "0"}, error);
  QVERIFY2(port, qPrintable(error));
  QVERIFY(ShowWindows());
  ConnectClient(port, QStringLiteral("sky"));
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 1, kWait);
  server.terminate();
  QVERIFY(server.waitForFinished(kWait));
  QTRY_VERIFY_WITH_TIMEOUT(Form1->ReconnectNow->isEnabled(), kWait);
  QVERIFY(session_->ClientSide().RoomClosed());
  Form1->FlushLog();
  const QStringList notices = NoticeLines(Form1->Memo1);
  QCOMPARE(notices.back(), QStringLiteral(u"站長已關閉聊天室；聊天室重新開啟時會自動連線"));
  for (const QString& line : notices)
    QVERIFY2(!line.startsWith(QStringLiteral(u"連線中斷")), qPrintable(line));
}

void ChatTest::sayWhileDisconnectedKeepsTalk() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  Form1->TALK->setText(QStringLiteral(u"留著"));
  QTest::keyClick(Form1->TALK, Qt::Key_Return);
  QTest::mouseClick(Form1->Button1, Qt::LeftButton);
  QCOMPARE(Form1->TALK->text(), QStringLiteral(u"留著"));
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1),
           QStringList(2, QStringLiteral(u"尚未連線，訊息沒有送出（輸入的文字保留著）")));
}

void ChatTest::charactersBig5LacksTravelAsReferences() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  const std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  const QStringList notices = NoticeLines(Form1->Memo1);
  Form1->TALK->setText(QStringLiteral(u"陳喆😀ä? &#1"));
  QTest::keyClick(Form1->TALK, Qt::Key_Return);
  const QByteArray sent = Big5("陳") + "&#21894;&#128512;&#228;? &#38;#1";
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, "1002\rsky\r" + sent + "\r\x1b", kWait);
  // The same bytes from the room show the characters; references to what
  // Big5 has, or to a direction override, show as sent.
  peer->Send("6002\r" + sent + " [&#31449;&#38263;] &#8238;x\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(LastLine(Form1->Memo1),
                            QStringLiteral(u"陳喆😀ä? &#1 [&#31449;&#38263;] &#8238;x"), kWait);
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1), notices);
}

// About 7,300 emoji make a line past what a host takes by default once each
// is a reference: nothing goes, TALK keeps the text, and a notice says how
// long a line may be. Cut shorter, the same text goes.
void ChatTest::lineTooLongOnceEncodedStaysInTalk() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  const std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  Form1->FlushLog();
  const QStringList before = NoticeLines(Form1->Memo1);
  const QString emoji = QStringLiteral(u"😀");
  const QString typed = emoji.repeated(7300);
  Form1->TALK->setText(typed);
  QTest::keyClick(Form1->TALK, Qt::Key_Return);
  QCOMPARE(Form1->TALK->text(), typed);
  Form1->FlushLog();
  // "&#128512;" is 9 bytes; "1002", CR, "sky", CR and a CR leave the rest of the bound.
  const std::size_t room = chat::kMessageBound - 10;
  QCOMPARE(NoticeLines(Form1->Memo1),
           before + QStringList{QStringLiteral(
                                    u"訊息太長，沒有送出（輸入的文字保留著）：一行編碼後有 %1 "
                                    u"位元組，主機最多收 %2 位元組（Big5 沒有的字元，如表情符號，"
                                    u"每個佔 6 到 10 位元組）")
                                    .arg(7300 * 9)
                                    .arg(room)});

  // What still fits goes, and TALK is cleared.
  const int fits = int(room / 9);
  Form1->TALK->setText(emoji.repeated(fits));
  QTest::keyClick(Form1->TALK, Qt::Key_Return);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received.size(), qsizetype(10 + 9 * fits + 1), kWait);
  QVERIFY(peer->received.startsWith("1002\rsky\r&#128512;"));
  QCOMPARE(Form1->TALK->text(), QString());
}

// A line is in the host's style when a server of ours marks it so, or, from a
// server that never stamps its lines (a legacy one), when it starts with the
// host's name: never for the look of the name alone.
void ChatTest::hostStyleComesFromTheHost_data() {
  QTest::addColumn<QByteArray>("message");
  QTest::addColumn<QString>("name");
  QTest::addColumn<bool>("host");
  const QByteArray host = Big5("[站長]:說: ");
  QTest::newRow("marked") << "6002\r" + host + "hi\r7\r1798192800\r1\r\x1b"
                          << QStringLiteral(u"[站長]:") << true;
  QTest::newRow("stamped_without_mark")
      << "6002\r" + host + "hi\r7\r1798192800\r\x1b" << QStringLiteral(u"[站長]:") << false;
  QTest::newRow("legacy_host_line")
      << "6002\r" + host + "hi\r\x1b" << QStringLiteral(u"[站長]:") << true;
  // Shown exactly as the host's name, but with a zero width space in it.
  QTest::newRow("legacy_look_alike")
      << "6002\r[" + Big5("站") + "&#8203;" + Big5("長") + "]:" + Big5("說: ") + "hi\r\x1b"
      << QStringLiteral(u"[站\u200B長]:") << false;
  QTest::newRow("stamped_look_alike")
      << "6002\r[" + Big5("站長") + "&#8205;]:" + Big5("說: ") + "hi\r7\r1798192800\r\x1b"
      << QStringLiteral(u"[站長\u200D]:") << false;
}

void ChatTest::hostStyleComesFromTheHost() {
  QFETCH(QByteArray, message);
  QFETCH(QString, name);
  QFETCH(bool, host);
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  const std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  peer->Send(message);
  QTRY_COMPARE_WITH_TIMEOUT(LastLine(Form1->Memo1), name + QStringLiteral(u"說: hi"), kWait);
  Form1->FlushLog();
  const QTextBlock block = Form1->Memo1->document()->lastBlock();
  QTextBlock::iterator fragment = block.begin();
  ++fragment;  // past the time
  QCOMPARE(fragment.fragment().text(), name);
  const QTextCharFormat format = fragment.fragment().charFormat();
  QCOMPARE(format.fontWeight() == QFont::Bold, host);
  QCOMPARE(format.foreground().color() == chat::HostColour(Form1->Memo1->palette()), host);
}

void ChatTest::memberCountInCaption() {
  QVERIFY(ShowWindows());
  chat::StringList rows;
  for (int i = 0; i < 12; ++i) rows.push_back("m" + std::to_string(i));
  TellMembers(rows, kNoRow);
  QCOMPARE(Form1->GroupBox1->title(), QStringLiteral(u"站上列表 (12)"));
  QCOMPARE(Form1->ListBox1->count(), 12);
  TellMembers({}, kNoRow);
  QCOMPARE(Form1->GroupBox1->title(), QStringLiteral(u"站上列表"));
}

void ChatTest::hostNameIsLookedUp() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  Form2->NAME->setText(QStringLiteral("sky"));
  Form2->IPADDR->setText(QStringLiteral("localhost"));
  Form2->PORT->setText(QString::number(server.serverPort()));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  const std::unique_ptr<RawPeer> peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, kHello + "1001\rsky\r\x1b", kWait);
  QTRY_VERIFY_WITH_TIMEOUT(!Form2->isVisible(), kWait);
  QCOMPARE(
      Form1->windowTitle(),
      QStringLiteral(u"sky @ localhost:%1 — 聊天室 Client端 — 已連線").arg(server.serverPort()));
  QVERIFY(boxes_.shown.isEmpty());
}

void ChatTest::unknownHostIsNamed() {
  // A lookup that fails later, as the system's does, without asking a name
  // server from a test.
  session_->ClientSide().SetResolver(
      [this](const std::string&, std::function<void(std::string, QString)> done) {
        QTimer::singleShot(0, this, [done] { done(std::string(), QStringLiteral(u"查無此名")); });
      });
  QVERIFY(ShowWindows());
  Form2->IPADDR->setText(QStringLiteral("no-such-host.invalid"));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  QVERIFY(Form1->windowTitle().endsWith(QStringLiteral(u"連線中…")));
  QTRY_COMPARE_WITH_TIMEOUT(
      NoticeLines(Form1->Memo1),
      (QStringList{QStringLiteral(u"查詢主機 no-such-host.invalid…"),
                   QStringLiteral(u"找不到主機 no-such-host.invalid（查無此名）")}),
      kWait);
  QVERIFY(Form2->isVisible());
  QVERIFY(Form1->windowTitle().endsWith(QStringLiteral(u"已中斷")));
  QVERIFY(boxes_.shown.isEmpty());
}

void ChatTest::membersMenuCopiesAddressAndHostIsBold() {
  QVERIFY(ShowWindows());
  const quint16 port = StartHost(QStringLiteral(u"站長"));
  QVERIFY(port);
  const std::unique_ptr<RawPeer> peer = ConnectPeer(port);
  QVERIFY(peer);
  // A member whose nickname holds the host's as a part is not the host.
  peer->Send("1001\r" + Big5("站長2") + "\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 2, kWait);
  const QList<QListWidgetItem*> hosts =
      Form1->ListBox1->findItems(QStringLiteral(u"站長") + kFrom + "127.0.0.1", Qt::MatchExactly);
  const QList<QListWidgetItem*> members =
      Form1->ListBox1->findItems(QStringLiteral(u"站長2") + kFrom + "127.0.0.1", Qt::MatchExactly);
  QCOMPARE(hosts.size(), 1);
  QCOMPARE(members.size(), 1);
  QListWidgetItem* const host = hosts[0];
  QListWidgetItem* const member = members[0];
  QVERIFY(host->font().bold());
  QVERIFY(!member->font().bold());

  QMenu* const menu = Form1->MakeMemberMenu(Form1->ListBox1->visualItemRect(member).center());
  QCOMPARE(menu->actions(), (QList<QAction*>{Form1->CopyAddressAction, Form1->PrivateAction}));
  QVERIFY(Form1->CopyAddressAction->isEnabled());
  QGuiApplication::clipboard()->clear();
  Form1->CopyAddressAction->trigger();
  QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("127.0.0.1"));
  delete menu;
  // Below the rows there is nothing to copy.
  delete Form1->MakeMemberMenu(QPoint(5, Form1->ListBox1->viewport()->height() - 2));
  QVERIFY(!Form1->CopyAddressAction->isEnabled());

  // The row the session names is bold; without one, nobody is (a member's
  // window, even for a row under its own nickname: the session tells).
  TellMembers({chat::Utf8ToCp950("站長  來自:127.0.0.1")}, 0);
  QVERIFY(Form1->ListBox1->item(0)->font().bold());
  TellMembers({chat::Utf8ToCp950("站長  來自:127.0.0.1")}, kNoRow);
  QVERIFY(!Form1->ListBox1->item(0)->font().bold());
}

// A list that differs by a leave and a join changes only those rows: the
// selected member stays selected (the very row), and the view does not jump
// back to the top.
void ChatTest::membersListKeepsTheRowsThatStay() {
  QVERIFY(ShowWindows());
  chat::StringList rows;
  for (int i = 0; i < 200; ++i) rows.push_back("m" + std::to_string(i));
  TellMembers(rows, kNoRow);
  QListWidgetItem* const chosen = Form1->ListBox1->item(150);
  Form1->ListBox1->setCurrentItem(chosen);
  Form1->ListBox1->scrollToBottom();
  QCoreApplication::processEvents();
  const int scrolled = Form1->ListBox1->verticalScrollBar()->value();
  QVERIFY(scrolled > 0);

  rows.erase(rows.begin() + 10);
  rows.push_back("m200");
  TellMembers(rows, kNoRow);
  QCoreApplication::processEvents();
  QCOMPARE(Form1->ListBox1->currentItem(), chosen);
  QCOMPARE(Form1->ListBox1->selectedItems(), QList<QListWidgetItem*>{chosen});
  QCOMPARE(chosen->text(), QStringLiteral("m150"));
  QCOMPARE(Form1->ListBox1->row(chosen), 149);
  QCOMPARE(Form1->ListBox1->verticalScrollBar()->value(), scrolled);
  QCOMPARE(Form1->ListBox1->count(), 200);
}

// Lists in turn with the row the session names as this instance's own: after
// each, that row alone is bold and says why in its tooltip.
void ChatTest::ownRowFollowsTheChanges_data() {
  QTest::addColumn<QList<QStringList>>("lists");
  QTest::addColumn<QList<int>>("owns");
  QTest::newRow("moves_up_when_rows_before_it_leave")
      << QList<QStringList>{{"a", "h", "b"}, {"h", "b"}} << QList<int>{1, 0};
  QTest::newRow("moves_down_when_a_row_joins_before_it")
      << QList<QStringList>{{"h", "b"}, {"x", "h", "b"}} << QList<int>{0, 1};
  QTest::newRow("passes_to_another_row")
      << QList<QStringList>{{"h", "a"}, {"h", "a"}} << QList<int>{0, 1};
  QTest::newRow("row_leaves") << QList<QStringList>{{"a", "h"}, {"a"}} << QList<int>{1, -1};
  QTest::newRow("row_replaced_in_place")
      << QList<QStringList>{{"h", "a"}, {"h2", "a"}} << QList<int>{0, 0};
  QTest::newRow("mark_withdrawn") << QList<QStringList>{{"h", "a"}, {"h", "a"}, {"h", "a"}}
                                  << QList<int>{0, kNoRow, 0};
}

void ChatTest::ownRowFollowsTheChanges() {
  QFETCH(QList<QStringList>, lists);
  QFETCH(QList<int>, owns);
  QVERIFY(ShowWindows());
  for (qsizetype step = 0; step < lists.size(); ++step) {
    chat::StringList rows;
    for (const QString& row : lists[step]) rows.push_back(row.toStdString());
    TellMembers(rows, owns[step]);
    for (int i = 0; i < Form1->ListBox1->count(); ++i) {
      const QListWidgetItem* const item = Form1->ListBox1->item(i);
      const bool own = i == owns[step];
      QVERIFY2(item->font().bold() == own,
               qPrintable(QStringLiteral("step %1 row %2").arg(step).arg(i)));
      QCOMPARE(item->toolTip().isEmpty(), !own);
    }
  }
}

// Random lists in turn, equal rows among them: after each the window shows
// that list, each row with its address for the menu, its count in the
// caption and only the own row bold.
void ChatTest::membersListShowsEveryListOfAChurn() {
  QVERIFY(ShowWindows());
  QRandomGenerator random(21);
  for (int step = 0; step < 300; ++step) {
    chat::StringList rows(random.bounded(12));
    QStringList shown;
    QStringList addresses;
    for (std::string& row : rows) {
      const int who = random.bounded(6);
      const std::string address = "10.0.0." + std::to_string(who % 3);
      row = "m" + std::to_string(who) + std::string(chat::kFrom) + address;
      shown << chat::Shown(row);
      addresses << QString::fromStdString(address);
    }
    const int own = rows.empty() || random.bounded(2) == 0
                        ? kNoRow
                        : static_cast<int>(random.bounded(static_cast<quint32>(rows.size())));
    TellMembers(rows, own);
    QCOMPARE(Rows(Form1->ListBox1), shown);
    for (int i = 0; i < Form1->ListBox1->count(); ++i) {
      QCOMPARE(Form1->ListBox1->item(i)->data(Qt::UserRole).toString(), addresses[i]);
      QCOMPARE(Form1->ListBox1->item(i)->font().bold(), i == own);
    }
    QCOMPARE(Form1->GroupBox1->title(), rows.empty()
                                            ? QStringLiteral(u"站上列表")
                                            : QStringLiteral(u"站上列表 (%1)").arg(rows.size()));
  }
}

// While the window is away, a chat line makes the taskbar entry ask for
// attention, and the end of the connection is told on the desktop once: the
// failed new attempts after it are not losses of their own.
void ChatTest::awayALineAlertsAndALossIsToldOnce() {
  chat::test::PrivateBus bus;
  QVERIFY2(bus.Error().isEmpty(), qPrintable(bus.Error()));
  chat::test::FakeNotifications fake;
  const QString serving = fake.Serve(bus);
  QVERIFY2(serving.isEmpty(), qPrintable(serving));
  Form1->SetNotifier(std::make_unique<chat::DesktopNotifier>(bus.Connect("window")));
  int alerts = 0;
  Form1->SetAlert([&] { ++alerts; });
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  SteadyRetries(session_->ClientSide());
  QVERIFY(ShowWindows());
  std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  QWidget elsewhere;
  QVERIFY(ActivateElsewhere(elsewhere));
  QVERIFY(!Form1->isActiveWindow());
  Form1->FlushLog();
  alerts = 0;

  peer->Send("6002\rsea" + Big5("說") + ": hi\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(LastLine(Form1->Memo1), QStringLiteral(u"sea說: hi"), kWait);
  QCOMPARE(alerts, 1);
  QTRY_COMPARE_WITH_TIMEOUT(fake.calls.size(), std::size_t{1}, kWait);
  QCOMPARE(fake.calls[0].summary, QStringLiteral("sea"));

  // The host goes for good: every new attempt is refused.
  server.close();
  peer.reset();
  QTRY_COMPARE_WITH_TIMEOUT(fake.calls.size(), std::size_t{2}, kWait);
  QCOMPARE(fake.calls[1].summary, QStringLiteral(u"聊天室連線中斷"));
  const QString refused =
      QStringLiteral(u"連線中斷：主機已關閉連線；重新連線失敗 3 次（連線被拒），4 秒後再試");
  QTRY_VERIFY_WITH_TIMEOUT(NoticeLines(Form1->Memo1).contains(refused), 3 * kWait);
  QTest::qWait(1000);  // a Notify of the failed attempts would have come
  QCOMPARE(fake.calls.size(), std::size_t{2});
}

QTEST_MAIN(ChatTest)
#include "chat_test.moc"
