// SPDX-License-Identifier: MIT
// Nothing typed is lost: keys, pastes and an input method's composition that
// reach the read-only log or the members list go on to TALK, while the log's
// own shortcuts stay with the log.

#include <QInputMethodEvent>
#include <QKeyEvent>

#include "ui/room_tray.h"
#include "ui/talk_forwarding.h"
#include "ui/tests/window_test.h"

// Drives the chat window as a user at the keyboard would and checks where each key, paste or
// composition ends up: in TALK, in a menu, or with the log. One table test asks chat::IsTyping
// about single key events. The others call Chatting first, which connects the window to a raw
// loopback server, so that what is finally said can be compared byte for byte in `peer->received`.
// WindowTest makes new windows and a new session before each test.
class TypingTest : public WindowTest {
  Q_OBJECT

 private slots:
  // Qt Test pairs a test with its rows by the `_data` suffix and runs it once per row, so the two
  // names must change together.
  void whatIsTyping_data();
  void whatIsTyping();
  void typedLineIsSentWhereverTheFocusWas_data();
  void typedLineIsSentWhereverTheFocusWas();
  void pasteInTheLogGoesToTalk();
  void shortcutsStayWithTheLog();
  void compositionInTheLogLandsWholeInTalk();
  void menuKeysOpenTheMembersMenu_data();
  void menuKeysOpenTheMembersMenu();
  void f10OpensTheConnectionMenu();

 private:
  // The window in client mode against `server`, the dialog closed: the
  // accepted peer with its login read.
  std::unique_ptr<RawPeer> Chatting(QTcpServer& server);
};

namespace {

// The start of a said line as the peer receives it. The tests append the Big5 text and "\r\x1b" to
// get the whole message.
const QByteArray kSaySky = QByteArrayLiteral("1002\rsky\r");

QKeyEvent Key(Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& text) {
  return QKeyEvent(QEvent::KeyPress, key, modifiers, text);
}

}  // namespace

// Gives nullptr on failure, since QVERIFY can only return from a void function; the callers check
// the result themselves. ConnectedPeer logs in as "sky" and clears the login from `received`, so
// afterwards it holds just what came later.
std::unique_ptr<RawPeer> TypingTest::Chatting(QTcpServer& server) {
  if (!server.listen(QHostAddress::LocalHost, 0) || !ShowWindows()) return nullptr;
  std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  // The dialog has to be gone before the chat window is made active, or the focus checks would not
  // be about Form1.
  if (!peer || !QTest::qWaitFor([] { return !Form2->isVisible(); }, kWait)) return nullptr;
  QApplication::setActiveWindow(Form1);
  if (!QTest::qWaitForWindowActive(Form1)) return nullptr;
  return peer;
}

void TypingTest::whatIsTyping_data() {
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("modifiers");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("typing");
  // Key and modifiers travel as int, and whatIsTyping casts them back to their Qt types.
  const int none = Qt::NoModifier;
  QTest::newRow("letter") << int(Qt::Key_A) << none << "a" << true;
  QTest::newRow("shifted_letter") << int(Qt::Key_A) << int(Qt::ShiftModifier) << "A" << true;
  QTest::newRow("keypad_digit") << int(Qt::Key_5) << int(Qt::KeypadModifier) << "5" << true;
  QTest::newRow("space") << int(Qt::Key_Space) << none << " " << true;
  QTest::newRow("cjk_text") << int(Qt::Key_unknown) << none << u8"好" << true;
  QTest::newRow("return") << int(Qt::Key_Return) << none << "\r" << true;
  QTest::newRow("keypad_enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << "\r" << true;
  // The text alone does not decide: here it is a control character and still counts as typing,
  // while Alt+S below carries a printable "s" and does not.
  QTest::newRow("paste") << int(Qt::Key_V) << int(Qt::ControlModifier) << "\x16" << true;
  QTest::newRow("shift_insert") << int(Qt::Key_Insert) << int(Qt::ShiftModifier) << "" << true;
  QTest::newRow("copy") << int(Qt::Key_C) << int(Qt::ControlModifier) << "\x03" << false;
  QTest::newRow("select_all") << int(Qt::Key_A) << int(Qt::ControlModifier) << "\x01" << false;
  QTest::newRow("find") << int(Qt::Key_F) << int(Qt::ControlModifier) << "\x06" << false;
  QTest::newRow("alt_letter") << int(Qt::Key_S) << int(Qt::AltModifier) << "s" << false;
  // Same text as the plain Return row above; only the modifier makes the difference.
  QTest::newRow("ctrl_return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << "\r" << false;
  QTest::newRow("page_up") << int(Qt::Key_PageUp) << none << "" << false;
  QTest::newRow("tab") << int(Qt::Key_Tab) << none << "\t" << false;
  QTest::newRow("backspace") << int(Qt::Key_Backspace) << none << "\b" << false;
  QTest::newRow("escape") << int(Qt::Key_Escape) << none << "\x1b" << false;
  QTest::newRow("menu_key") << int(Qt::Key_Menu) << none << "" << false;
}

void TypingTest::whatIsTyping() {
  QFETCH(int, key);
  QFETCH(int, modifiers);
  QFETCH(QString, text);
  QFETCH(bool, typing);
  const QKeyEvent event = Key(Qt::Key(key), Qt::KeyboardModifiers(modifiers), text);
  QCOMPARE(chat::IsTyping(event), typing);
}

void TypingTest::typedLineIsSentWhereverTheFocusWas_data() {
  QTest::addColumn<QString>("before");
  QTest::newRow("first_focus") << "";
  QTest::newRow("click_in_log") << "click";
  QTest::newRow("after_log_menu") << "menu";
  QTest::newRow("after_tray_brings_back") << "tray";
  QTest::newRow("members_list") << "list";
}

void TypingTest::typedLineIsSentWhereverTheFocusWas() {
  QFETCH(QString, before);
  QTcpServer server;
  const std::unique_ptr<RawPeer> peer = Chatting(server);
  QVERIFY(peer);
  // The first focus is the log's, as the window's tab order has it.
  QCOMPARE(QApplication::focusWidget(), Form1->Memo1);
  // The bytes BB A1 are 說 in Big5, so the log shows "sky說: earlier".
  TellLine("sky\xBB\xA1: earlier");
  Form1->FlushLog();
  if (before == "click") {
    // The focus is taken away first, so that the click itself must bring it back to the log.
    Form1->TALK->setFocus();
    QTest::mouseClick(Form1->Memo1->viewport(), Qt::LeftButton, {}, QPoint(20, 8));
    QCOMPARE(QApplication::focusWidget(), Form1->Memo1);
  } else if (before == "menu") {
    QMenu* const menu = Form1->MakeLogMenu();
    // popup() returns at once, unlike exec(), which would hold the test here until the menu
    // closed.
    menu->popup(Form1->Memo1->mapToGlobal(QPoint(20, 20)));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    QTest::keyClick(menu, Qt::Key_Escape);
    QTRY_VERIFY(!menu->isVisible());
    QTRY_COMPARE(QApplication::focusWidget(), Form1->Memo1);
  } else if (before == "tray") {
    Form1->hide();
    Form1->findChild<chat::RoomTray*>()->BringBack();
    QApplication::setActiveWindow(Form1);  // as the window manager does
    QVERIFY(QTest::qWaitForWindowActive(Form1));
    QTRY_COMPARE(QApplication::focusWidget(), Form1->Memo1);
  } else if (before == "list") {
    Form1->ListBox1->setFocus();
  }
  // Kept because the focus moves at the first key. keyClicks still sends "k" and the space to this
  // widget, so all three characters have to be passed on from it.
  QWidget* const typed_into = QApplication::focusWidget();
  QTest::keyClicks(typed_into, QStringLiteral("ok "));
  QCOMPARE(QApplication::focusWidget(), Form1->TALK);
  // Text that is not a key of its own (an input method without preedit).
  QTest::sendKeyEvent(QTest::Click, QApplication::focusWidget(), Qt::Key_unknown,
                      QStringLiteral(u"來了！"), Qt::NoModifier);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  // An exact match also shows that nothing was doubled, reordered or sent early: "1002\rsky\r",
  // then "ok 來了！" in Big5, then "\r\x1b".
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, kSaySky + "ok " + Big5("來了！") + "\r\x1b", kWait);
  QCOMPARE(Form1->TALK->text(), QString());
  // The raw peer echoes nothing, so the log still holds just the earlier line.
  QCOMPARE(ChatLines(Form1->Memo1), QStringList{QStringLiteral(u"sky說: earlier")});
}

void TypingTest::pasteInTheLogGoesToTalk() {
  QTcpServer server;
  const std::unique_ptr<RawPeer> peer = Chatting(server);
  QVERIFY(peer);
  QGuiApplication::clipboard()->setText(QStringLiteral(u"會議改到 3:30"));
  QTest::keyClick(Form1->Memo1, Qt::Key_V, Qt::ControlModifier);
  QCOMPARE(Form1->TALK->text(), QStringLiteral(u"會議改到 3:30"));
  QCOMPARE(QApplication::focusWidget(), Form1->TALK);
  QVERIFY(Form1->Memo1->document()->isEmpty() || !Form1->Memo1->toPlainText().contains("3:30"));
}

void TypingTest::shortcutsStayWithTheLog() {
  QTcpServer server;
  const std::unique_ptr<RawPeer> peer = Chatting(server);
  QVERIFY(peer);
  for (int i = 0; i < 60; ++i) TellLine("sky\xBB\xA1: line");
  Form1->FlushLog();
  QScrollBar* const bar = Form1->Memo1->verticalScrollBar();
  // Without a scroll range Page Up would have nowhere to go; 60 lines are meant to overflow the
  // view.
  QVERIFY(bar->maximum() > 0);
  const int bottom = bar->value();
  QTest::keyClick(Form1->Memo1, Qt::Key_PageUp);
  QVERIFY(bar->value() < bottom);
  // The selection comes before the copy, which needs one to put anything on the clipboard.
  QTest::keyClick(Form1->Memo1, Qt::Key_A, Qt::ControlModifier);
  QVERIFY(Form1->Memo1->textCursor().hasSelection());
  QTest::keyClick(Form1->Memo1, Qt::Key_C, Qt::ControlModifier);
  QVERIFY(QGuiApplication::clipboard()->text().contains(QStringLiteral(u"sky說: line")));
  QCOMPARE(QApplication::focusWidget(), Form1->Memo1);
  // Find comes last because it takes the focus out of the log.
  QTest::keyClick(Form1->Memo1, Qt::Key_F, Qt::ControlModifier);
  QTRY_COMPARE(QApplication::focusWidget(), Form1->FindText);
  QCOMPARE(Form1->TALK->text(), QString());
  QCOMPARE(peer->received, QByteArray());
}

void TypingTest::compositionInTheLogLandsWholeInTalk() {
  QTcpServer server;
  const std::unique_ptr<RawPeer> peer = Chatting(server);
  QVERIFY(peer);
  // Taken before composing, to show at the end that the log kept none of it.
  const QString log = Form1->Memo1->toPlainText();
  // The log takes input methods, so that the first key of a syllable is
  // composed rather than typed raw, and answers as TALK does.
  QInputMethodQueryEvent enabled(Qt::ImEnabled);
  QApplication::sendEvent(Form1->Memo1, &enabled);
  QVERIFY(enabled.value(Qt::ImEnabled).toBool());

  QInputMethodEvent first(QStringLiteral(u"ㄋ"), {});
  QApplication::sendEvent(Form1->Memo1, &first);
  QCOMPARE(QApplication::focusWidget(), Form1->TALK);
  // The rest of the composition goes where Qt sends it: the focus.
  QInputMethodEvent more(QStringLiteral(u"ㄋㄧˇ"), {});
  QApplication::sendEvent(QGuiApplication::focusObject(), &more);
  QCOMPARE(Form1->TALK->text(), QString());  // still composing: nothing committed
  // The preedit is empty here, so the commit string replaces the syllable being composed and TALK
  // holds "你" alone.
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral(u"你"));
  QApplication::sendEvent(QGuiApplication::focusObject(), &commit);
  QCOMPARE(Form1->TALK->text(), QStringLiteral(u"你"));
  QCOMPARE(Form1->Memo1->toPlainText(), log);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, kSaySky + Big5("你") + "\r\x1b", kWait);
}

void TypingTest::menuKeysOpenTheMembersMenu_data() {
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("modifiers");
  QTest::newRow("menu_key") << int(Qt::Key_Menu) << int(Qt::NoModifier);
  QTest::newRow("shift_f10") << int(Qt::Key_F10) << int(Qt::ShiftModifier);
}

void TypingTest::menuKeysOpenTheMembersMenu() {
  QFETCH(int, key);
  QFETCH(int, modifiers);
  QTcpServer server;
  const std::unique_ptr<RawPeer> peer = Chatting(server);
  QVERIFY(peer);
  // The peer plays the server: two quoted rows parted by LF, which become the two items awaited
  // next.
  peer->Send("6001\r\"sky  " + Big5("來自") + ":127.0.0.1\"\n\"mei  " + Big5("來自") +
             ":10.0.0.7\"\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 2, kWait);
  Form1->ListBox1->setFocus();
  // Row 1 exists only once both items have arrived, hence the wait above.
  Form1->ListBox1->setCurrentRow(1);
  QTest::keyClick(Form1->ListBox1, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
  QTRY_VERIFY(qobject_cast<QMenu*>(QApplication::activePopupWidget()));
  // Fetched again because QTRY_VERIFY only tests its expression and keeps no result.
  auto* const menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  QVERIFY(menu->actions().contains(Form1->CopyAddressAction));
  QVERIFY(Form1->CopyAddressAction->isEnabled());
  menu->close();
  QCOMPARE(Form1->TALK->text(), QString());
}

void TypingTest::f10OpensTheConnectionMenu() {
  QTcpServer server;
  const std::unique_ptr<RawPeer> peer = Chatting(server);
  QVERIFY(peer);
  // The connection menu's button takes no focus: F10 is the way in, from
  // wherever the focus is. The menu runs a loop of its own while it shows.
  for (QWidget* from : {static_cast<QWidget*>(Form1->Memo1), static_cast<QWidget*>(Form1->TALK)}) {
    from->setFocus();
    // Declared inside the loop, so a menu found from the log cannot pass for one opened from TALK.
    QWidget* shown = nullptr;
    QTimer look;
    // keyClick below does not return while the menu's own loop runs, so this timer, firing inside
    // that loop, notes the popup and closes it.
    connect(&look, &QTimer::timeout, this, [&] {
      if (QWidget* popup = QApplication::activePopupWidget()) {
        shown = popup;
        popup->close();
      }
    });
    look.start(10);
    // A fallback that ends the menu's loop after kWait. It captures no locals because it can fire
    // after this pass has ended.
    QTimer::singleShot(kWait, this, [] {
      if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    });
    QTest::keyClick(from, Qt::Key_F10);
    QTRY_VERIFY_WITH_TIMEOUT(shown, kWait);
    QCOMPARE(shown, Form1->ConnectionMenu->menu());
  }
  QCOMPARE(Form1->TALK->text(), QString());
}

// The class has Q_OBJECT in a .cpp, so its moc file must be included below.
QTEST_MAIN(TypingTest)
#include "typing_test.moc"
