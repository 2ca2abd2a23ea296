// SPDX-License-Identifier: MIT
// The chat window with its pieces in place: join and leave lines from the
// online lists, the log's colours, marked breaks in TALK, the members rows'
// delegate and the log menu's switches; no tray on this platform.
#include <QFontDatabase>
#include <QPainter>

#include "protocol/messages.h"
#include "ui/log_style.h"
#include "ui/member_row_delegate.h"
#include "ui/sender_hues.h"
#include "ui/tests/window_test.h"
#include "ui/window_font.h"
#include "ui/window_language.h"

namespace {

// Members list rows of `names`, all at one address.
chat::StringList MemberRows(const QStringList& names) {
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

// Both windows over a session (WindowTest); the window is told the lists and
// lines directly, as its session would tell them.
class WindowPiecesTest : public WindowTest {
  Q_OBJECT
 private slots:
  void joinAndLeaveLinesFollowTheLists();
  void joinAndLeaveLinesAskNoAttention();
  void senderNamesAreColouredAndTheHostSetApart();
  void membersPresentAtOnceAreColouredApart();
  void pastedBreaksShowAndAreSaidAsLines();
  void membersRowsKeepTheirAddress();
  void logMenuOffersTheSwitches();
  void withoutATrayTheCloseBoxCloses();
  void ownTextsInEnglishUnderEnglishLocale();
  void emojiInTheLogAreInColour();

 private:
  // The chat window shown, the dialog closed as after entering a room.
  bool ShowChatWindow();
};

bool WindowPiecesTest::ShowChatWindow() {
  if (!ShowWindows()) return false;
  Form2->done(QDialog::Accepted);
  return QTest::qWaitForWindowExposed(Form1);
}

void WindowPiecesTest::joinAndLeaveLinesFollowTheLists() {
  Form1->ConnectionStateChanged(chat::ConnectionState::kConnected);
  TellMembers(MemberRows({QStringLiteral(u"美玲"), "bob"}), kNoRow);
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1), QStringList());  // who was there
  TellMembers(MemberRows({QStringLiteral(u"美玲"), "bob", "bob"}), kNoRow);
  TellMembers(MemberRows({"bob", "bob"}), kNoRow);
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1),
           (QStringList{QStringLiteral(u"bob 進入聊天室"), QStringLiteral(u"美玲 離開聊天室")}));
  // A storm is one line.
  TellMembers(MemberRows(QStringList{"bob", "bob"} + Letters(u"ABCDEFGHIJKL")), kNoRow);
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1).size(), 3);
  QCOMPARE(NoticeLines(Form1->Memo1).last(), QStringLiteral(u"12 人進入聊天室"));
  // An outage is no roll call: the list emptied meanwhile tells nothing, the
  // first list after it only who came and went, in one line.
  Form1->ConnectionStateChanged(chat::ConnectionState::kDisconnected);
  TellMembers({}, kNoRow);
  Form1->ConnectionStateChanged(chat::ConnectionState::kConnected);
  TellMembers(MemberRows({"carol"}), kNoRow);
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1).size(), 4);
  QCOMPARE(NoticeLines(Form1->Memo1).last(),
           QStringLiteral(u"中斷期間：carol 進入聊天室；14 人離開聊天室"));
  // Switched off, nothing more.
  Form1->findChild<QAction*>(QStringLiteral("JoinLeaveAction"))->setChecked(false);
  TellMembers(MemberRows({"dave"}), kNoRow);
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1).size(), 4);
}

void WindowPiecesTest::joinAndLeaveLinesAskNoAttention() {
  int alerts = 0;
  Form1->SetAlert([&] { ++alerts; });
  QVERIFY(ShowChatWindow());
  QWidget elsewhere;
  QVERIFY(ActivateElsewhere(elsewhere));
  QVERIFY(!Form1->isActiveWindow());
  Form1->ConnectionStateChanged(chat::ConnectionState::kConnected);
  Form1->FlushLog();
  alerts = 0;
  TellMembers(MemberRows({"bob"}), kNoRow);
  TellMembers(MemberRows({"bob", "carol"}), kNoRow);
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1).last(), QStringLiteral(u"carol 進入聊天室"));
  QCOMPARE(alerts, 0);
  // A chat line in the same batch as a join line still asks.
  TellMembers(MemberRows({"bob"}), kNoRow);
  TellLine("carol" + std::string(chat::kSays) + "bye");
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1).last(), QStringLiteral(u"carol 離開聊天室"));
  QCOMPARE(alerts, 1);
}

void WindowPiecesTest::senderNamesAreColouredAndTheHostSetApart() {
  TellLine(chat::Typed(QStringLiteral(u"美玲說: 早")));
  TellLine(std::string(chat::kHostName) + std::string(chat::kSays) + "hi", true);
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

void WindowPiecesTest::membersPresentAtOnceAreColouredApart() {
  // Two names whose own hues are the same.
  const chat::SenderHues own(chat::kSenderHueCount);
  QStringList same;
  for (int i = 0; same.size() < 2 && i < 1000; ++i) {
    const QString name = QStringLiteral("m%1").arg(i);
    if (same.isEmpty() || own.OwnHue(name) == own.OwnHue(same[0])) same << name;
  }
  QCOMPARE(same.size(), 2);
  const auto name_colour = [](int entry) {
    QTextBlock block = Form1->Memo1->document()->findBlockByNumber(entry);
    QTextBlock::iterator fragment = block.begin();
    ++fragment;  // past the time
    return fragment.fragment().charFormat().foreground().color();
  };
  Form1->ConnectionStateChanged(chat::ConnectionState::kConnected);
  TellMembers(MemberRows(same), kNoRow);
  for (const QString& name : same) TellLine(chat::Typed(name + QStringLiteral(u"說: hi")));
  Form1->FlushLog();
  const int first = Form1->Memo1->document()->blockCount() - 2;
  QVERIFY(name_colour(first) != name_colour(first + 1));
  QCOMPARE(name_colour(first), chat::SenderColour(same[0], Form1->Memo1->palette()));
}

void WindowPiecesTest::pastedBreaksShowAndAreSaidAsLines() {
  QVERIFY(ShowChatWindow());
  Form1->TALK->setFocus();
  QGuiApplication::clipboard()->setText(QStringLiteral(u"第一行\r\n第二行"));
  QTest::keySequence(Form1->TALK, QKeySequence::Paste);
  QCOMPARE(Form1->TALK->text(), QStringLiteral(u"第一行↵第二行"));
  QCOMPARE(Form1->TalkText(), chat::Typed(QStringLiteral(u"第一行\n第二行")));
}

void WindowPiecesTest::membersRowsKeepTheirAddress() {
  QVERIFY(qobject_cast<chat::MemberRowDelegate*>(Form1->ListBox1->itemDelegate()));
  QVERIFY(ShowChatWindow());
  // A 64-byte nickname.
  TellMembers(MemberRows({QString(32, QChar(u'長'))}), kNoRow);
  QListWidget* const list = Form1->ListBox1;
  QVERIFY(list->visualItemRect(list->item(0)).width() <= list->viewport()->width());
  QCOMPARE(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

void WindowPiecesTest::logMenuOffersTheSwitches() {
  QVERIFY(ShowChatWindow());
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
  QSettings(QStringLiteral("chatroom"), QStringLiteral("chatroom"))
      .setValue(QStringLiteral("window/closeToTray"), true);
  MakeWindows(chat::ChatOptions{});
  QVERIFY(!Form1->findChild<QAction*>(QStringLiteral("CloseToTrayAction"))->isEnabled());
  QVERIFY(ShowChatWindow());
  Form1->close();
  QCOMPARE(terminations_, 1);
}

// Under an English desktop the windows' own texts are English, the session's
// notices too; the captions that are English already and what comes from the
// wire stay as they are.
void WindowPiecesTest::ownTextsInEnglishUnderEnglishLocale() {
  const QByteArray lang = qgetenv("LANG");
  qunsetenv("LANGUAGE");
  qunsetenv("LC_ALL");
  qunsetenv("LC_MESSAGES");
  qputenv("LANG", "en_US.UTF-8");
  const chat::WindowTranslations english(chat::LanguageFor(chat::LocaleEnvironment::FromProcess()));
  qputenv("LANG", lang);
  QCOMPARE(english.Language(), chat::WindowLanguage::kEnglish);
  MakeWindows(chat::ChatOptions{});

  QCOMPARE(Form2->RadioGroup1->title(), QStringLiteral("Network mode"));
  QCOMPARE(Form2->RadioButton1->text(), QStringLiteral("Client"));
  QCOMPARE(Form2->RadioButton2->text(), QStringLiteral("Server"));
  QCOMPARE(Form2->Label1->text(), QStringLiteral("Host"));
  QCOMPARE(Form2->Label2->text(), QStringLiteral("PORT"));
  QCOMPARE(Form2->Label3->text(), QStringLiteral("Name"));
  // Each label is whole: it ends before its field begins.
  for (QLabel* label : {Form2->Label1, Form2->Label2, Form2->Label3}) {
    const int end = label->x() + label->fontMetrics().horizontalAdvance(label->text());
    QVERIFY2(end <= label->buddy()->x(),
             qPrintable(QStringLiteral("%1 ends at %2, its field starts at %3")
                            .arg(label->text())
                            .arg(end)
                            .arg(label->buddy()->x())));
  }
  QCOMPARE(Form2->Button1->text(), QStringLiteral("Connect"));
  QCOMPARE(Form2->Button2->text(), QStringLiteral("Quit"));
  Form2->RadioButton2->click();
  QCOMPARE(Form2->Button1->text(), QStringLiteral("Listen"));
  QCOMPARE(Form1->windowTitle(), QStringLiteral("Chat room"));
  QCOMPARE(Form1->Button1->text(), QStringLiteral("SAY"));
  QCOMPARE(Form1->Button3->text(), QStringLiteral("Leave"));
  QCOMPARE(Form1->GroupBox1->title(), QStringLiteral("Online"));

  // A notice of the session's, and a chat line as it came.
  Form1->TALK->setText(QStringLiteral("hello"));
  Form1->Button1Click();
  TellLine(chat::Utf8ToCp950("[站長]:說: hi"), true);
  Form1->FlushLog();
  QCOMPARE(
      NoticeLines(Form1->Memo1),
      QStringList{QStringLiteral("Not connected: the message was not sent (the text is kept)")});
  QCOMPARE(ChatLines(Form1->Memo1), QStringList{QStringLiteral(u"[站長]:說: hi")});
}

void WindowPiecesTest::emojiInTheLogAreInColour() {
  QVERIFY2(QFontDatabase::families().contains(QLatin1String(chat::kColourEmojiFamily)),
           "the colour emoji font is not installed (fonts-noto-color-emoji)");
  // Pixels of colour in what `font` draws of `emoji`.
  const auto coloured = [](const QFont& font, const QString& emoji) {
    QImage drawn(60, 40, QImage::Format_RGB32);
    drawn.fill(Qt::white);
    {
      QPainter painter(&drawn);
      painter.setFont(font);
      painter.drawText(drawn.rect(), Qt::AlignCenter, emoji);
    }
    int count = 0;
    for (int y = 0; y < drawn.height(); ++y) {
      for (int x = 0; x < drawn.width(); ++x)
        count += QColor(drawn.pixel(x, y)).hsvSaturation() > 80;
    }
    return count;
  };
  const QFont log = Form1->Memo1->font();
  QCOMPARE(log.pixelSize(), Form1->font().pixelSize());
  QStringList grey;
  for (const QString& emoji : {QStringLiteral(u"👍"), QStringLiteral(u"🎉"), QStringLiteral(u"😀"),
                               QStringLiteral(u"❤️")}) {
    if (coloured(log, emoji) < 20) grey << emoji;
  }
  QVERIFY2(grey.isEmpty(), qPrintable(grey.join(' ')));
}

QTEST_MAIN(WindowPiecesTest)
#include "window_pieces_test.moc"
