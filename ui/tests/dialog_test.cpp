// SPDX-License-Identifier: MIT
// The connection dialog: its states, what it starts and refuses, its modal loop and the choices it
// remembers.

#include "ui/settings.h"
#include "ui/tests/window_test.h"

// Drives the connection dialog Form2 and the chat window Form1 with simulated clicks, key presses
// and loopback sockets, then checks what they show, report and start. Qt Test runs each private
// slot as a test; where a slot of the same name ending in _data exists, it runs first and its rows
// are fetched one by one with QFETCH. Replaced hooks, such as the address lookup or the modal
// show, are set before the windows are shown, because showing Form1 brings up the dialog. Results
// are read from shared fixture state: boxes_ for messages, terminations_ and modal_shows_ as
// counters, and session_ for what is listening or connected.
class DialogTest : public WindowTest {
  Q_OBJECT

 private slots:
  void dialogStartState();
  void dialogShownOnlyOnce();
  void switchingModes();
  void badPortStartsNothing_data();
  void badPortStartsNothing();
  void takenPortThenNewPort();
  void emptyAddressShowsMessage();
  void addressNotDottedIPv4();
  void hostWithoutLocalAddress();
  void nothingListeningThenConnect();
  void endsWithoutConnection_data();
  void endsWithoutConnection();
  void escapeDoesNothing();
  void modalLoopEndButton();
  void modalLoopHandlesSocketEvents();
  void dialogRemembersItsChoices();
  void secondStartJoinsTheRoomOfThisMachine_data();
  void secondStartJoinsTheRoomOfThisMachine();
  void roomDropDownWithoutDaemon();
  void announceChoice_data();
  void announceChoice();
};

// The expected values are those of a dialog with nothing remembered. Role, name, address and port
// come back in a later TForm2, so choices left in the settings by an earlier run would fail this
// test.
void DialogTest::dialogStartState() {
  QVERIFY(ShowWindows());
  QCOMPARE(modal_shows_, 1);
  QCOMPARE(Form1->windowTitle(), QStringLiteral(u"聊天室"));
  QCOMPARE(Form1->GroupBox1->title(), QStringLiteral(u"站上列表"));
  QCOMPARE(Form1->Button1->text(), QStringLiteral("SAY"));
  QCOMPARE(Form1->Button3->text(), QStringLiteral(u"離開聊天室"));
  QVERIFY(Form2->windowFlags() & Qt::FramelessWindowHint);
  QVERIFY(Form2->isModal() || Form2->windowModality() != Qt::NonModal);
  QVERIFY(Form2->RadioButton1->isChecked());
  QVERIFY(!Form2->RadioButton2->isChecked());
  QCOMPARE(Form2->RadioButton1->text(), QStringLiteral(u"Client端"));
  QCOMPARE(Form2->RadioButton2->text(), QStringLiteral(u"Server端"));
  QCOMPARE(Form2->RadioGroup1->title(), QStringLiteral(u"設定網路存取模式"));
  QCOMPARE(Form2->Button1->text(), QStringLiteral(u"連線"));
  QCOMPARE(Form2->Button2->text(), QStringLiteral(u"結束"));
  // A null QString compares equal to an empty one, so this accepts an empty field of either sort.
  QCOMPARE(Form2->IPADDR->text(), QString());
  QCOMPARE(Form2->PORT->text(), QStringLiteral("7878"));
  // The host name goes through Cp950ToUtf8 first because fromStdString reads its bytes as UTF-8.
  QCOMPARE(Form2->NAME->text(), QString::fromStdString(chat::Cp950ToUtf8(chat::LocalHostName())));
  QCOMPARE(Form2->focusWidget(), Form2->RadioButton1);
  // Centred: the chat window on the screen, the dialog over the chat window
  // (within the rounding of a frame's width).
  const QPoint screen_centre = Form1->screen()->availableGeometry().center();
  // manhattanLength adds the horizontal and vertical distances, so a limit of 4 allows, for
  // example, 2 pixels off in both directions.
  QVERIFY((Form1->geometry().center() - screen_centre).manhattanLength() <= 4);
  // Form1 is measured with its frame and Form2 without, since Form2 is frameless and has no title
  // bar to count.
  QVERIFY((Form2->geometry().center() - Form1->frameGeometry().center()).manhattanLength() <= 2);
  QVERIFY(Form1->Memo1->toPlainText().isEmpty());
  QCOMPARE(Form1->ListBox1->count(), 0);
  QVERIFY(boxes_.shown.isEmpty());
}

void DialogTest::dialogShownOnlyOnce() {
  QVERIFY(ShowWindows());
  // sendEvent delivers at once and does not take ownership, so these two stack objects can be sent
  // again on each turn of the loop.
  QEvent activate(QEvent::WindowActivate);
  QEvent deactivate(QEvent::WindowDeactivate);
  // Qt raises activation more often than once: on every return to the window.
  for (int i = 0; i < 3; ++i) {
    QApplication::sendEvent(Form1, &deactivate);
    QApplication::sendEvent(Form1, &activate);
    // Lets the event loop run, so that a second showing queued by the activation would happen and
    // be counted in modal_shows_.
    QTest::qWait(10);
  }
  // Closes the dialog without any connection. Neither another activation nor hiding and showing
  // the chat window may bring it back after that.
  Form2->done(QDialog::Accepted);
  QApplication::sendEvent(Form1, &activate);
  Form1->hide();
  Form1->show();
  QTest::qWait(50);
  QCOMPARE(modal_shows_, 1);
  QVERIFY(!Form2->isVisible());
  // After the dialog, the log has the focus: the first control in tab order.
  QCOMPARE(Form1->focusWidget(), Form1->Memo1);
}

void DialogTest::switchingModes() {
  Form2->SetLocalAddressLookup([] { return std::string("127.0.0.9"); });
  QVERIFY(ShowWindows());
  QTest::mouseClick(Form2->RadioButton2, Qt::LeftButton);
  QVERIFY(Form2->RadioButton2->isChecked());
  QVERIFY(!Form2->RadioButton1->isChecked());
  QCOMPARE(Form2->IPADDR->text(), QStringLiteral("127.0.0.9"));
  QCOMPARE(Form2->Button1->text(), QStringLiteral(u"聽候"));
  QTest::mouseClick(Form2->RadioButton1, Qt::LeftButton);
  QVERIFY(Form2->RadioButton1->isChecked());
  QCOMPARE(Form2->Button1->text(), QStringLiteral(u"連線"));
  // Going back to client mode restores the button's caption but leaves the address that server
  // mode filled in.
  QCOMPARE(Form2->IPADDR->text(), QStringLiteral("127.0.0.9"));
  QVERIFY(Form2->isVisible());
  // Choosing server mode only changes the dialog; listening starts with Button1.
  QVERIFY(!session_->Hosting());
  // The default lookup gives dotted IPv4 text.
  QVERIFY(chat::IsDottedIPv4(chat::LocalHostAddress()));
}

// Two refusals are covered: text that is not an integer, and an integer outside 1-65535. The rows
// 65536 and 0 sit just past the two ends of the range.
void DialogTest::badPortStartsNothing_data() {
  QTest::addColumn<bool>("server_mode");
  QTest::addColumn<QString>("port");
  QTest::addColumn<QString>("box");
  QTest::newRow("client_letters") << false << "abc"
                                  << "'abc' is not a valid integer value.";
  QTest::newRow("server_letters") << true << "abc"
                                  << "'abc' is not a valid integer value.";
  QTest::newRow("client_empty") << false << ""
                                << "'' is not a valid integer value.";
  // The trailing blank is not trimmed: it makes the text invalid, and the message quotes it as
  // typed.
  QTest::newRow("server_blank_after_digits") << true << "7878 "
                                             << "'7878 ' is not a valid integer value.";
  QTest::newRow("server_above_range") << true << "70000"
                                      << "Port 70000 is out of range (1-65535)";
  QTest::newRow("client_above_range") << false << "65536"
                                      << "Port 65536 is out of range (1-65535)";
  QTest::newRow("client_zero") << false << "0"
                               << "Port 0 is out of range (1-65535)";
  // A minus sign still makes a valid integer, so -1 gets the range message and not the integer
  // one.
  QTest::newRow("server_negative") << true << "-1"
                                   << "Port -1 is out of range (1-65535)";
}

void DialogTest::badPortStartsNothing() {
  QFETCH(bool, server_mode);
  QFETCH(QString, port);
  QFETCH(QString, box);
  QVERIFY(ShowWindows());
  if (server_mode) QTest::mouseClick(Form2->RadioButton2, Qt::LeftButton);
  // A valid address leaves the port as the only thing to refuse. It is typed after the mode click,
  // because switching to server mode fills this field itself.
  Form2->IPADDR->setText(QStringLiteral("127.0.0.1"));
  Form2->PORT->setText(port);
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  QCOMPARE(boxes_.Texts(), QStringList{box});
  // QCOMPARE leaves the test on a mismatch, so front() is reached only when exactly one box was
  // recorded.
  QCOMPARE(boxes_.shown.front().kind, QStringLiteral("error"));
  QVERIFY(Form2->isVisible());
  QVERIFY(!session_->Hosting());
  QCOMPARE(session_->ClientSide().LocalPort(), 0);
  QCOMPARE(terminations_, 0);
}

void DialogTest::takenPortThenNewPort() {
  QTcpServer blocker;
  // Port 0 lets the system choose a free port. The blocker listens until the test ends, so that
  // port stays taken throughout.
  QVERIFY(blocker.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  QTest::mouseClick(Form2->RadioButton2, Qt::LeftButton);
  Form2->NAME->setText(QStringLiteral("host"));
  Form2->PORT->setText(QString::number(blocker.serverPort()));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  // The system's own text and number are filled in at run time, since both depend on the platform.
  // On Linux, where EADDRINUSE is 98, the message ends in "(98), on API 'bind'".
  const QString bind_error = QStringLiteral("Windows socket error: %1 (%2), on API 'bind'")
                                 .arg(QString::fromLocal8Bit(std::strerror(EADDRINUSE)))
                                 .arg(EADDRINUSE);
  QCOMPARE(boxes_.Texts(), QStringList{bind_error});
  QVERIFY(Form2->isVisible());
  QVERIFY(!session_->Hosting());

  const quint16 port = FreePort();
  Form2->PORT->setText(QString::number(port));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  // Checked straight after the click: listening has begun by the time the click handler returns.
  // The host's own row needs socket events and is therefore waited for below.
  QVERIFY(session_->Hosting());
  QCOMPARE(session_->HostSide().LocalPort(), int(port));
  QVERIFY(!Form2->isVisible());
  QTRY_COMPARE_WITH_TIMEOUT(Rows(Form1->ListBox1), QStringList{"host" + kFrom + "127.0.0.1"},
                            kWait);
  // Still the one box from the taken port; the second try added none.
  QCOMPARE(boxes_.shown.size(), 1);
}

void DialogTest::emptyAddressShowsMessage() {
  QVERIFY(ShowWindows());
  // The port is valid and IPADDR is left empty, so the missing address alone causes the message.
  // It is of the kind "message", unlike the "error" boxes for a bad port.
  Form2->PORT->setText(QString::number(FreePort()));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  QCOMPARE(boxes_.Texts(), QStringList{QStringLiteral(u"無法連線到SERVER端")});
  QCOMPARE(boxes_.shown.front().kind, QStringLiteral("message"));
  QCOMPARE(boxes_.shown.front().caption, QStringLiteral(u"聊天室"));
  QVERIFY(Form2->isVisible());
  QCOMPARE(terminations_, 0);
}

void DialogTest::addressNotDottedIPv4() {
  QVERIFY(ShowWindows());
  Form2->PORT->setText(QString::number(FreePort()));
  // Digits and dots are an address, never a host name to look up.
  for (const char* address : {"127.0.0.256", "1.2.3"}) {
    Form2->IPADDR->setText(QLatin1String(address));
    QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  }
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  QCOMPARE(boxes_.Texts(), (QStringList{"'127.0.0.256' is not a valid IPv4 address.",
                                        "'1.2.3' is not a valid IPv4 address."}));
  QCOMPARE(boxes_.shown.front().kind, QStringLiteral("error"));
  QVERIFY(Form2->isVisible());
  QCOMPARE(session_->ClientSide().LocalPort(), 0);
}

void DialogTest::hostWithoutLocalAddress() {
  Form2->SetLocalAddressLookup([] { return std::string(); });
  QVERIFY(ShowWindows());
  // The server listens and the dialog closes; the host's own connection
  // cannot be opened without an address.
  QVERIFY(StartHost(QStringLiteral("host")));
  QVERIFY(!Form2->isVisible());
  QCOMPARE(Form2->result(), int(QDialog::Accepted));
  QCOMPARE(boxes_.Texts(), QStringList{QStringLiteral(u"無法連線到SERVER端")});
  QCOMPARE(boxes_.shown.front().kind, QStringLiteral("message"));
}

void DialogTest::nothingListeningThenConnect() {
  QVERIFY(ShowWindows());
  const quint16 port = FreePort();
  ConnectClient(port, QStringLiteral("sky"));
  // Gives the refused connection time to be reported. The failure shows no box and leaves the
  // dialog open with its button ready for another try.
  QTest::qWait(300);
  QVERIFY(boxes_.shown.isEmpty());
  QVERIFY(Form2->isVisible());
  QCOMPARE(Form2->Button1->text(), QStringLiteral(u"連線"));

  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, port));
  // Nothing is typed again: the address, port and name from the failed attempt are used as they
  // stand, which is why the peer below receives "sky".
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  const std::unique_ptr<RawPeer> peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_VERIFY_WITH_TIMEOUT(!Form2->isVisible(), kWait);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, kHello + "1001\rsky\r\x1b", kWait);
  QVERIFY(boxes_.shown.isEmpty());
}

void DialogTest::endsWithoutConnection_data() {
  QTest::addColumn<QString>("how");
  QTest::newRow("end_button") << "end_button";
  QTest::newRow("dialog_closed_by_window_manager") << "dialog_closed";
  QTest::newRow("chat_window_closed") << "window_closed";
}

void DialogTest::endsWithoutConnection() {
  QFETCH(QString, how);
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  // An attempt is under way but not connected when the program ends.
  Form2->IPADDR->setText(QStringLiteral("127.0.0.1"));
  if (how == QLatin1String("end_button")) {
    QTest::mouseClick(Form2->Button2, Qt::LeftButton);
  } else if (how == QLatin1String("dialog_closed")) {
    // The close event is sent to the dialog directly, the way a window manager's request reaches a
    // widget, without calling close() on it.
    QCloseEvent close;
    QApplication::sendEvent(Form2, &close);
  } else {
    Form1->close();
  }
  // Exactly one: both windows go away whichever is closed first, and the program's end must not be
  // asked for a second time on the way.
  QCOMPARE(terminations_, 1);
  QVERIFY(!Form2->isVisible());
  QVERIFY(!Form1->isVisible());
  QCOMPARE(Form2->result(), int(QDialog::Rejected));
  QVERIFY(boxes_.shown.isEmpty());
}

void DialogTest::escapeDoesNothing() {
  QVERIFY(ShowWindows());
  // QDialog rejects on Escape by default, and a key that a child ignores travels up to its parent.
  // Escape is therefore tried on the dialog itself and from a text field.
  QTest::keyClick(Form2, Qt::Key_Escape);
  QTest::keyClick(Form2->IPADDR, Qt::Key_Escape);
  // Enter in a text box presses no button.
  QTest::keyClick(Form2->IPADDR, Qt::Key_Return);
  QTest::qWait(20);
  QVERIFY(Form2->isVisible());
  QCOMPARE(terminations_, 0);
  QVERIFY(boxes_.shown.isEmpty());
  // Enter on a focused button presses it.
  Form2->Button2->setFocus(Qt::TabFocusReason);
  QTest::keyClick(Form2->Button2, Qt::Key_Return);
  QCOMPARE(terminations_, 1);
}

void DialogTest::modalLoopEndButton() {
  // Runs the dialog in a real exec() loop. The replacement has to count the showing itself, or the
  // check of modal_shows_ at the end would fail.
  Form1->SetModalShow([this](QDialog& dialog) {
    ++modal_shows_;
    dialog.exec();
  });
  bool was_modal = false;
  // exec() does not return until the dialog closes, so the click has to come from inside its loop.
  // The timer is started before Form1 shows and fires there.
  QTimer driver;
  connect(&driver, &QTimer::timeout, this, [&] {
    // Ticks that come before the dialog is on screen do nothing; the timer tries again 10 ms
    // later.
    if (!Form2->isVisible()) return;
    driver.stop();
    // Recorded here because the dialog is no longer the active modal widget once it has closed. A
    // QVERIFY in this lambda would leave only the lambda, not the test.
    was_modal = QApplication::activeModalWidget() == Form2;
    QTest::mouseClick(Form2->Button2, Qt::LeftButton);
  });
  driver.start(10);
  Form1->show();
  QTRY_COMPARE_WITH_TIMEOUT(terminations_, 1, kWait);
  QVERIFY(was_modal);
  QVERIFY(!Form2->isVisible());
  QCOMPARE(Form2->result(), int(QDialog::Rejected));
  QCOMPARE(modal_shows_, 1);
}

void DialogTest::modalLoopHandlesSocketEvents() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  Form1->SetModalShow([this](QDialog& dialog) {
    ++modal_shows_;
    dialog.exec();
  });
  QByteArray received;  // by the raw server, while the dialog's loop runs
  QTcpSocket* accepted = nullptr;
  connect(&server, &QTcpServer::newConnection, this, [&] {
    // The accepted socket is a child of the server and is deleted with it.
    accepted = server.nextPendingConnection();
    // Bytes are appended because one message may arrive in several pieces.
    connect(accepted, &QTcpSocket::readyRead, this, [&] { received += accepted->readAll(); });
  });
  QTimer driver;
  connect(&driver, &QTimer::timeout, this, [&] {
    if (!Form2->isVisible()) return;
    driver.stop();
    ConnectClient(server.serverPort(), QStringLiteral("sky"));
  });
  driver.start(10);
  Form1->show();
  // Both conditions are needed: the dialog is also invisible before its first showing, so
  // invisibility alone could pass too early.
  QTRY_VERIFY_WITH_TIMEOUT(modal_shows_ == 1 && !Form2->isVisible(), kWait);
  QCOMPARE(Form2->result(), int(QDialog::Accepted));
  QTRY_COMPARE_WITH_TIMEOUT(received, kHello + "1001\rsky\r\x1b", kWait);
  QCOMPARE(terminations_, 0);
}

void DialogTest::dialogRemembersItsChoices() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  ConnectClient(server.serverPort(), QStringLiteral(u"小明"));
  // The peer is dropped at once; only the accepted connection matters here, as the choices are
  // checked after it.
  QVERIFY(AcceptFrom(server));
  {
    chat::TForm2 again(*session_, Form1);
    QVERIFY(again.RadioButton1->isChecked());
    QCOMPARE(again.NAME->text(), QStringLiteral(u"小明"));
    QCOMPARE(again.IPADDR->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(again.PORT->text(), QString::number(server.serverPort()));
  }
  // Server mode: the role is remembered, the typed address is not replaced
  // by the local one.
  delete Form2;
  Form2 = new chat::TForm2(*session_, Form1);
  Form2->SetLocalAddressLookup([] { return std::string("127.0.0.1"); });
  Form2->SetBindAddress("127.0.0.1");
  QVERIFY(StartHost(QStringLiteral("host")));
  chat::TForm2 hosted(*session_, Form1);
  QVERIFY(hosted.RadioButton2->isChecked());
  QCOMPARE(hosted.Button1->text(), QStringLiteral(u"聽候"));
  QCOMPARE(hosted.NAME->text(), QStringLiteral("host"));
  const QSettings settings(QStringLiteral("chatroom"), QStringLiteral("chatroom"));
  QCOMPARE(settings.value(QStringLiteral("connection/address")).toString(),
           QStringLiteral("127.0.0.1"));
}

// Two starts on one machine: the second one remembers Server端 from the first,
// whose room listens on the remembered port, and opens in Client端 at this
// machine's address and that port; with the port free it opens as it was left.
void DialogTest::secondStartJoinsTheRoomOfThisMachine_data() {
  QTest::addColumn<bool>("room_listens");
  QTest::newRow("room_listens_there") << true;
  QTest::newRow("port_free") << false;
}

void DialogTest::secondStartJoinsTheRoomOfThisMachine() {
  QFETCH(bool, room_listens);
  QTcpServer first;
  QVERIFY(first.listen(QHostAddress::LocalHost, 0));
  const quint16 port = first.serverPort();
  // Closing frees the port, but its number was read beforehand and is still stored as the
  // remembered one.
  if (!room_listens) first.close();
  {
    QSettings settings = chat::ChoicesStore();
    settings.setValue(QStringLiteral("connection/role"), QStringLiteral("server"));
    settings.setValue(QStringLiteral("connection/port"), QString::number(port));
  }
  MakeWindows(chat::ChatOptions{});
  Form2->SetLocalAddressLookup([] { return std::string("127.0.0.1"); });
  QVERIFY(Form2->RadioButton2->isChecked());  // as remembered, until it shows
  QVERIFY(ShowWindows());
  // In the row room_listens_there the remembered server role gives way to client mode; in
  // port_free it stays. The port is the stored one in both.
  QCOMPARE(Form2->RadioButton1->isChecked(), room_listens);
  QCOMPARE(Form2->RadioButton2->isChecked(), !room_listens);
  QCOMPARE(Form2->Button1->text(),
           room_listens ? QStringLiteral(u"連線") : QStringLiteral(u"聽候"));
  QCOMPARE(Form2->PORT->text(), QString::number(port));
  if (!room_listens) return;
  QCOMPARE(Form2->IPADDR->text(), QStringLiteral("127.0.0.1"));
  // 連線 joins the first start's room.
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  QVERIFY(first.waitForNewConnection(kWait));
  QVERIFY(!session_->Hosting());
}

// No Avahi daemon (the system bus leads nowhere): the dialog works as ever,
// its drop-down says that nothing was found, and nothing shows a box.
void DialogTest::roomDropDownWithoutDaemon() {
  QVERIFY(ShowWindows());
  QVERIFY(Form2->RoomsAction->isVisible());
  QTest::qWait(200);  // the browser's attempt to reach a daemon has run
  // Fills the menu directly, so its rows can be read without opening it.
  Form2->FillRoomMenu();
  const QList<QAction*> rows = Form2->RoomMenu->actions();
  QCOMPARE(rows.size(), 1);
  QCOMPARE(rows[0]->text(), QStringLiteral(u"找不到聊天室"));
  // The row is only a notice and cannot be picked.
  QVERIFY(!rows[0]->isEnabled());
  // Opened from the keyboard in IPADDR, it shows under the field.
  Form2->IPADDR->setFocus();
  QTest::keyClick(Form2->IPADDR, Qt::Key_Down, Qt::AltModifier);
  QTRY_VERIFY(Form2->RoomMenu->isVisible());
  // Compares screen coordinates with one pixel of tolerance: a field 24 high whose top is at 100
  // ends at 124, so the menu may start at 123 or lower down the screen.
  QVERIFY(Form2->RoomMenu->geometry().top() >=
          Form2->IPADDR->mapToGlobal(QPoint(0, Form2->IPADDR->height())).y() - 1);
  Form2->RoomMenu->close();
  // Server mode has no rooms to pick.
  QTest::mouseClick(Form2->RadioButton2, Qt::LeftButton);
  QVERIFY(!Form2->RoomsAction->isVisible());
  QTest::mouseClick(Form2->RadioButton1, Qt::LeftButton);
  QVERIFY(Form2->RoomsAction->isVisible());
  // Connecting works as before.
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ConnectedPeer(server));
  QVERIFY(boxes_.shown.isEmpty());
}

void DialogTest::announceChoice_data() {
  QTest::addColumn<bool>("no_announce_option");
  QTest::addColumn<bool>("untick");
  QTest::addColumn<bool>("announced");
  // An invalid QVariant stands for a key that is absent from the settings, which is what value()
  // returns without a default.
  QTest::addColumn<QVariant>("remembered");
  QTest::newRow("default_on") << false << false << true << QVariant(true);
  QTest::newRow("unticked") << false << true << false << QVariant(false);
  // --no-announce: off for this run, and the remembered choice stays as it was.
  QTest::newRow("no_announce_option") << true << false << false << QVariant();
}

void DialogTest::announceChoice() {
  QFETCH(bool, no_announce_option);
  QFETCH(bool, untick);
  QFETCH(bool, announced);
  QFETCH(QVariant, remembered);
  chat::ChatOptions options;
  options.announce = !no_announce_option;
  MakeWindows(options);
  QVERIFY(ShowWindows());
  QCOMPARE(Form2->Announce->text(), QStringLiteral(u"在區域網路上公告"));
  QVERIFY(!Form2->Announce->isEnabled());  // client mode
  QTest::mouseClick(Form2->RadioButton2, Qt::LeftButton);
  QCOMPARE(Form2->Announce->isEnabled(), !no_announce_option);
  QCOMPARE(Form2->Announce->isChecked(), !no_announce_option);
  // On its box, left of the caption.
  if (untick) QTest::mouseClick(Form2->Announce, Qt::LeftButton, {}, QPoint(8, 9));
  // In the row no_announce_option the box is unchecked and disabled, so false is passed in and
  // false expected. In default_on the box is checked and the answer is true.
  QCOMPARE(session_->AnnounceWanted(Form2->Announce->isChecked()), announced);
  QVERIFY(StartHost(QStringLiteral("host")));
  const QSettings settings(QStringLiteral("chatroom"), QStringLiteral("chatroom"));
  QCOMPARE(settings.value(QStringLiteral("connection/announce")), remembered);
  // With --no-announce nothing was stored, so there is no value for a new dialog to be compared
  // with.
  if (remembered.isValid()) {
    chat::TForm2 again(*session_, Form1);
    QCOMPARE(again.Announce->isChecked(), remembered.toBool());
  }
}

// The Q_OBJECT class is declared in a .cpp file, so moc's output for it has to be included here,
// after the class.
QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
