// SPDX-License-Identifier: MIT
// The chat window with its pieces in place: join and leave lines from the
// online lists, the log's colours, marked breaks in TALK, the members rows'
// delegate and the log menu's switches; no tray on this platform.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include "platform/text_edge.h"
#include "protocol/messages.h"
#include "ui/chat_window.h"
#include "ui/log_style.h"
#include "ui/member_row_delegate.h"

using chat::Form1;

namespace {

// The notices of the log, without their time and mark.
QStringList Notices(const QPlainTextEdit* memo) {
  QStringList notices;
  for (QTextBlock block = memo->document()->begin(); block.isValid(); block = block.next()) {
    if (block.text().isEmpty() || !block.begin().fragment().charFormat().fontItalic()) continue;
    notices << block.text().mid(10);  // "[HH:MM] ＊ "
  }
  return notices;
}

chat::StringList Rows(const QStringList& names) {
  chat::StringList rows;
  for (const QString& name : names) {
    rows.push_back(chat::Typed(name) + std::string(chat::kFrom) + "10.0.0.9");
  }
  return rows;
}

QStringList Letters(const char16_t* letters) {
  QStringList names;
  for (const char16_t* c = letters; *c; ++c) names << QString(QChar(*c));
  return names;
}

}  // namespace

class WindowPiecesTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void joinAndLeaveLinesFollowTheLists();
  void senderNamesAreColouredAndTheHostSetApart();
  void pastedBreaksShowAndAreSaidAsLines();
  void membersRowsKeepTheirAddress();
  void logMenuOffersTheSwitches();
  void withoutATrayTheCloseBoxCloses();

 private:
  QTemporaryDir settings_dir_;
  int terminations_ = 0;
};

void WindowPiecesTest::initTestCase() {
  QVERIFY(settings_dir_.isValid());
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir_.path());
  const QByteArray nowhere = "unix:path=" + settings_dir_.filePath("no-bus").toUtf8();
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere);
  qputenv("DBUS_SESSION_BUS_ADDRESS", nowhere);
  qputenv("XDG_DATA_HOME", settings_dir_.filePath("data").toUtf8());
}

void WindowPiecesTest::init() {
  QSettings(QStringLiteral("chatroom"), QStringLiteral("chatroom")).clear();
  terminations_ = 0;
  Form1 = new chat::TForm1;
  Form1->SetModalShow([](QDialog&) {});
  Form1->SetTerminate([this] { ++terminations_; });
}

void WindowPiecesTest::cleanup() {
  delete Form1;
  Form1 = nullptr;
}

void WindowPiecesTest::joinAndLeaveLinesFollowTheLists() {
  Form1->ConnectionStateChanged(chat::ConnectionState::kConnected);
  Form1->SetMembers(Rows({QStringLiteral(u"美玲"), "bob"}));
  Form1->FlushLog();
  QCOMPARE(Notices(Form1->Memo1), QStringList());  // who was there
  Form1->SetMembers(Rows({QStringLiteral(u"美玲"), "bob", "bob"}));
  Form1->SetMembers(Rows({"bob", "bob"}));
  Form1->FlushLog();
  QCOMPARE(Notices(Form1->Memo1),
           (QStringList{QStringLiteral(u"bob 進入聊天室"), QStringLiteral(u"美玲 離開聊天室")}));
  // A storm is one line.
  Form1->SetMembers(Rows(QStringList{"bob", "bob"} + Letters(u"ABCDEFGHIJKL")));
  Form1->FlushLog();
  QCOMPARE(Notices(Form1->Memo1).size(), 3);
  QCOMPARE(Notices(Form1->Memo1).last(), QStringLiteral(u"12 人進入聊天室"));
  // A new connection's first list tells nothing.
  Form1->ConnectionStateChanged(chat::ConnectionState::kDisconnected);
  Form1->ConnectionStateChanged(chat::ConnectionState::kConnected);
  Form1->SetMembers(Rows({"carol"}));
  Form1->FlushLog();
  QCOMPARE(Notices(Form1->Memo1).size(), 3);
  // Switched off, nothing more.
  Form1->findChild<QAction*>(QStringLiteral("JoinLeaveAction"))->setChecked(false);
  Form1->SetMembers(Rows({"dave"}));
  Form1->FlushLog();
  QCOMPARE(Notices(Form1->Memo1).size(), 3);
}

void WindowPiecesTest::senderNamesAreColouredAndTheHostSetApart() {
  Form1->AppendChatLine(chat::Typed(QStringLiteral(u"美玲說: 早")));
  Form1->AppendChatLine(std::string(chat::kHostName) + std::string(chat::kSays) + "hi");
  Form1->FlushLog();
  QTextBlock block = Form1->Memo1->document()->begin();
  QTextBlock::iterator fragment = block.begin();
  QVERIFY(!fragment.fragment().charFormat().fontItalic());
  ++fragment;
  QCOMPARE(fragment.fragment().text(), QStringLiteral(u"美玲"));
  QCOMPARE(fragment.fragment().charFormat().foreground().color(),
           chat::SenderColour(QStringLiteral(u"美玲"), Form1->Memo1->palette()));
  block = block.next();
  fragment = block.begin();
  ++fragment;
  QCOMPARE(fragment.fragment().text(), QStringLiteral(u"[站長]:"));
  QCOMPARE(fragment.fragment().charFormat().fontWeight(), int(QFont::Bold));
  QVERIFY(block.blockFormat().leftMargin() > 0);
}

void WindowPiecesTest::pastedBreaksShowAndAreSaidAsLines() {
  Form1->show();
  QVERIFY(QTest::qWaitForWindowExposed(Form1));
  Form1->TALK->setFocus();
  QGuiApplication::clipboard()->setText(QStringLiteral(u"第一行\r\n第二行"));
  QTest::keySequence(Form1->TALK, QKeySequence::Paste);
  QCOMPARE(Form1->TALK->text(), QStringLiteral(u"第一行↵第二行"));
  QCOMPARE(Form1->TalkText(), chat::Typed(QStringLiteral(u"第一行\n第二行")));
}

void WindowPiecesTest::membersRowsKeepTheirAddress() {
  QVERIFY(qobject_cast<chat::MemberRowDelegate*>(Form1->ListBox1->itemDelegate()));
  Form1->show();
  QVERIFY(QTest::qWaitForWindowExposed(Form1));
  Form1->SetMembers(Rows({QString(32, QChar(u'長'))}));  // a 64-byte nickname
  QListWidget* const list = Form1->ListBox1;
  QVERIFY(list->visualItemRect(list->item(0)).width() <= list->viewport()->width());
  QCOMPARE(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

void WindowPiecesTest::logMenuOffersTheSwitches() {
  Form1->show();
  QVERIFY(QTest::qWaitForWindowExposed(Form1));
  emit Form1->Memo1->customContextMenuRequested(QPoint(5, 5));
  QMenu* shown = nullptr;
  QTRY_VERIFY((shown = qobject_cast<QMenu*>(QApplication::activePopupWidget())));
  QStringList names;
  for (const QAction* action : shown->actions()) names << action->objectName();
  QVERIFY2(names.contains(QStringLiteral("JoinLeaveAction")), qPrintable(names.join(' ')));
  QVERIFY2(names.contains(QStringLiteral("CloseToTrayAction")), qPrintable(names.join(' ')));
  shown->close();
}

void WindowPiecesTest::withoutATrayTheCloseBoxCloses() {
  // Chosen on a desktop that had a tray; here there is none.
  delete Form1;
  QSettings(QStringLiteral("chatroom"), QStringLiteral("chatroom"))
      .setValue(QStringLiteral("window/closeToTray"), true);
  Form1 = new chat::TForm1;
  Form1->SetModalShow([](QDialog&) {});
  Form1->SetTerminate([this] { ++terminations_; });
  QVERIFY(!Form1->findChild<QAction*>(QStringLiteral("CloseToTrayAction"))->isEnabled());
  Form1->show();
  QVERIFY(QTest::qWaitForWindowExposed(Form1));
  Form1->close();
  QCOMPARE(terminations_, 1);
}

QTEST_MAIN(WindowPiecesTest)
#include "window_pieces_test.moc"
