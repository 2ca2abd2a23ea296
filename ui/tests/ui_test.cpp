// SPDX-License-Identifier: MIT
// Tests of the chat window and the connection dialog, on real sockets over
// loopback. The dialog is shown without a nested loop (QDialog::open) unless a
// test asks for the real modal loop; the end of the program is recorded
// instead of ending the test's event loop; boxes are recorded.

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDate>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QClipboard>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFrame>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>
#include <QTime>
#include <QTimer>

#include "platform/local_host.h"
#include "platform/text_edge.h"
#include "ui/boxes.h"
#include "ui/chat_window.h"
#include "ui/connection_dialog.h"
#include "ui/log_text.h"

using chat::Form1;
using chat::Form2;

namespace {

// Drives the chat window and its dialog through their widgets, and checks what they show and what
// crosses a loopback socket. Each test row gets a fresh Form1 and Form2 from init, with the boxes,
// the modal show and the end of the program replaced by recorders. ShowWindows brings both up,
// ConnectClient or StartHost then fills in the dialog and presses its button, and a RawPeer holds
// the other end of the connection. Messages on the wire are a code and fields, each ended by CR,
// then an ESC byte, with text in Big5. Tables for the data-driven tests come from the _data slots.
constexpr int kWait = 5000;  // ms for anything that crosses a socket

struct Box {
  QString kind;  // "error" or "message"
  QString caption;
  QString text;
};

// Records the boxes. `while_open`, when set, runs while a box "shows", as the
// nested loop of a real box would.
class RecordingBoxes : public chat::Boxes {
 public:
  QList<Box> shown;
  std::function<void()> while_open;

  void ShowError(QWidget*, const QString& caption, const QString& text) override {
    // Recorded before while_open runs, so a test can already see the box while it is still open.
    // Without while_open the call returns at once, as if the user had dismissed the box
    // immediately.
    shown.append({QStringLiteral("error"), caption, text});
    if (while_open) while_open();
  }
  void ShowMessage(QWidget*, const QString& caption, const QString& text) override {
    shown.append({QStringLiteral("message"), caption, text});
    if (while_open) while_open();
  }
  QStringList Texts() const {
    QStringList texts;
    for (const Box& box : shown) texts << box.text;
    return texts;
  }
};

// A connection seen from the other end: everything it receives, in order.
class RawPeer : public QObject {
 public:
  explicit RawPeer(QTcpSocket* socket) : socket_(socket) {
    // The peer owns its socket from here on, also one that came from a QTcpServer and was that
    // server's child. Destroying the peer closes the connection, which is how tests act out a host
    // that goes away.
    socket_->setParent(this);
    // Bytes are collected only while an event loop runs, so a test has to wait with QTRY or
    // qWaitFor before it compares `received`.
    connect(socket_, &QTcpSocket::readyRead, this, [this] { received += socket_->readAll(); });
  }
  void Send(const QByteArray& bytes) {
    socket_->write(bytes);
    // Hands the bytes to the system now instead of at the next turn of the event loop, so two
    // calls with a wait between them reach the window as two separate pieces.
    socket_->flush();
  }
  QTcpSocket* Socket() const { return socket_; }
  QByteArray received;

 private:
  QTcpSocket* socket_;
};

// Blocks without running the event loop. That is enough even when the listener is the chat window
// in this same process, because the system completes the connection before the listener accepts
// it. Null when nothing listens on `port`.
std::unique_ptr<RawPeer> ConnectPeer(quint16 port) {
  auto* socket = new QTcpSocket;
  socket->connectToHost(QHostAddress::LocalHost, port);
  if (!socket->waitForConnected(kWait)) {
    delete socket;
    return nullptr;
  }
  return std::make_unique<RawPeer>(socket);
}

// Port 0 lets the system pick a number, and the probe gives it up again on return. Tests use the
// result both to listen on and as a port where nothing listens.
quint16 FreePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// Expected text in the encoding of the wire, written readably in the source: 測試 becomes the four
// bytes B4 FA B8 D5.
QByteArray Big5(const char* utf8) { return QByteArray::fromStdString(chat::Utf8ToCp950(utf8)); }

QStringList Rows(const QListWidget* list) {
  QStringList rows;
  for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
  return rows;
}

// The entries of the log of one kind, chat lines or notices, without their
// time prefix "[HH:MM] " (and a notice without its mark); the continuation
// lines of an entry joined by LF with their indentation.
QStringList Entries(const QPlainTextEdit* memo, bool notices) {
  static const QRegularExpression prefix(QStringLiteral("^\\[\\d\\d:\\d\\d\\] "));
  QStringList entries;
  // One text block is one entry. The lines within an entry are parted by the line separator
  // character, not by a new block, so walking the blocks cannot mistake a continuation line for an
  // entry.
  for (QTextBlock block = memo->document()->begin(); block.isValid(); block = block.next()) {
    // A cleared or new document still has one empty block, which has no fragment to ask for its
    // format.
    if (block.text().isEmpty()) continue;
    // Notices are told from chat lines by their italic font alone, read from the first fragment,
    // so a chat line that merely looks like a notice is not taken for one.
    const bool notice = block.begin().fragment().charFormat().fontItalic();
    if (notice != notices) continue;
    QString text = block.text();
    text.replace(QChar(QChar::LineSeparator), QLatin1Char('\n'));
    // Returned as the only entry, so that the caller's comparison fails and prints the offending
    // text.
    if (!prefix.match(text).hasMatch()) return {"<entry without time prefix: " + text + ">"};
    // "[09:05] " is eight characters; a notice has its mark and a blank after that, two more.
    text.remove(0, 8);
    if (notices) text.remove(0, 2);  // "＊ "
    entries << text;
  }
  return entries;
}
QStringList ChatLines(const QPlainTextEdit* memo) { return Entries(memo, false); }
QStringList NoticeLines(const QPlainTextEdit* memo) { return Entries(memo, true); }

QString LastLine(const QPlainTextEdit* memo) {
  const QStringList lines = ChatLines(memo);
  // Empty while there are no chat lines yet, because the QTRY macros call this before the first
  // line has arrived.
  return lines.isEmpty() ? QString() : lines.back();
}

const QString kFrom = QStringLiteral(u"  來自:");

}  // namespace

// Qt Test runs initTestCase once and init and cleanup around every test function, for a table
// around every row of it. A slot ending in _data fills the table for the test of the same name.
class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void titleFromFileName_data();
  void titleFromFileName();
  void layout_data();
  void layout();
  void maximiseGrowsLogAndList();
  void tabOrder_data();
  void tabOrder();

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
  void clientModeAgainstServer();
  void clientWireBytes();
  void serverMessagesShown();
  void leaveOnClose_data();
  void leaveOnClose();
  void endsWithoutConnection_data();
  void endsWithoutConnection();
  void escapeDoesNothing();
  void modalLoopEndButton();
  void modalLoopHandlesSocketEvents();

  void hostChats();
  void errorFloodShowsOneBox();
  void chatLogKeepsNewestLineInView();
  void textEdge();
  void errorBoxCaptionAndText();

  void groupCaptionAboveTheRadioRow();
  void messageBoxFitsItsCaptionAndIsCentred();
  void windowIconAndListFrame();
  void resizableFromItsDefaultSize();
  void logIsReadOnlyAndFocusGoesToTalk();
  void logEntryText_data();
  void logEntryText();
  void unencodableCount_data();
  void unencodableCount();
  void receivedLineBreaksStayInTheirEntry();
  void copiedLogKeepsPrefixesAndIndentation();
  void connectionStateInTitleAndLog();
  void stopAndReconnectNow();
  void sayWhileDisconnectedKeepsTalk();
  void unencodableCharactersAreNamed();
  void floodKeepsTheNewestEntriesWhole();
  void memberCountInCaption();
  void hostNameIsLookedUp();
  void unknownHostIsNamed();
  void dialogRemembersItsChoices();

  void splitChatLine_data();
  void splitChatLine();
  void splitMemberRow_data();
  void splitMemberRow();
  void roomDropDownWithoutDaemon();
  void announceChoice_data();
  void announceChoice();
  void logMenuCopiesSelectsAndClears();
  void savedLogKeepsPrefixesInUtf8();
  void savingToAnUnwritablePlaceSaysWhy();
  void dailyLogThatCannotBeWrittenIsToldOnce();
  void findBarMarksAndStepsThroughMatches();
  void membersMenuCopiesAddressAndHostIsBold();

 private:
  // Shows the chat window; the dialog comes up over it. Returns false if not.
  bool ShowWindows();
  // Client mode: connects to 127.0.0.1:`port` with `nickname`.
  void ConnectClient(quint16 port, const QString& nickname);
  // Server mode on a free loopback port; returns the port, 0 on failure.
  quint16 StartHost(const QString& nickname);
  // A raw server that accepts the chat window's client connection.
  std::unique_ptr<RawPeer> AcceptFrom(QTcpServer& server);
  // Client mode against `server` as sky: the accepted peer, its login read.
  std::unique_ptr<RawPeer> ConnectedPeer(QTcpServer& server);

  QTemporaryDir settings_dir_;  // the dialog's remembered choices, away from the user's
  // Installed by address in init, so it must outlive the windows; cleanup uninstalls it after they
  // are deleted.
  RecordingBoxes boxes_;
  // Counts how often the chat window asked for its dialog to be shown.
  int modal_shows_ = 0;
  // Counts how often the window asked for the program to end. Each way out of the program should
  // raise it once.
  int terminations_ = 0;
};

void WindowTest::initTestCase() {
  QVERIFY(settings_dir_.isValid());
  // Before any QSettings is made: the path applies only to objects created after this call, and a
  // later call would leave the first ones on the user's own settings.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir_.path());
  // Neither the machine's Avahi daemon nor the user's desktop hears of these
  // windows: both bus addresses lead to a socket that does not exist, and the
  // data folder (the daily log) is the test's own.
  const QByteArray nowhere = "unix:path=" + settings_dir_.filePath("no-bus").toUtf8();
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere);
  qputenv("DBUS_SESSION_BUS_ADDRESS", nowhere);
  qputenv("XDG_DATA_HOME", settings_dir_.filePath("data").toUtf8());
}

void WindowTest::init() {
  // Before the windows are built, because the dialog reads its remembered choices in its
  // constructor. Left in place, the nickname and port of one test would be the starting values of
  // the next.
  QSettings(QStringLiteral("chatroom"), QStringLiteral("chatroom")).clear();
  qApp->setProperty("chatroom.noAnnounce", false);
  // Also drops a while_open left by a test that stopped halfway; it may refer to local variables
  // of that test.
  boxes_ = RecordingBoxes();
  modal_shows_ = 0;
  terminations_ = 0;
  chat::InstallBoxes(&boxes_);
  Form1 = new chat::TForm1;
  Form2 = new chat::TForm2(Form1);
  // open() returns at once and leaves the test body in charge. With exec() control would stay in
  // the dialog's own loop until it closes, and the tests that want that install their own hook.
  Form1->SetModalShow([this](QDialog& dialog) {
    ++modal_shows_;
    dialog.open();
  });
  // Counting instead of quitting keeps the event loop usable, so a test can still wait for the
  // last bytes of a window that has closed.
  Form1->SetTerminate([this] { ++terminations_; });
  // Nothing in these tests may connect off this machine.
  Form2->SetLocalAddressLookup([] { return std::string("127.0.0.1"); });
  Form2->SetBindAddress("127.0.0.1");
}

void WindowTest::cleanup() {
  // The reverse of init: the dialog was built on the chat window and goes first. The recorder goes
  // last, so a box raised while the windows are being destroyed is still recorded and does not
  // block the run.
  delete Form2;
  Form2 = nullptr;
  delete Form1;
  Form1 = nullptr;
  chat::InstallBoxes(nullptr);
}

bool WindowTest::ShowWindows() {
  Form1->show();
  // The dialog need not be up when show() returns, so this waits with the event loop running.
  // False after kWait if it did not appear.
  return QTest::qWaitFor([] { return Form2->isVisible(); }, kWait);
}

// Leaves the mode as it is, so the dialog must be in client mode. The click only starts the
// attempt: wait for the peer or for the dialog to close before relying on a connection.
void WindowTest::ConnectClient(quint16 port, const QString& nickname) {
  Form2->NAME->setText(nickname);
  Form2->IPADDR->setText(QStringLiteral("127.0.0.1"));
  Form2->PORT->setText(QString::number(port));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
}

quint16 WindowTest::StartHost(const QString& nickname) {
  const quint16 port = FreePort();
  QTest::mouseClick(Form2->RadioButton2, Qt::LeftButton);
  Form2->NAME->setText(nickname);
  Form2->PORT->setText(QString::number(port));
  // Server mode takes no address from the box: the host's own connection
  // goes to the looked-up local address.
  Form2->IPADDR->setText(QStringLiteral("bogus"));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  // Hosting is known as soon as the click returns, but the host's own login to its server is not
  // done by then. Tests that need the host in the members list wait for its row.
  return Form1->Session().Hosting() ? port : 0;
}

std::unique_ptr<RawPeer> WindowTest::AcceptFrom(QTcpServer& server) {
  // Waits with the event loop running: the window may still have to start
  // the attempt (a host name's lookup, a timed new attempt).
  if (!QTest::qWaitFor([&] { return server.hasPendingConnections(); }, kWait)) return nullptr;
  return std::make_unique<RawPeer>(server.nextPendingConnection());
}

std::unique_ptr<RawPeer> WindowTest::ConnectedPeer(QTcpServer& server) {
  ConnectClient(server.serverPort(), QStringLiteral("sky"));
  std::unique_ptr<RawPeer> peer = AcceptFrom(server);
  // The ESC byte ends the login, so once it is in, the login is complete. It is then cleared away,
  // and tests compare only what follows; a test that wants to see the login itself uses AcceptFrom
  // instead.
  if (!peer || !QTest::qWaitFor([&] { return peer->received.endsWith('\x1b'); }, kWait)) {
    return nullptr;
  }
  peer->received.clear();
  return peer;
}

// The title is the part before the first dot, with the first letter in upper case and the rest in
// lower case, so cHaT_Room gives Chat_room. With the dot at the very start nothing is left, and
// the title is empty.
void WindowTest::titleFromFileName_data() {
  QTest::addColumn<QString>("file");
  QTest::addColumn<QString>("title");
  QTest::newRow("lower") << "chatroom"
                         << "Chatroom";
  QTest::newRow("upper_with_extension") << "CHATROOM.EXE"
                                        << "Chatroom";
  QTest::newRow("up_to_first_dot") << "chat.room.bin"
                                   << "Chat";
  QTest::newRow("mixed") << "cHaT_Room"
                         << "Chat_room";
  QTest::newRow("empty") << ""
                         << "";
  QTest::newRow("leading_dot") << ".hidden"
                               << "";
}

void WindowTest::titleFromFileName() {
  QFETCH(QString, file);
  QFETCH(QString, title);
  QCOMPARE(chat::TitleFromFileName(file), title);
}

void WindowTest::layout_data() {
  QTest::addColumn<bool>("dialog");
  QTest::addColumn<QString>("control");
  QTest::addColumn<QRect>("geometry");
  const auto row = [](bool dialog, const char* control, QRect geometry) {
    QTest::addRow("%s.%s", dialog ? "Form2" : "Form1", control) << dialog << control << geometry;
  };
  // Positions are relative to the parent widget. The log and the group box fill the width, 382 +
  // 185 = 567, and with the panel below them the height, 346 + 39 = 385. ListBox1 sits inside
  // GroupBox1: 185 less 2 on either side is 181, and 346 less 15 above and 2 below is 329.
  row(false, "Memo1", {0, 0, 382, 346});
  row(false, "GroupBox1", {382, 0, 185, 346});
  row(false, "ListBox1", {2, 15, 181, 329});
  row(false, "Panel1", {0, 346, 567, 39});
  row(false, "TALK", {6, 7, 397, 21});
  row(false, "Button1", {408, 6, 75, 22});
  row(false, "Button3", {483, 6, 76, 22});
  row(true, "Panel1", {0, 0, 248, 140});
  row(true, "RadioGroup1", {6, 0, 160, 40});
  row(true, "RadioButton1", {9, 18, 91, 17});
  row(true, "RadioButton2", {87, 18, 70, 17});
  row(true, "Panel2", {3, 39, 160, 79});
  row(true, "NAME", {39, 3, 112, 20});
  row(true, "IPADDR", {39, 27, 112, 20});
  row(true, "PORT", {39, 51, 61, 20});
  row(true, "Button1", {171, 9, 70, 46});
  row(true, "Button2", {171, 66, 70, 46});
  // The row below the design's controls.
  row(true, "Announce", {6, 117, 235, 18});
}

void WindowTest::layout() {
  QFETCH(bool, dialog);
  QFETCH(QString, control);
  QFETCH(QRect, geometry);
  QVERIFY(ShowWindows());
  QCOMPARE(Form1->size(), QSize(567, 385));
  QCOMPARE(Form2->size(), QSize(248, 140));
  QWidget* const form = dialog ? static_cast<QWidget*>(Form2) : Form1;
  QWidget* widget = nullptr;
  for (QWidget* child : form->findChildren<QWidget*>(control)) {
    // Names such as Panel1 and Button1 exist in both windows, so a child counts only when its
    // top-level window is the one asked for.
    if (child->window() == form) widget = child;
  }
  QVERIFY(widget);
  QCOMPARE(widget->geometry(), geometry);
}

void WindowTest::maximiseGrowsLogAndList() {
  QVERIFY(ShowWindows());
  const QRect talk = Form1->TALK->geometry();
  const QRect say = Form1->Button1->geometry();
  const QRect leave = Form1->Button3->geometry();
  Form1->showMaximized();
  QTRY_VERIFY(Form1->width() > 567 && Form1->height() > 385);
  const int w = Form1->width();
  const int h = Form1->height();
  // The panel keeps its height of 39 and the group box its width of 185, and the log takes all
  // that is left. The list follows its group box, less 15 above and 2 below. The controls in the
  // panel stay at their default places and do not stretch.
  QCOMPARE(Form1->Panel1->geometry(), QRect(0, h - 39, w, 39));
  QCOMPARE(Form1->GroupBox1->geometry(), QRect(w - 185, 0, 185, h - 39));
  QCOMPARE(Form1->Memo1->geometry(), QRect(0, 0, w - 185, h - 39));
  QCOMPARE(Form1->ListBox1->geometry(), QRect(2, 15, 181, h - 39 - 17));
  QCOMPARE(Form1->TALK->geometry(), talk);
  QCOMPARE(Form1->Button1->geometry(), say);
  QCOMPARE(Form1->Button3->geometry(), leave);
  // Going back must restore the default layout exactly, with no drift from the larger size.
  Form1->showNormal();
  QTRY_COMPARE(Form1->size(), QSize(567, 385));
  QCOMPARE(Form1->Memo1->geometry(), QRect(0, 0, 382, 346));
}

void WindowTest::tabOrder_data() {
  QTest::addColumn<QString>("window");
  QTest::addColumn<bool>("server_mode");
  QTest::addColumn<QStringList>("order");
  // The chat window starts with the focus in TALK.
  QTest::newRow("chat_window") << "Form1" << false << QStringList{"TALK",     "Button3", "Memo1",
                                                                  "ListBox1", "Button1", "TALK"};
  // The ring holds only the checked radio button, and Announce only in server mode, since a
  // disabled widget takes no focus. The first name is repeated at the end to prove that the ring
  // closes.
  QTest::newRow("dialog_client_mode")
      << "Form2" << false << QStringList{"RadioButton1", "IPADDR",  "PORT",        "NAME",
                                         "Button1",      "Button2", "RadioButton1"};
  QTest::newRow("dialog_server_mode")
      << "Form2" << true << QStringList{"RadioButton2", "IPADDR",  "PORT",     "NAME",
                                        "Button1",      "Button2", "Announce", "RadioButton2"};
}

void WindowTest::tabOrder() {
  QFETCH(QString, window);
  QFETCH(bool, server_mode);
  QFETCH(QStringList, order);
  QVERIFY(ShowWindows());
  QWidget* form = Form2;
  if (window == QLatin1String("Form1")) {
    // The dialog has to be gone first: while it is open and modal, the chat window gets no keys.
    Form2->done(QDialog::Accepted);
    form = Form1;
  } else if (server_mode) {
    QTest::mouseClick(Form2->RadioButton2, Qt::LeftButton);
    Form2->RadioButton2->setFocus(Qt::OtherFocusReason);
  }
  // Tab moves the focus only within the active window, so this waits for the activation before the
  // first key.
  QApplication::setActiveWindow(form);
  QVERIFY(QTest::qWaitForWindowActive(form));
  // The first name is wherever the focus already is, before any key, so the start of the ring is
  // checked along with its order.
  QStringList seen{form->focusWidget() ? form->focusWidget()->objectName() : QString()};
  for (int i = 1; i < order.size(); ++i) {
    QTest::keyClick(form->focusWidget(), Qt::Key_Tab);
    seen << (form->focusWidget() ? form->focusWidget()->objectName() : QString());
  }
  QCOMPARE(seen, order);
}

void WindowTest::dialogStartState() {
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
  QCOMPARE(Form2->IPADDR->text(), QString());
  QCOMPARE(Form2->PORT->text(), QStringLiteral("7878"));
  // The nickname starts as the machine's name. That name is in the system's encoding for this
  // program, Big5, and is decoded for display just as received text is.
  QCOMPARE(Form2->NAME->text(), QString::fromStdString(chat::Cp950ToUtf8(chat::LocalHostName())));
  QCOMPARE(Form2->focusWidget(), Form2->RadioButton1);
  // Centred: the chat window on the screen, the dialog over the chat window
  // (within the rounding of a frame's width).
  const QPoint screen_centre = Form1->screen()->availableGeometry().center();
  QVERIFY((Form1->geometry().center() - screen_centre).manhattanLength() <= 4);
  QVERIFY((Form2->geometry().center() - Form1->frameGeometry().center()).manhattanLength() <= 2);
  QVERIFY(Form1->Memo1->toPlainText().isEmpty());
  QCOMPARE(Form1->ListBox1->count(), 0);
  QVERIFY(boxes_.shown.isEmpty());
}

void WindowTest::dialogShownOnlyOnce() {
  QVERIFY(ShowWindows());
  QEvent activate(QEvent::WindowActivate);
  QEvent deactivate(QEvent::WindowDeactivate);
  // Qt raises activation more often than once: on every return to the window.
  for (int i = 0; i < 3; ++i) {
    // Sent directly, so that the handler runs whatever the window manager does. The short wait
    // after it gives a second showing, if one were queued, the time to happen and be counted.
    QApplication::sendEvent(Form1, &deactivate);
    QApplication::sendEvent(Form1, &activate);
    QTest::qWait(10);
  }
  // Once the dialog has been answered, neither a new activation nor hiding and showing the window
  // may bring it back; the count stays at 1.
  Form2->done(QDialog::Accepted);
  QApplication::sendEvent(Form1, &activate);
  Form1->hide();
  Form1->show();
  QTest::qWait(50);
  QCOMPARE(modal_shows_, 1);
  QVERIFY(!Form2->isVisible());
  // After the dialog, the input line has the focus.
  QCOMPARE(Form1->focusWidget(), Form1->TALK);
}

void WindowTest::switchingModes() {
  // Different from the address that init installs, so the text found in IPADDR can only have come
  // from this lookup.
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
  // Going back to client mode keeps the address that server mode filled in; only the caption of
  // the button changes back.
  QCOMPARE(Form2->IPADDR->text(), QStringLiteral("127.0.0.9"));
  QVERIFY(Form2->isVisible());
  QVERIFY(!Form1->Session().Hosting());
  // The default lookup gives dotted IPv4 text.
  QVERIFY(chat::IsDottedIPv4(chat::LocalHostAddress()));
}

// Two checks in order. The whole text must be an integer, so a blank after 7878 already fails;
// then the number must lie within 1 to 65535. 70000 and -1 are integers, so they pass the first
// check and get the second message.
void WindowTest::badPortStartsNothing_data() {
  QTest::addColumn<bool>("server_mode");
  QTest::addColumn<QString>("port");
  QTest::addColumn<QString>("box");
  QTest::newRow("client_letters") << false << "abc"
                                  << "'abc' is not a valid integer value.";
  QTest::newRow("server_letters") << true << "abc"
                                  << "'abc' is not a valid integer value.";
  QTest::newRow("client_empty") << false << ""
                                << "'' is not a valid integer value.";
  QTest::newRow("server_blank_after_digits") << true << "7878 "
                                             << "'7878 ' is not a valid integer value.";
  QTest::newRow("server_above_range") << true << "70000"
                                      << "Port 70000 is out of range (1-65535)";
  QTest::newRow("client_above_range") << false << "65536"
                                      << "Port 65536 is out of range (1-65535)";
  QTest::newRow("client_zero") << false << "0"
                               << "Port 0 is out of range (1-65535)";
  QTest::newRow("server_negative") << true << "-1"
                                   << "Port -1 is out of range (1-65535)";
}

void WindowTest::badPortStartsNothing() {
  QFETCH(bool, server_mode);
  QFETCH(QString, port);
  QFETCH(QString, box);
  QVERIFY(ShowWindows());
  if (server_mode) QTest::mouseClick(Form2->RadioButton2, Qt::LeftButton);
  Form2->IPADDR->setText(QStringLiteral("127.0.0.1"));
  Form2->PORT->setText(port);
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  QCOMPARE(boxes_.Texts(), QStringList{box});
  QCOMPARE(boxes_.shown.front().kind, QStringLiteral("error"));
  QVERIFY(Form2->isVisible());
  QVERIFY(!Form1->Session().Hosting());
  // A local port of 0 means that the client side never opened a connection.
  QCOMPARE(Form1->Session().ClientSide().LocalPort(), 0);
  QCOMPARE(terminations_, 0);
}

void WindowTest::takenPortThenNewPort() {
  QTcpServer blocker;
  QVERIFY(blocker.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  QTest::mouseClick(Form2->RadioButton2, Qt::LeftButton);
  Form2->NAME->setText(QStringLiteral("host"));
  Form2->PORT->setText(QString::number(blocker.serverPort()));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  // Built from the system's own error text and number, so the comparison holds whatever language
  // strerror answers in.
  const QString bind_error = QStringLiteral("Windows socket error: %1 (%2), on API 'bind'")
                                 .arg(QString::fromLocal8Bit(std::strerror(EADDRINUSE)))
                                 .arg(EADDRINUSE);
  QCOMPARE(boxes_.Texts(), QStringList{bind_error});
  QVERIFY(Form2->isVisible());
  QVERIFY(!Form1->Session().Hosting());

  const quint16 port = FreePort();
  Form2->PORT->setText(QString::number(port));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  QVERIFY(Form1->Session().Hosting());
  QCOMPARE(Form1->Session().HostSide().LocalPort(), int(port));
  QVERIFY(!Form2->isVisible());
  // The host is a member of its own room: it connects to the server it has just opened, and so
  // comes first in the list.
  QTRY_COMPARE_WITH_TIMEOUT(Rows(Form1->ListBox1), QStringList{"host" + kFrom + "127.0.0.1"},
                            kWait);
  // Still the one box from the taken port; the second try added none.
  QCOMPARE(boxes_.shown.size(), 1);
}

void WindowTest::emptyAddressShowsMessage() {
  QVERIFY(ShowWindows());
  Form2->PORT->setText(QString::number(FreePort()));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  QCOMPARE(boxes_.Texts(), QStringList{QStringLiteral(u"無法連線到SERVER端")});
  // A missing address gives the plain message with the application's title as caption, not an
  // error box as a malformed address does.
  QCOMPARE(boxes_.shown.front().kind, QStringLiteral("message"));
  QCOMPARE(boxes_.shown.front().caption, chat::ApplicationTitle());
  QVERIFY(Form2->isVisible());
  QCOMPARE(terminations_, 0);
}

void WindowTest::addressNotDottedIPv4() {
  QVERIFY(ShowWindows());
  Form2->PORT->setText(QString::number(FreePort()));
  // Digits and dots are an address, never a host name to look up.
  for (const char* address : {"127.0.0.256", "1.2.3"}) {
    Form2->IPADDR->setText(QLatin1String(address));
    // A refused address leaves the dialog open, so the second one goes through the same dialog and
    // adds its own box.
    QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  }
  QCOMPARE(boxes_.Texts(), (QStringList{"'127.0.0.256' is not a valid IPv4 address.",
                                        "'1.2.3' is not a valid IPv4 address."}));
  QCOMPARE(boxes_.shown.front().kind, QStringLiteral("error"));
  QVERIFY(Form2->isVisible());
  QCOMPARE(Form1->Session().ClientSide().LocalPort(), 0);
}

void WindowTest::hostWithoutLocalAddress() {
  Form2->SetLocalAddressLookup([] { return std::string(); });
  QVERIFY(ShowWindows());
  // The server listens and the dialog closes; the host's own connection
  // cannot be opened without an address.
  QVERIFY(StartHost(QStringLiteral("host")));
  QVERIFY(!Form2->isVisible());
  // Hosting is what closes the dialog, so it ends as accepted even though the host's own
  // connection failed and was reported.
  QCOMPARE(Form2->result(), int(QDialog::Accepted));
  QCOMPARE(boxes_.Texts(), QStringList{QStringLiteral(u"無法連線到SERVER端")});
  QCOMPARE(boxes_.shown.front().kind, QStringLiteral("message"));
}

void WindowTest::nothingListeningThenConnect() {
  QVERIFY(ShowWindows());
  const quint16 port = FreePort();
  ConnectClient(port, QStringLiteral("sky"));
  QTest::qWait(300);
  // A refused connection is not a reason for a box: the dialog just stays open with its button
  // ready for another press.
  QVERIFY(boxes_.shown.isEmpty());
  QVERIFY(Form2->isVisible());
  QCOMPARE(Form2->Button1->text(), QStringLiteral(u"連線"));

  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, port));
  // The same press with the same fields now finds a listener. In client mode the dialog closes
  // only once the connection stands, which is why this is waited for below.
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  const std::unique_ptr<RawPeer> peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_VERIFY_WITH_TIMEOUT(!Form2->isVisible(), kWait);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, QByteArray("1001\rsky\r\x1b"), kWait);
  QVERIFY(boxes_.shown.isEmpty());
}

void WindowTest::clientModeAgainstServer() {
  QProcess server;
  server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  server.start(qEnvironmentVariable("CHAT_BIN_DIR") + "/chatroom-server",
               {"--port", "0", "--bind", "127.0.0.1"});
  QVERIFY2(server.waitForStarted(kWait), qPrintable(server.errorString()));
  // Port 0 makes the server pick its port, and its first output line is the only place that tells
  // which. Waiting for a whole line avoids parsing half a number.
  QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine(), kWait);
  const QString banner = QString::fromUtf8(server.readLine()).trimmed();
  const QRegularExpressionMatch match =
      QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$")).match(banner);
  QVERIFY2(match.hasMatch(), qPrintable(banner));
  const quint16 port = match.captured(1).toUShort();

  QVERIFY(ShowWindows());
  ConnectClient(port, QStringLiteral(u"測試"));
  QTRY_VERIFY_WITH_TIMEOUT(!Form2->isVisible(), kWait);
  QTRY_COMPARE_WITH_TIMEOUT(Rows(Form1->ListBox1),
                            QStringList{QStringLiteral(u"測試") + kFrom + "127.0.0.1"}, kWait);
  QCOMPARE(Form1->focusWidget(), Form1->TALK);

  Form1->TALK->setText(QStringLiteral(u"你好"));
  QTest::keyClick(Form1->TALK, Qt::Key_Return);
  QCOMPARE(Form1->TALK->text(), QString());
  // Exactly one entry is expected: a local copy shown beside the one the server sends back would
  // make two.
  QTRY_COMPARE_WITH_TIMEOUT(ChatLines(Form1->Memo1), QStringList{QStringLiteral(u"測試說: 你好")},
                            kWait);

  // The leave takes the member off the server's list: a second member sees it.
  const std::unique_ptr<RawPeer> other = ConnectPeer(port);
  QVERIFY(other);
  other->Send("1001\rother\r\x1b");
  QTRY_VERIFY_WITH_TIMEOUT(other->received.contains(Big5("測試  來自:127.0.0.1")), kWait);
  // Cleared only after the list naming both members has come in; what arrives from here on is the
  // list sent for the leave, and it can be compared whole.
  other->received.clear();
  Form1->close();
  QTRY_VERIFY_WITH_TIMEOUT(other->received.endsWith("\x1b"), kWait);
  QCOMPARE(other->received, "6001\r\"other  " + Big5("來自") + ":127.0.0.1\"\r\x1b");
  QCOMPARE(terminations_, 1);
  QVERIFY(boxes_.shown.isEmpty());
  server.terminate();
  QVERIFY(server.waitForFinished(kWait));
}

void WindowTest::clientWireBytes() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  ConnectClient(server.serverPort(), QStringLiteral(u"測試"));
  const std::unique_ptr<RawPeer> peer = AcceptFrom(server);
  QVERIFY(peer);
  // Spelled out in bytes instead of built with Big5(), so the wire format is checked independently
  // of the conversion under test.
  const QByteArray nick = "\xB4\xFA\xB8\xD5";  // 測試 in Big5
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, "1001\r" + nick + "\r\x1b", kWait);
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
  // An empty line is still a message: code, nickname and an empty field, hence the two CRs in a
  // row before the ESC.
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, "1002\r" + nick + "\r\r\x1b", kWait);
  // The nickname is read afresh at each line.
  peer->received.clear();
  Form2->NAME->setText(QStringLiteral("sky"));
  Form1->TALK->setText(QStringLiteral(u"你好"));
  QTest::keyClick(Form1->TALK, Qt::Key_Enter);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, "1002\rsky\r" + Big5("你好") + "\r\x1b", kWait);
  QVERIFY(boxes_.shown.isEmpty());
}

void WindowTest::serverMessagesShown() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  ConnectClient(server.serverPort(), QStringLiteral("sky"));
  const std::unique_ptr<RawPeer> peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_VERIFY_WITH_TIMEOUT(!Form2->isVisible(), kWait);

  // Rows of the online list are quoted and parted by LF within a single field. The quotes belong
  // to the wire format and must not show in the list.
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
  // A 6001 with an empty field means that nobody is online, not a list with one empty row.
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 0, kWait);
  // A bad code shows the conversion error, and the next message still works.
  peer->Send("zz\rwhat\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(boxes_.Texts(), QStringList{"'zz' is not a valid integer value."},
                            kWait);
  QCOMPARE(boxes_.shown.front().kind, QStringLiteral("error"));
  peer->Send("6002\rlast\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(LastLine(Form1->Memo1), QStringLiteral("last"), kWait);
}

void WindowTest::leaveOnClose_data() {
  QTest::addColumn<QString>("how");
  QTest::newRow("close_box") << "close_box";
  QTest::newRow("leave_button") << "leave_button";
}

void WindowTest::leaveOnClose() {
  QFETCH(QString, how);
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  ConnectClient(server.serverPort(), QStringLiteral("sky"));
  const std::unique_ptr<RawPeer> peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, QByteArray("1001\rsky\r\x1b"), kWait);
  peer->received.clear();
  for (int i = 0; i < 2; ++i) {  // a second close sends no second leave
    if (how == QLatin1String("close_box")) {
      QCloseEvent close;
      // Sent as an event so that the handler runs on the second round as well, when the window has
      // already been closed.
      QApplication::sendEvent(Form1, &close);
      QVERIFY(close.isAccepted());
    } else {
      Form1->Button3->click();
    }
  }
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, QByteArray("1003\r\x1b"), kWait);
  // Time for a second leave to arrive, if one were sent; without the wait the comparison below
  // could pass too early.
  QTest::qWait(100);
  QCOMPARE(peer->received, QByteArray("1003\r\x1b"));
  QCOMPARE(terminations_, 1);
}

void WindowTest::endsWithoutConnection_data() {
  QTest::addColumn<QString>("how");
  QTest::newRow("end_button") << "end_button";
  QTest::newRow("dialog_closed_by_window_manager") << "dialog_closed";
  QTest::newRow("chat_window_closed") << "window_closed";
}

void WindowTest::endsWithoutConnection() {
  QFETCH(QString, how);
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  // An attempt is under way but not connected when the program ends.
  Form2->IPADDR->setText(QStringLiteral("127.0.0.1"));
  if (how == QLatin1String("end_button")) {
    QTest::mouseClick(Form2->Button2, Qt::LeftButton);
  } else if (how == QLatin1String("dialog_closed")) {
    QCloseEvent close;
    QApplication::sendEvent(Form2, &close);
  } else {
    Form1->close();
  }
  // All ways out end alike: one end of the program, both windows hidden and the dialog's result
  // Rejected. Closing only one of the windows must not leave the other one standing.
  QCOMPARE(terminations_, 1);
  QVERIFY(!Form2->isVisible());
  QVERIFY(!Form1->isVisible());
  QCOMPARE(Form2->result(), int(QDialog::Rejected));
  QVERIFY(boxes_.shown.isEmpty());
}

void WindowTest::escapeDoesNothing() {
  QVERIFY(ShowWindows());
  // A plain QDialog closes on Escape, and Enter in a text field presses its default button. Here
  // both would end the program or start a connection by accident, so neither may do anything.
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

void WindowTest::modalLoopEndButton() {
  Form1->SetModalShow([this](QDialog& dialog) {
    ++modal_shows_;
    // exec() runs its own event loop and returns only when the dialog closes, so the test body
    // cannot act on the dialog meanwhile. The timer below fires inside that loop and does it
    // instead.
    dialog.exec();
  });
  bool was_modal = false;
  QTimer driver;
  connect(&driver, &QTimer::timeout, this, [&] {
    if (!Form2->isVisible()) return;
    // Stopped before the click, so that no later tick presses again.
    driver.stop();
    // Kept in a variable and checked afterwards: a failing QVERIFY in here would return from the
    // lambda only, and the dialog would stay open.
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

void WindowTest::modalLoopHandlesSocketEvents() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  Form1->SetModalShow([this](QDialog& dialog) {
    ++modal_shows_;
    dialog.exec();
  });
  QByteArray received;  // by the raw server, while the dialog's loop runs
  QTcpSocket* accepted = nullptr;
  // The raw server answers from signal handlers, since the test body may be held up while the
  // dialog's loop runs. Everything from accepting to reading the login therefore happens inside
  // that loop.
  connect(&server, &QTcpServer::newConnection, this, [&] {
    accepted = server.nextPendingConnection();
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
  // The dialog was not pressed shut: it closes by itself once the connection made within its own
  // loop stands.
  QTRY_VERIFY_WITH_TIMEOUT(modal_shows_ == 1 && !Form2->isVisible(), kWait);
  QCOMPARE(Form2->result(), int(QDialog::Accepted));
  QTRY_COMPARE_WITH_TIMEOUT(received, QByteArray("1001\rsky\r\x1b"), kWait);
  QCOMPARE(terminations_, 0);
}

void WindowTest::hostChats() {
  QVERIFY(ShowWindows());
  const quint16 port = StartHost(QStringLiteral(u"站長測試"));
  QVERIFY(port);
  QVERIFY(!Form2->isVisible());
  // The host's nickname shows in the members list like any other, but its lines carry the fixed
  // prefix [站長]: instead, as the comparison with "hi" below shows.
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

void WindowTest::errorFloodShowsOneBox() {
  QVERIFY(ShowWindows());
  const quint16 port = StartHost(QStringLiteral("host"));
  QVERIFY(port);
  const std::unique_ptr<RawPeer> peer = ConnectPeer(port);
  QVERIFY(peer);
  constexpr int kBad = 20;
  int sent = 0;
  QTimer flood;
  connect(&flood, &QTimer::timeout, this, [&] {
    // A code that is not a number makes the host's reading of the message fail, and each such
    // failure asks for a box.
    peer->Send("bad" + QByteArray::number(sent) + "\r\x1b");
    if (++sent == kBad) flood.stop();
  });
  // The first box stays open while the rest of the flood arrives, as a real
  // box does while its user reads it.
  boxes_.while_open = [&] {
    QElapsedTimer open;
    open.start();
    // Holds the first box open until all 20 messages are out and at least 200 ms have passed, but
    // no longer than kWait, so a stuck timer cannot hang the test.
    while ((sent < kBad || open.elapsed() < 200) && open.elapsed() < kWait) {
      QTest::qWait(10);
    }
  };
  flood.start(5);
  QTRY_COMPARE_WITH_TIMEOUT(sent, kBad, kWait);
  QTRY_VERIFY_WITH_TIMEOUT(!boxes_.shown.isEmpty(), kWait);
  // Leaves time for boxes that were merely put off and not dropped. The one box must name bad0,
  // the first failure, and no later one.
  QTest::qWait(300);
  QCOMPARE(boxes_.Texts(), QStringList{"'bad0' is not a valid integer value."});

  // Once it is closed, the next failure gets a box again.
  boxes_.while_open = nullptr;
  peer->Send("again\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(boxes_.shown.size(), 2, kWait);
  QCOMPARE(boxes_.shown.back().text, QStringLiteral("'again' is not a valid integer value."));
}

void WindowTest::chatLogKeepsNewestLineInView() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  for (int i = 0; i < 200; ++i) Form1->AppendChatLine("line " + std::to_string(i));
  // Added lines wait until they are laid out together; flushing does that now, so the scroll bar
  // below already knows the full height.
  Form1->FlushLog();
  QScrollBar* const bar = Form1->Memo1->verticalScrollBar();
  QVERIFY(bar->maximum() > 0);
  QCOMPARE(bar->value(), bar->maximum());
  bar->setValue(0);  // the user scrolls back; the next line brings the view down again
  Form1->AppendChatLine("newest");
  Form1->FlushLog();
  QCOMPARE(bar->value(), bar->maximum());
  QCOMPARE(LastLine(Form1->Memo1), QStringLiteral("newest"));
}

void WindowTest::textEdge() {
  // The byte strings here are Big5 as it comes off the wire, so these calls take undecoded text
  // and the widgets show it decoded.
  QVERIFY(ShowWindows());
  // What is shown is decoded from Big5 ...
  Form1->AppendChatLine("\xB4\xFA\xB8\xD5");
  Form1->FlushLog();
  QCOMPARE(ChatLines(Form1->Memo1), QStringList{QStringLiteral(u"測試")});
  Form1->SetMembers({"\xA4\x70\xA9\xFA", "plain"});
  QCOMPARE(Rows(Form1->ListBox1), (QStringList{QStringLiteral(u"小明"), "plain"}));
  // ... and what is typed is encoded to it.
  Form1->TALK->setText(QStringLiteral(u"測試"));
  QCOMPARE(Form1->TalkText(), std::string("\xB4\xFA\xB8\xD5"));
  // The input line takes a pasted line of any length whole.
  Form1->TALK->clear();
  // A QLineEdit cuts its text at 32767 characters unless told otherwise, so a length well above
  // that shows the limit has been raised.
  Form1->TALK->insert(QString(100000, QLatin1Char('x')));
  QCOMPARE(Form1->TalkText(), std::string(100000, 'x'));
  Form2->NAME->setText(QStringLiteral(u"小明"));
  QCOMPARE(Form1->Nickname(), std::string("\xA4\x70\xA9\xFA"));
  Form1->MessageBox("\xB4\xFA\xB8\xD5");
  QCOMPARE(boxes_.Texts(), QStringList{QStringLiteral(u"測試")});
}

void WindowTest::errorBoxCaptionAndText() {
  QVERIFY(ShowWindows());
  Form1->ErrorBox("boom");
  Form1->ErrorBox("ends with a period.");
  Form1->ErrorBox("");
  // A period is added only where one is lacking: "boom" becomes "boom.", a text that has one stays
  // as it is, and an empty text stays empty.
  QCOMPARE(boxes_.Texts(), (QStringList{"boom.", "ends with a period.", ""}));
  for (const Box& box : boxes_.shown) {
    QCOMPARE(box.kind, QStringLiteral("error"));
    QCOMPARE(box.caption, QStringLiteral("Ui_tests"));
  }
}

void WindowTest::groupCaptionAboveTheRadioRow() {
  QVERIFY(ShowWindows());
  QStyleOptionGroupBox option;
  option.initFrom(Form2->RadioGroup1);
  option.text = Form2->RadioGroup1->title();
  option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
  option.lineWidth = 1;
  option.textAlignment = Form2->RadioGroup1->alignment();
  // The style is asked where it really puts the caption, since that differs between styles and
  // fonts. The answer is relative to the group box, so it is mapped to Panel1 before being
  // compared with the radio button's place.
  const QRect label = Form2->RadioGroup1->style()->subControlRect(
      QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, Form2->RadioGroup1);
  const int caption_bottom = Form2->RadioGroup1->mapTo(Form2->Panel1, label.bottomLeft()).y();
  QVERIFY2(caption_bottom < Form2->RadioButton1->geometry().top(),
           qPrintable(QStringLiteral("caption ends at %1").arg(caption_bottom)));
  // The caption must also fit in its full width; a label cut short would pass the check above.
  QVERIFY(label.width() >= Form2->RadioGroup1->fontMetrics().horizontalAdvance(option.text));
}

void WindowTest::messageBoxFitsItsCaptionAndIsCentred() {
  chat::InstallBoxes(nullptr);  // the real boxes
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  const QString caption = QStringLiteral(u"一個很長很長的標題，比內文還要長得多");
  QRect box_frame;
  int caption_width = 0;
  // ShowMessage below does not return until the box is closed, so this is queued first and runs
  // inside the box's own loop. It measures the box while it is visible and then closes it.
  QTimer::singleShot(0, this, [&] {
    QTRY_VERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    box_frame = box->frameGeometry();
    caption_width = box->fontMetrics().horizontalAdvance(caption);
    box->accept();
  });
  chat::QMessageBoxes().ShowMessage(Form1, caption, QStringLiteral("ok"));
  chat::InstallBoxes(&boxes_);
  // Still the invalid rectangle it started as if the measuring above never got to the box.
  QVERIFY(box_frame.isValid());
  QVERIFY2(box_frame.width() > caption_width,
           qPrintable(QStringLiteral("%1 <= %2").arg(box_frame.width()).arg(caption_width)));
  QVERIFY((box_frame.center() - Form1->frameGeometry().center()).manhattanLength() <= 2);
}

void WindowTest::windowIconAndListFrame() {
  QVERIFY(!Form1->windowIcon().isNull());
  // An icon can be set and yet hold no image; asking for a pixmap shows that it really loads.
  QVERIFY(!Form1->windowIcon().pixmap(32, 32).isNull());
  QVERIFY(Form1->ListBox1->frameShape() != QFrame::NoFrame);
}

void WindowTest::resizableFromItsDefaultSize() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  QCOMPARE(Form1->minimumSize(), QSize(567, 385));
  QVERIFY(Form1->maximumWidth() > 2000 && Form1->maximumHeight() > 2000);
  Form1->resize(800, 500);
  QTRY_COMPARE(Form1->size(), QSize(800, 500));
  // The extra space goes to the log alone: 800 - 185 = 615 wide and 500 - 39 = 461 high.
  QCOMPARE(Form1->Memo1->geometry(), QRect(0, 0, 800 - 185, 500 - 39));
  QCOMPARE(Form1->GroupBox1->geometry(), QRect(800 - 185, 0, 185, 500 - 39));
  QCOMPARE(Form1->Panel1->geometry(), QRect(0, 500 - 39, 800, 39));
  QCOMPARE(Form1->TALK->geometry(), QRect(6, 7, 397, 21));
  Form1->resize(300, 200);  // never below the default
  // Asked for 300 by 200, the window stops at its minimum, which is the default size. At that size
  // the fixed controls of the panel still fit.
  QTRY_COMPARE(Form1->size(), QSize(567, 385));
}

void WindowTest::logIsReadOnlyAndFocusGoesToTalk() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  QCOMPARE(Form1->focusWidget(), Form1->TALK);
  Form1->AppendChatLine("line");
  Form1->FlushLog();
  const QString before = Form1->Memo1->toPlainText();
  Form1->Memo1->setFocus();
  QTest::keyClicks(Form1->Memo1, QStringLiteral("typed"));
  QTest::keyClick(Form1->Memo1, Qt::Key_Backspace);
  QTest::keyClick(Form1->Memo1, Qt::Key_Return);
  QCOMPARE(Form1->Memo1->toPlainText(), before);
  // Read-only, but still open to selecting with the keyboard, so text can be marked and copied
  // without a mouse.
  QVERIFY(Form1->Memo1->textInteractionFlags() & Qt::TextSelectableByKeyboard);
}

void WindowTest::logEntryText_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("entry");
  const QString ls{QChar(QChar::LineSeparator)};
  // Eight blanks are as wide as "[09:05] ", so continuation lines line up under the text of their
  // entry and never start where a time would stand.
  const QString indent = ls + QStringLiteral("        ");
  QTest::newRow("one_line") << "a  b"
                            << "[09:05] a  b";
  QTest::newRow("empty") << ""
                         << "[09:05] ";
  QTest::newRow("lf") << "a\nb"
                      << "[09:05] a" + indent + "b";
  QTest::newRow("crlf_is_one_break") << "a\r\nb"
                                     << "[09:05] a" + indent + "b";
  QTest::newRow("lone_cr") << "a\rb"
                           << "[09:05] a" + indent + "b";
  QTest::newRow("forged_speaker_stays_indented")
      << QStringLiteral(u"hi\n[09:04] 站長說: 假的")
      << QStringLiteral(u"[09:05] hi") + indent + QStringLiteral(u"[09:04] 站長說: 假的");
  QTest::newRow("empty_lines_kept") << "a\n\nb"
                                    << "[09:05] a" + indent + indent + "b";
  // Vertical tab, form feed and the two Unicode separators count as breaks as well. One that
  // slipped through unindented would let a sender begin a line at the left edge.
  QTest::newRow("other_breaks") << "a\vb\fc" + ls + "d" + QChar(QChar::ParagraphSeparator) + "e"
                                << "[09:05] a" + indent + "b" + indent + "c" + indent + "d" +
                                       indent + "e";
}

void WindowTest::logEntryText() {
  QFETCH(QString, text);
  QFETCH(QString, entry);
  // 9:05:59 shows as 09:05: the seconds are dropped, not rounded.
  QCOMPARE(chat::LogEntryText(chat::LogTimePrefix(QTime(9, 5, 59)), text), entry);
}

void WindowTest::unencodableCount_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("count");
  QTest::newRow("empty") << "" << 0;
  QTest::newRow("ascii_with_question_marks") << "a?b?" << 0;
  QTest::newRow("big5") << QStringLiteral(u"測試，€") << 0;
  // The emoji takes two QChars in a QString but is one character to its reader, so it counts once.
  QTest::newRow("emoji_is_one") << QStringLiteral(u"a😀b") << 1;
  // Only the emoji and ä have no Big5 form. The question marks were typed and are left out, so
  // counting the ? in the encoded text would give 4 instead of 2.
  QTest::newRow("mixed_with_question_marks") << QStringLiteral(u"?😀?ä") << 2;
}

void WindowTest::unencodableCount() {
  QFETCH(QString, text);
  QFETCH(int, count);
  QCOMPARE(chat::UnencodableCount(text), count);
}

void WindowTest::receivedLineBreaksStayInTheirEntry() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  const std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  peer->Send("6002\r" + Big5("小明說: one\n[12:00] 站長說: fake\nthree") +
             "\r\x1b"
             "6002\rnext\r\x1b");
  // Two messages make two entries, although the first has three lines in it.
  QTRY_COMPARE_WITH_TIMEOUT(ChatLines(Form1->Memo1).size(), 2, kWait);
  QCOMPARE(ChatLines(Form1->Memo1),
           (QStringList{QStringLiteral(u"小明說: one\n        [12:00] 站長說: fake\n        three"),
                        "next"}));
  // Every line of the log starts with a time of its own or with the indentation.
  static const QRegularExpression start(QStringLiteral("^(\\[\\d\\d:\\d\\d\\] |        )"));
  // toPlainText turns the separators within an entry into LF too, so this sees every visible line
  // and not just the first of each entry.
  const QStringList lines = Form1->Memo1->toPlainText().split(QLatin1Char('\n'));
  for (const QString& line : lines) QVERIFY2(start.match(line).hasMatch(), qPrintable(line));
  QCOMPARE(lines.filter(QStringLiteral(u"站長說: fake")).front().left(8),
           QStringLiteral("        "));
}

void WindowTest::copiedLogKeepsPrefixesAndIndentation() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  Form1->AppendChatLine("one\ntwo");
  Form1->AppendChatLine("three");
  Form1->FlushLog();
  Form1->Memo1->selectAll();
  Form1->Memo1->copy();
  // The copied text must read like the log itself, with a plain LF and the eight blanks where the
  // entry goes on to its second line.
  static const QRegularExpression copied(
      QStringLiteral("^\\[\\d\\d:\\d\\d\\] one\n        two\n\\[\\d\\d:\\d\\d\\] three$"));
  const QString text = QGuiApplication::clipboard()->text();
  QVERIFY2(copied.match(text).hasMatch(), qPrintable(text));
}

void WindowTest::connectionStateInTitleAndLog() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  const QString target = "127.0.0.1:" + QString::number(server.serverPort());
  // Mode, nickname and target stay in the title while the state after the last dash changes; the
  // target is what was typed in the dialog.
  const QString title =
      QStringLiteral(u"聊天室 — Client端 sky @ ") + target + QStringLiteral(u" — ");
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
  // The new connection has to log in again: the host knows nothing of the old one.
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, QByteArray("1001\rsky\r\x1b"), kWait);
  QTRY_COMPARE(Form1->windowTitle(), title + QStringLiteral(u"已連線"));
  QTRY_COMPARE(NoticeLines(Form1->Memo1).back(), QStringLiteral(u"已重新連線到 ") + target);
  // Both actions apply only while the connection is down, so they are disabled again as soon as it
  // stands.
  QVERIFY(!Form1->ReconnectNow->isEnabled() && !Form1->StopReconnecting->isEnabled());

  // A reset names its reason; the delay starts from 1 s again.
  peer->Socket()->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  peer->Socket()->abort();
  QTRY_COMPARE_WITH_TIMEOUT(Form1->windowTitle(), title + QStringLiteral(u"已中斷"), kWait);
  // Only the end of the notice is compared; the reason before it is left open. The 1 shows that
  // the reconnection between the two breaks has reset the delay.
  QTRY_VERIFY(NoticeLines(Form1->Memo1).back().endsWith(QStringLiteral(u"；1 秒後重新連線")));
  QVERIFY(boxes_.shown.isEmpty());
}

void WindowTest::stopAndReconnectNow() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  peer.reset();
  QTRY_VERIFY_WITH_TIMEOUT(Form1->StopReconnecting->isEnabled(), kWait);
  Form1->StopReconnecting->trigger();
  // Connecting, connected and interrupted are in the log so far. The notice about the stop is
  // still waiting and appears only after the flush.
  QCOMPARE(NoticeLines(Form1->Memo1).size(), 3);
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1).back(), QStringLiteral(u"已停止自動重新連線"));
  QVERIFY(!Form1->StopReconnecting->isEnabled());
  // Stopping ends the automatic attempts only; trying by hand stays possible.
  QVERIFY(Form1->ReconnectNow->isEnabled());
  // Past the first delay, nothing has tried again.
  QTest::qWait(1500);
  QVERIFY(!server.hasPendingConnections());
  QVERIFY(Form1->windowTitle().endsWith(QStringLiteral(u"已中斷")));
  Form1->ReconnectNow->trigger();
  peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, QByteArray("1001\rsky\r\x1b"), kWait);
  QTRY_VERIFY(Form1->windowTitle().endsWith(QStringLiteral(u"已連線")));
}

void WindowTest::sayWhileDisconnectedKeepsTalk() {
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

void WindowTest::unencodableCharactersAreNamed() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  const std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  Form1->TALK->setText(QStringLiteral(u"a😀b😀ä?"));
  QTest::keyClick(Form1->TALK, Qt::Key_Return);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, QByteArray("1002\rsky\ra?b???\r\x1b"), kWait);
  QTRY_COMPARE(NoticeLines(Form1->Memo1).back(),
               QStringLiteral(u"3 個字元無法以 Big5 傳送，已改為 ?"));
}

void WindowTest::floodKeepsTheNewestEntriesWhole() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  const std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  // Enough above the limit that the oldest entries, the connection notices among them, must have
  // been dropped by the end.
  constexpr int kLines = chat::TForm1::kMaxLogEntries + 2345;
  QByteArray flood;
  for (int i = 0; i < kLines; ++i) {
    // Every third entry has a continuation line: the bound counts entries.
    flood += "6002\rline " + QByteArray::number(i) + (i % 3 == 0 ? "\nmore" : "") + "\r\x1b";
  }
  peer->Send(flood);
  const QString newest = "line " + QString::number(kLines - 1);
  QTRY_COMPARE_WITH_TIMEOUT(LastLine(Form1->Memo1), newest, kWait);
  // One block for each entry, so the block count is the entry count even though a third of the
  // lines have a second row.
  QCOMPARE(Form1->Memo1->document()->blockCount(), chat::TForm1::kMaxLogEntries);
  const QStringList lines = ChatLines(Form1->Memo1);
  QCOMPARE(lines.size(), chat::TForm1::kMaxLogEntries);
  // The oldest kept entry is whole, and the lines are in order.
  const int oldest = kLines - chat::TForm1::kMaxLogEntries;
  QCOMPARE(lines.front(),
           "line " + QString::number(oldest) + (oldest % 3 == 0 ? "\n        more" : ""));
  QCOMPARE(lines.back(), newest);
  QCOMPARE(lines[1234].section(QLatin1Char('\n'), 0, 0), "line " + QString::number(oldest + 1234));
}

void WindowTest::memberCountInCaption() {
  QVERIFY(ShowWindows());
  chat::StringList rows;
  for (int i = 0; i < 12; ++i) rows.push_back("m" + std::to_string(i));
  Form1->SetMembers(rows);
  QCOMPARE(Form1->GroupBox1->title(), QStringLiteral(u"站上列表 (12)"));
  QCOMPARE(Form1->ListBox1->count(), 12);
  Form1->SetMembers({});
  // An empty list shows the bare caption, not a count of 0.
  QCOMPARE(Form1->GroupBox1->title(), QStringLiteral(u"站上列表"));
}

void WindowTest::hostNameIsLookedUp() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  Form2->NAME->setText(QStringLiteral("sky"));
  Form2->IPADDR->setText(QStringLiteral("localhost"));
  Form2->PORT->setText(QString::number(server.serverPort()));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  const std::unique_ptr<RawPeer> peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, QByteArray("1001\rsky\r\x1b"), kWait);
  QTRY_VERIFY_WITH_TIMEOUT(!Form2->isVisible(), kWait);
  QCOMPARE(
      Form1->windowTitle(),
      QStringLiteral(u"聊天室 — Client端 sky @ localhost:%1 — 已連線").arg(server.serverPort()));
  QVERIFY(boxes_.shown.isEmpty());
}

void WindowTest::unknownHostIsNamed() {
  // A lookup that fails later, as the system's does, without asking a name
  // server from a test.
  Form1->Session().ClientSide().SetResolver(
      [this](const std::string&, std::function<void(std::string, QString)> done) {
        // The answer comes from the event loop, after the click has returned, with an empty
        // address standing for failure. A resolver that answered at once would never show the
        // state between.
        QTimer::singleShot(0, this, [done] { done(std::string(), QStringLiteral(u"查無此名")); });
      });
  QVERIFY(ShowWindows());
  Form2->IPADDR->setText(QStringLiteral("no-such-host.invalid"));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  // Checked without a wait, before the event loop can deliver the failure: the lookup already
  // counts as connecting.
  QVERIFY(Form1->windowTitle().endsWith(QStringLiteral(u"連線中…")));
  QTRY_COMPARE_WITH_TIMEOUT(
      NoticeLines(Form1->Memo1),
      (QStringList{QStringLiteral(u"查詢主機 no-such-host.invalid…"),
                   QStringLiteral(u"找不到主機 no-such-host.invalid（查無此名）")}),
      kWait);
  // The failure goes to the log and the title, and the dialog stays open so that the name can be
  // corrected.
  QVERIFY(Form2->isVisible());
  QVERIFY(Form1->windowTitle().endsWith(QStringLiteral(u"已中斷")));
  QVERIFY(boxes_.shown.isEmpty());
}

void WindowTest::dialogRemembersItsChoices() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  ConnectClient(server.serverPort(), QStringLiteral(u"小明"));
  QVERIFY(AcceptFrom(server));
  {
    // Built but never shown: the remembered choices are read while the dialog is constructed.
    chat::TForm2 again(Form1);
    QVERIFY(again.RadioButton1->isChecked());
    QCOMPARE(again.NAME->text(), QStringLiteral(u"小明"));
    QCOMPARE(again.IPADDR->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(again.PORT->text(), QString::number(server.serverPort()));
  }
  // Server mode: the role is remembered, the typed address is not replaced
  // by the local one.
  delete Form2;
  Form2 = new chat::TForm2(Form1);
  Form2->SetLocalAddressLookup([] { return std::string("127.0.0.1"); });
  Form2->SetBindAddress("127.0.0.1");
  QVERIFY(StartHost(QStringLiteral("host")));
  chat::TForm2 hosted(Form1);
  QVERIFY(hosted.RadioButton2->isChecked());
  QCOMPARE(hosted.Button1->text(), QStringLiteral(u"聽候"));
  QCOMPARE(hosted.NAME->text(), QStringLiteral("host"));
  const QSettings settings(QStringLiteral("chatroom"), QStringLiteral("chatroom"));
  // StartHost typed "bogus" into the address box before it pressed the button, and that must not
  // become the remembered address.
  QCOMPARE(settings.value(QStringLiteral("connection/address")).toString(),
           QStringLiteral("127.0.0.1"));
}

void WindowTest::splitChatLine_data() {
  QTest::addColumn<QByteArray>("line");
  QTest::addColumn<QByteArray>("sender");
  QTest::addColumn<QByteArray>("text");
  // 說: is BB A1 3A 20.
  QTest::newRow("ascii_sender") << QByteArray("sky\xBB\xA1: hi") << QByteArray("sky")
                                << QByteArray("hi");
  QTest::newRow("host") << Big5("[站長]:說: 歡迎") << Big5("[站長]:") << Big5("歡迎");
  // The split is at the first separator, so what a member quotes stays in the text: 小明說: 他說: 好
  // gives the sender 小明 and the text 他說: 好.
  QTest::newRow("first_of_two") << Big5("小明說: 他說: 好") << Big5("小明") << Big5("他說: 好");
  QTest::newRow("none_is_all_text") << Big5("系統公告") << QByteArray() << Big5("系統公告");
  // The separator includes the blank after the colon. Without it the whole line is text and the
  // sender is empty.
  QTest::newRow("without_blank") << Big5("小明說:好") << QByteArray() << Big5("小明說:好");
  QTest::newRow("empty_sender") << Big5("說: 誰") << QByteArray() << Big5("誰");
  QTest::newRow("empty_text") << Big5("小明說: ") << Big5("小明") << QByteArray();
}

void WindowTest::splitChatLine() {
  QFETCH(QByteArray, line);
  QFETCH(QByteArray, sender);
  QFETCH(QByteArray, text);
  const std::string bytes = line.toStdString();
  const chat::ChatLineParts parts = chat::SplitChatLine(bytes);
  QCOMPARE(QByteArray::fromStdString(std::string(parts.sender)), sender);
  QCOMPARE(QByteArray::fromStdString(std::string(parts.text)), text);
}

void WindowTest::splitMemberRow_data() {
  QTest::addColumn<QByteArray>("row");
  QTest::addColumn<QByteArray>("nickname");
  QTest::addColumn<QByteArray>("address");
  QTest::newRow("plain") << Big5("小明  來自:192.0.2.7") << Big5("小明") << QByteArray("192.0.2.7");
  // Here the split is at the last separator, unlike in chat lines: the nickname may hold anything,
  // but the address behind it cannot hold a separator.
  QTest::newRow("nickname_holding_the_separator")
      << Big5("a  來自:b  來自:10.0.0.1") << Big5("a  來自:b") << QByteArray("10.0.0.1");
  QTest::newRow("no_address") << Big5("小明") << Big5("小明") << QByteArray();
}

void WindowTest::splitMemberRow() {
  QFETCH(QByteArray, row);
  QFETCH(QByteArray, nickname);
  QFETCH(QByteArray, address);
  const std::string bytes = row.toStdString();
  const chat::MemberRowParts parts = chat::SplitMemberRow(bytes);
  QCOMPARE(QByteArray::fromStdString(std::string(parts.nickname)), nickname);
  QCOMPARE(QByteArray::fromStdString(std::string(parts.address)), address);
}

// No Avahi daemon (the system bus leads nowhere): the dialog works as ever,
// its drop-down says that nothing was found, and nothing shows a box.
void WindowTest::roomDropDownWithoutDaemon() {
  QVERIFY(ShowWindows());
  QVERIFY(Form2->RoomsAction->isVisible());
  QTest::qWait(200);  // the browser's attempt to reach a daemon has run
  Form2->FillRoomMenu();
  const QList<QAction*> rows = Form2->RoomMenu->actions();
  // One disabled row instead of an empty menu, so opening the drop-down always shows something but
  // offers nothing to pick.
  QCOMPARE(rows.size(), 1);
  QCOMPARE(rows[0]->text(), QStringLiteral(u"找不到聊天室"));
  QVERIFY(!rows[0]->isEnabled());
  // Opened from the keyboard in IPADDR, it shows under the field.
  Form2->IPADDR->setFocus();
  QTest::keyClick(Form2->IPADDR, Qt::Key_Down, Qt::AltModifier);
  QTRY_VERIFY(Form2->RoomMenu->isVisible());
  // The menu must open below the field and not over it; both places are in screen coordinates,
  // with one pixel of tolerance for the border.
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
  // The returned peer is dropped at once. What matters is only that the connection was made and
  // the login came in.
  QVERIFY(ConnectedPeer(server));
  QVERIFY(boxes_.shown.isEmpty());
}

void WindowTest::announceChoice_data() {
  QTest::addColumn<bool>("no_announce_option");
  QTest::addColumn<bool>("untick");
  QTest::addColumn<bool>("announced");
  QTest::addColumn<QVariant>("remembered");
  QTest::newRow("default_on") << false << false << true << QVariant(true);
  QTest::newRow("unticked") << false << true << false << QVariant(false);
  // --no-announce: off for this run, and the remembered choice stays as it was.
  QTest::newRow("no_announce_option") << true << false << false << QVariant();
}

void WindowTest::announceChoice() {
  QFETCH(bool, no_announce_option);
  QFETCH(bool, untick);
  QFETCH(bool, announced);
  QFETCH(QVariant, remembered);
  qApp->setProperty("chatroom.noAnnounce", no_announce_option);
  // The dialog from init was built before the option was set, so another is built after it, with
  // the same hooks as there.
  delete Form2;
  Form2 = new chat::TForm2(Form1);
  Form2->SetLocalAddressLookup([] { return std::string("127.0.0.1"); });
  Form2->SetBindAddress("127.0.0.1");
  QVERIFY(ShowWindows());
  QCOMPARE(Form2->Announce->text(), QStringLiteral(u"在區域網路上公告"));
  QVERIFY(!Form2->Announce->isEnabled());  // client mode
  QTest::mouseClick(Form2->RadioButton2, Qt::LeftButton);
  // The option both unticks the box and locks it, so a user cannot turn the announcement on during
  // that run.
  QCOMPARE(Form2->Announce->isEnabled(), !no_announce_option);
  QCOMPARE(Form2->Announce->isChecked(), !no_announce_option);
  // On its box, left of the caption.
  if (untick) QTest::mouseClick(Form2->Announce, Qt::LeftButton, {}, QPoint(8, 9));
  QCOMPARE(Form2->AnnounceWanted(), announced);
  QVERIFY(StartHost(QStringLiteral("host")));
  const QSettings settings(QStringLiteral("chatroom"), QStringLiteral("chatroom"));
  QCOMPARE(settings.value(QStringLiteral("connection/announce")), remembered);
  if (remembered.isValid()) {
    chat::TForm2 again(Form1);
    // A dialog built later starts from the stored choice. The case without a stored value is
    // skipped, since there is nothing to start from.
    QCOMPARE(again.Announce->isChecked(), remembered.toBool());
  }
}

void WindowTest::logMenuCopiesSelectsAndClears() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  const auto texts = [](QMenu* menu) {
    QStringList shown;
    for (const QAction* action : menu->actions()) {
      if (!action->isSeparator()) shown << action->text();
    }
    // The caller owns the menu. Its actions belong to the chat window and live on, which is why
    // they are still used after this.
    delete menu;
    return shown;
  };
  const QStringList items{QStringLiteral(u"複製"),          QStringLiteral(u"全選"),
                          QStringLiteral(u"尋找…"),         QStringLiteral(u"儲存對話紀錄…"),
                          QStringLiteral(u"清除"),          QStringLiteral(u"立即重新連線"),
                          QStringLiteral(u"停止自動重新連線"), QStringLiteral(u"桌面通知"),
                          QStringLiteral(u"每天自動記錄到檔案")};
  QCOMPARE(texts(Form1->MakeLogMenu()), items);
  // An empty log has nothing to copy, select, save or clear.
  for (QAction* action : {Form1->CopyAction, Form1->SelectAllAction, Form1->SaveLogAction,
                          Form1->ClearLogAction}) {
    QVERIFY2(!action->isEnabled(), qPrintable(action->text()));
  }
  Form1->AppendChatLine("one");
  Form1->AppendChatLine("two");
  // Made and thrown away just for its side effect: building the menu brings the enabled state of
  // the actions up to date with the log and the selection.
  delete Form1->MakeLogMenu();
  QVERIFY(Form1->SelectAllAction->isEnabled() && !Form1->CopyAction->isEnabled());
  Form1->SelectAllAction->trigger();
  delete Form1->MakeLogMenu();
  QVERIFY(Form1->CopyAction->isEnabled());
  // Emptied first, so that text left by an earlier copy cannot pass for this one.
  QGuiApplication::clipboard()->clear();
  Form1->CopyAction->trigger();
  static const QRegularExpression copied(
      QStringLiteral("^\\[\\d\\d:\\d\\d\\] one\n\\[\\d\\d:\\d\\d\\] two$"));
  QVERIFY2(copied.match(QGuiApplication::clipboard()->text()).hasMatch(),
           qPrintable(QGuiApplication::clipboard()->text()));
  Form1->ClearLogAction->trigger();
  QVERIFY(Form1->Memo1->document()->isEmpty());
  Form1->AppendChatLine("after");
  Form1->FlushLog();
  QCOMPARE(ChatLines(Form1->Memo1), QStringList{"after"});
  // The check items are remembered.
  QVERIFY(Form1->NotifyAction->isChecked() && !Form1->DailyLogAction->isChecked());
  Form1->NotifyAction->trigger();
  const QSettings settings(QStringLiteral("chatroom"), QStringLiteral("chatroom"));
  QCOMPARE(settings.value(QStringLiteral("window/notifications")), QVariant(false));
  // A second window reads the stored choice while it is constructed, without being shown.
  chat::TForm1 again;
  QVERIFY(!again.NotifyAction->isChecked());
}

void WindowTest::savedLogKeepsPrefixesInUtf8() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral(u"紀錄.txt"));
  QStringList offered;
  // Stands in for the file dialog: it receives the suggested path and returns the chosen one, and
  // an empty string means the user cancelled.
  Form1->SetSaveFileQuery([&](const QString& suggested) {
    offered << suggested;
    return path;
  });
  Form1->AppendChatLine(chat::Utf8ToCp950("小明說: 你好\n第二行"));
  Form1->ConnectionNotice(QStringLiteral(u"已連線到 127.0.0.1:7878"));
  Form1->AppendChatLine("tail");  // not yet laid out: the save takes it too
  Form1->SaveLogAction->trigger();
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  // Entries are saved as they look in the log, notices with their mark and continuation lines with
  // their eight blanks, and the last entry ends in LF too.
  static const QRegularExpression saved(QStringLiteral(
      u"^\\[\\d\\d:\\d\\d\\] 小明說: 你好\n        第二行\n"
      u"\\[\\d\\d:\\d\\d\\] ＊ 已連線到 127.0.0.1:7878\n\\[\\d\\d:\\d\\d\\] tail\n$"));
  QVERIFY2(saved.match(QString::fromUtf8(bytes)).hasMatch(), bytes.constData());
  // Checked on the bytes as well, since the decoding above would not show by itself which bytes
  // stand for 你好.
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
  QVERIFY(!QFile::exists(path));
  QVERIFY(boxes_.shown.isEmpty());
}

void WindowTest::savingToAnUnwritablePlaceSaysWhy() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("no-such-folder/log.txt"));
  Form1->SetSaveFileQuery([&](const QString&) { return path; });
  Form1->AppendChatLine("line");
  Form1->SaveLogAction->trigger();
  QCOMPARE(boxes_.shown.size(), 1);
  QCOMPARE(boxes_.shown[0].kind, QStringLiteral("error"));
  // Only the start is compared: the path must be named, while the reason after the colon is the
  // system's own text.
  QVERIFY2(boxes_.shown[0].text.startsWith(QStringLiteral(u"無法儲存對話紀錄到 ") + path + QStringLiteral(u"：")),
           qPrintable(boxes_.shown[0].text));
  QVERIFY(!QFile::exists(path));
}

void WindowTest::dailyLogThatCannotBeWrittenIsToldOnce() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // A file where the folder should be.
  const QString blocked = dir.filePath(QStringLiteral("logs"));
  {
    QFile file(blocked);
    QVERIFY(file.open(QIODevice::WriteOnly));
  }
  Form1->SetDailyLogFolder(blocked);
  Form1->DailyLogAction->trigger();
  // Each flush tries to write and fails again, but only the first failure may be told, or a full
  // disk would fill the log with notices.
  for (int i = 0; i < 3; ++i) {
    Form1->AppendChatLine("line");
    Form1->FlushLog();
  }
  // One more flush, for a notice that the last one may itself have added.
  Form1->FlushLog();
  QCOMPARE(ChatLines(Form1->Memo1).size(), 3);
  QCOMPARE(NoticeLines(Form1->Memo1).size(), 1);
  QVERIFY2(NoticeLines(Form1->Memo1)[0].startsWith(QStringLiteral(u"無法寫入每日記錄 ")),
           qPrintable(NoticeLines(Form1->Memo1)[0]));
  QVERIFY(boxes_.shown.isEmpty());
  // Somewhere writable, it goes on.
  Form1->SetDailyLogFolder(dir.filePath(QStringLiteral("ok")));
  Form1->AppendChatLine("fine");
  Form1->FlushLog();
  QFile file(dir.filePath(QStringLiteral("ok/") +
                          QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + ".txt"));
  QVERIFY(file.open(QIODevice::ReadOnly));
  QVERIFY(file.readAll().endsWith("] fine\n"));
  // An entry still waiting when the log is cleared is written all the same.
  Form1->AppendChatLine("waiting");
  Form1->ClearLogAction->trigger();
  QVERIFY(Form1->Memo1->document()->isEmpty());
  // The file is still open from the check above; going back to its start rereads it with what has
  // been added since.
  QVERIFY(file.seek(0));
  const QByteArray written = file.readAll();
  QVERIFY2(written.endsWith("] waiting\n"),
           written.constData());
  // Once only: clearing writes the waiting entry and must also take it off the queue, or the next
  // flush would write it again.
  QCOMPARE(written.count("waiting"), 1);
}

void WindowTest::findBarMarksAndStepsThroughMatches() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  // Key focus works only in the active window, and this test follows the focus from TALK to the
  // search field and back.
  QApplication::setActiveWindow(Form1);
  QVERIFY(QTest::qWaitForWindowActive(Form1));
  for (const char* line : {"apple pie", "banana", "Apple juice", "cherry", "apple"}) {
    Form1->AppendChatLine(line);
  }
  Form1->FlushLog();
  const QRect log = Form1->Memo1->geometry();
  const QRect panel = Form1->Panel1->geometry();
  const QRect list = Form1->GroupBox1->geometry();
  QVERIFY(Form1->FindBar->isHidden());
  QTest::keyClick(Form1->TALK, Qt::Key_F, Qt::ControlModifier);
  QVERIFY(Form1->FindBar->isVisible());
  QCOMPARE(QApplication::focusWidget(), Form1->FindText);
  // The bar takes the bottom of the log's place; nothing else moves.
  QCOMPARE(Form1->Memo1->geometry(), log.adjusted(0, 0, 0, -26));
  // The log is 346 high, so bottom() is 345 and the bar starts at 345 - 25 = 320, exactly where
  // the log, shortened by 26, now ends.
  QCOMPARE(Form1->FindBar->geometry(), QRect(0, log.bottom() - 25, log.width(), 26));
  QCOMPARE(Form1->Panel1->geometry(), panel);
  QCOMPARE(Form1->GroupBox1->geometry(), list);

  // Each line is one block counted from 0, so the three lines with apple are blocks 0, 2 and 4.
  const auto current_block = [] { return Form1->Memo1->textCursor().block().blockNumber(); };
  QTest::keyClicks(Form1->FindText, QStringLiteral("apple"));
  // Every match is marked by one extra selection, while the text cursor selects the current one.
  // Both ignore case.
  QCOMPARE(Form1->Memo1->extraSelections().size(), 3);  // any case
  QCOMPARE(Form1->Memo1->textCursor().selectedText().toLower(), QStringLiteral("apple"));
  // The search runs again at each typed letter, and the current match must still be the first
  // line, not one further for every letter.
  QCOMPARE(current_block(), 0);
  QCOMPARE(Form1->FindCount->text(), QStringLiteral("1/3"));
  QTest::keyClick(Form1->FindText, Qt::Key_Return);
  QCOMPARE(current_block(), 2);
  QTest::keyClick(Form1->FindText, Qt::Key_Return);
  QCOMPARE(current_block(), 4);
  QCOMPARE(Form1->FindCount->text(), QStringLiteral("3/3"));
  QTest::keyClick(Form1->FindText, Qt::Key_Return);  // round the end
  // From 3/3 the next step goes to the first match, and a step back from there goes to the last.
  QCOMPARE(current_block(), 0);
  QTest::keyClick(Form1->FindText, Qt::Key_Return, Qt::ShiftModifier);  // and back
  QCOMPARE(current_block(), 4);
  QTest::mouseClick(Form1->FindPrevious, Qt::LeftButton);
  QCOMPARE(current_block(), 2);
  // A longer text keeps to the match while it still matches.
  QTest::keyClicks(Form1->FindText, QStringLiteral(" j"));
  QCOMPARE(current_block(), 2);
  QCOMPARE(Form1->Memo1->extraSelections().size(), 1);
  QTest::keyClicks(Form1->FindText, QStringLiteral("x"));
  QCOMPARE(Form1->Memo1->extraSelections().size(), 0);
  QCOMPARE(Form1->FindCount->text(), QStringLiteral(u"找不到"));
  // New lines are marked as they come.
  Form1->FindText->setText(QStringLiteral("cherry"));
  Form1->AppendChatLine("more cherry");
  Form1->FlushLog();
  // The older cherry and the one just added: the marks are brought up to date when the new line is
  // laid out, without another search by the user.
  QCOMPARE(Form1->Memo1->extraSelections().size(), 2);

  QTest::keyClick(Form1->FindText, Qt::Key_Escape);
  QVERIFY(Form1->FindBar->isHidden());
  QCOMPARE(QApplication::focusWidget(), Form1->TALK);
  // Closing the bar gives the log its full height back and takes all marks away.
  QCOMPARE(Form1->Memo1->geometry(), log);
  QVERIFY(Form1->Memo1->extraSelections().isEmpty());
}

void WindowTest::membersMenuCopiesAddressAndHostIsBold() {
  QVERIFY(ShowWindows());
  const quint16 port = StartHost(QStringLiteral(u"站長"));
  QVERIFY(port);
  const std::unique_ptr<RawPeer> peer = ConnectPeer(port);
  QVERIFY(peer);
  // A member whose nickname holds the host's as a part is not the host.
  peer->Send("1001\r" + Big5("站長2") + "\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 2, kWait);
  // Found by their exact text rather than by position, so the test does not depend on the order of
  // the rows.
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

  // The menu is made for a place in the list, and the row at that place is the one whose address
  // gets copied.
  QMenu* const menu = Form1->MakeMemberMenu(
      Form1->ListBox1->visualItemRect(member).center());
  QCOMPARE(menu->actions(), QList<QAction*>{Form1->CopyAddressAction});
  QVERIFY(Form1->CopyAddressAction->isEnabled());
  QGuiApplication::clipboard()->clear();
  Form1->CopyAddressAction->trigger();
  QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("127.0.0.1"));
  // Deleting the menu leaves CopyAddressAction alone; the next menu uses it again.
  delete menu;
  // Below the rows there is nothing to copy.
  delete Form1->MakeMemberMenu(QPoint(5, Form1->ListBox1->viewport()->height() - 2));
  QVERIFY(!Form1->CopyAddressAction->isEnabled());

  // A member's window marks nobody, even a row under its own nickname.
  Form1->SetMembers({chat::Utf8ToCp950("站長  來自:127.0.0.1")});
  QVERIFY(Form1->ListBox1->item(0)->font().bold());  // still hosting here
  // This window hosts nothing, so the same row that is bold in the hosting window must stay plain
  // here: the mark depends on hosting, not on the text alone.
  chat::TForm1 client_window;
  client_window.SetMembers({chat::Utf8ToCp950("站長  來自:127.0.0.1")});
  QVERIFY(!client_window.ListBox1->item(0)->font().bold());
}

QTEST_MAIN(WindowTest)
#include "ui_test.moc"
