// SPDX-License-Identifier: MIT
// The room's history in the window: lines said before this login shown apart with their time
// and never notified, a reconnect that shows what was missed once, the host's row marked in every
// window, and the host's clearing of what the room keeps.

#include "ui/tests/window_test.h"

class HistoryTest : public WindowTest {
  Q_OBJECT

 private slots:
  void replayShownApartUnderASeparator();
  void replayEndNotices_data();
  void replayEndNotices();
  void replayNeverAlertsNorNotifies();
  void reconnectShowsWhatWasMissedOnce();
  void hostRowMarked_data();
  void hostRowMarked();
  void hostMarkGoesWithTheListWhenRowsMove();
  void clearHistoryOnlyWhileHostingAndAsksFirst();
};

namespace {

const QString kSeparator = QStringLiteral(u"──── 以上為先前的訊息 ────");

QByteArray Number(qint64 n) { return QByteArray::number(n); }

// A line said before the login, as a server of ours replays it.
QByteArray Replayed(const char* utf8, quint64 id, qint64 time) {
  return "6102\r" + Big5(utf8) + "\r" + QByteArray::number(id) + "\r" + Number(time) + "\r\x1b";
}

// The chat lines and the replayed lines of the log in the order shown,
// without their time prefixes.
QStringList SaidLines(const QPlainTextEdit* memo) {
  static const QRegularExpression prefix(QStringLiteral("^\\[[^\\]]*\\] "));
  QStringList said;
  for (QTextBlock block = memo->document()->begin(); block.isValid(); block = block.next()) {
    if (block.text().isEmpty() || KindOf(block) == Kind::kNotice) continue;
    said << block.text().remove(prefix);
  }
  return said;
}

// A link between the window and a server that can be cut, as a network
// failure would cut it: both ends see their connection end. Every new
// connection of the window is linked afresh.
class Link : public QObject {
 public:
  explicit Link(quint16 server_port) : server_port_(server_port) {
    listener_.listen(QHostAddress::LocalHost, 0);
    connect(&listener_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* near = listener_.nextPendingConnection()) Pair(near);
    });
  }
  quint16 Port() const { return listener_.serverPort(); }
  // Ends both connections of every pair at once.
  void Cut() {
    for (QTcpSocket* socket : findChildren<QTcpSocket*>()) socket->abort();
    qDeleteAll(findChildren<QTcpSocket*>());
  }

 private:
  void Pair(QTcpSocket* near) {
    near->setParent(this);
    auto* far = new QTcpSocket(this);
    far->connectToHost(QHostAddress::LocalHost, server_port_);
    // What the window says before the server's end is connected waits in
    // the window's end.
    const auto forward = [near, far] {
      if (far->state() == QAbstractSocket::ConnectedState) far->write(near->readAll());
    };
    connect(near, &QTcpSocket::readyRead, far, forward);
    connect(far, &QTcpSocket::connected, near, forward);
    connect(far, &QTcpSocket::readyRead, near, [near, far] { near->write(far->readAll()); });
    connect(near, &QTcpSocket::disconnected, far, &QTcpSocket::disconnectFromHost);
    connect(far, &QTcpSocket::disconnected, near, &QTcpSocket::disconnectFromHost);
  }

  const quint16 server_port_;
  QTcpServer listener_;
};

}  // namespace

// From a raw server of ours: the host's row in the list, two replayed lines
// (one said today, one years ago) and one at a time the clock cannot show,
// the end of the replay with lines gone, then a live line.
void HistoryTest::replayShownApartUnderASeparator() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost, 0));
  QVERIFY(ShowWindows());
  ConnectClient(server.serverPort(), QStringLiteral("sky"));
  const std::unique_ptr<RawPeer> peer = AcceptFrom(server);
  QVERIFY(peer);
  QTRY_COMPARE_WITH_TIMEOUT(peer->received, kHello + "1001\rsky\r\x1b", kWait);

  const QDateTime long_ago(QDate(2020, 2, 3), QTime(4, 5));
  const QDateTime now = QDateTime::currentDateTime();
  peer->Send("6001\r\"sky  " + Big5("來自") + ":127.0.0.1\"\n\"boss  " + Big5("來自") +
             ":127.0.0.2\"\r1\r\x1b" + Replayed("boss說: 早", 4, long_ago.toSecsSinceEpoch()) +
             Replayed("sea說: 今天\n第二行", 5, now.toSecsSinceEpoch()) +
             Replayed("sea說: 何時", 6, 99999999999999999) +
             "6103\r00000000000000ab\r6\r2\r\x1b"
             "6002\r" +
             Big5("sea說: live") + "\r7\r" + Number(now.toSecsSinceEpoch()) + "\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(ChatLines(Form1->Memo1), QStringList{QStringLiteral(u"sea說: live")},
                            kWait);

  // Today's line has the time alone (unless midnight has passed since).
  const QString today = now.date() == QDate::currentDate()
                            ? now.toString(QStringLiteral("[HH:mm] "))
                            : now.toString(QStringLiteral("[MM/dd HH:mm] "));
  QCOMPARE(ReplayedLines(Form1->Memo1),
           (QStringList{QStringLiteral(u"[2020/02/03 04:05] boss說: 早"),
                        today + QStringLiteral(u"sea說: 今天\n") + QString(today.size(), ' ') +
                            QStringLiteral(u"第二行"),
                        QStringLiteral(u"[--/-- --:--] sea說: 何時")}));
  // In the log's order: what the replay lacks, the replay, the separator,
  // the live line.
  const QStringList blocks = Form1->Memo1->toPlainText().split('\n');
  QCOMPARE(
      blocks.mid(blocks.size() - 7).join('\n').remove(QRegularExpression("\\[\\d\\d:\\d\\d\\] ")),
      QStringLiteral(u"＊ 主機已不再保存 2 則較早的訊息\n"
                     u"[2020/02/03 04:05] boss說: 早\n"
                     u"sea說: 今天\n"
                     u"        第二行\n"
                     u"[--/-- --:--] sea說: 何時\n"
                     u"＊ ") +
          kSeparator + QStringLiteral(u"\nsea說: live"));
  // Replayed lines are coloured apart, upright (a notice is italic).
  QTextBlock block = Form1->Memo1->document()->begin();
  while (KindOf(block) != Kind::kReplayed) block = block.next();
  const QTextCharFormat replayed = block.begin().fragment().charFormat();
  const QTextCharFormat live =
      Form1->Memo1->document()->lastBlock().begin().fragment().charFormat();
  QVERIFY(replayed.foreground() != live.foreground());
  QVERIFY(!replayed.fontItalic());

  // The host's row, as the server names it.
  QCOMPARE(Form1->ListBox1->count(), 2);
  QVERIFY(!Form1->ListBox1->item(0)->font().bold());
  QVERIFY(Form1->ListBox1->item(1)->font().bold());
  QCOMPARE(Form1->ListBox1->item(1)->toolTip(), QStringLiteral(u"站長"));
  QVERIFY(boxes_.shown.isEmpty());
}

void HistoryTest::replayEndNotices_data() {
  QTest::addColumn<int>("lines");
  QTest::addColumn<int>("gone");
  QTest::addColumn<QStringList>("notices");
  // A reconnect that missed nothing: no line under nothing.
  QTest::newRow("nothing_missed") << 0 << 0 << QStringList();
  QTest::newRow("lines_replayed") << 2 << 0 << QStringList{kSeparator};
  QTest::newRow("some_gone") << 1 << 3
                             << QStringList{QStringLiteral(u"主機已不再保存 3 則較早的訊息"),
                                            kSeparator};
  QTest::newRow("all_gone") << 0 << 5
                            << QStringList{QStringLiteral(u"主機已不再保存 5 則較早的訊息")};
}

void HistoryTest::replayEndNotices() {
  QFETCH(int, lines);
  QFETCH(int, gone);
  QFETCH(QStringList, notices);
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  for (int i = 0; i < lines; ++i) TellReplayed("line " + std::to_string(i), now);
  Form1->ReplayDone(static_cast<std::uint64_t>(gone));
  // The next replay's separator counts its own lines only.
  Form1->ReplayDone(0);
  Form1->FlushLog();
  QCOMPARE(NoticeLines(Form1->Memo1), notices);
  QCOMPARE(ReplayedLines(Form1->Memo1).size(), qsizetype(lines));
}

// While the window is away, the replay neither makes the taskbar entry ask
// for attention nor shows a notification; the live line after it does both.
void HistoryTest::replayNeverAlertsNorNotifies() {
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
  QVERIFY(ShowWindows());
  const std::unique_ptr<RawPeer> peer = ConnectedPeer(server);
  QVERIFY(peer);
  QWidget elsewhere;
  QVERIFY(ActivateElsewhere(elsewhere));
  Form1->FlushLog();
  alerts = 0;

  const qint64 now = QDateTime::currentSecsSinceEpoch();
  peer->Send(Replayed("boss說: old", 1, now) + Replayed("sea說: older", 2, now) +
             "6103\r00000000000000ab\r2\r4\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(NoticeLines(Form1->Memo1).size(), qsizetype(4), kWait);
  Form1->FlushLog();
  QCOMPARE(alerts, 0);

  peer->Send("6002\rsea" + Big5("說") + ": hi\r3\r" + Number(now) + "\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(ChatLines(Form1->Memo1), QStringList{QStringLiteral(u"sea說: hi")},
                            kWait);
  QCOMPARE(alerts, 1);
  QTRY_COMPARE_WITH_TIMEOUT(fake.calls.size(), std::size_t{1}, kWait);
  QCOMPARE(fake.calls[0].summary, QStringLiteral("sea"));
  QCOMPARE(fake.calls[0].body, QStringLiteral("hi"));
}

// A member of ours cut off while 30 lines are said sees exactly those 30
// once it is back by itself, once each and in order (from the replay or
// live, as the reconnect's moment decides), against a real server with its
// history in a file. The daily log gets each of them once, and not the first
// login's replay, older than this run.
void HistoryTest::reconnectShowsWhatWasMissedOnce() {
  QTemporaryDir state;
  QVERIFY(state.isValid());
  QProcess chat_server;
  QString error;
  const quint16 port =
      StartChatServer(chat_server, {"--history-file", state.filePath("history.sqlite3")}, error);
  QVERIFY2(port, qPrintable(error));
  Link link(port);
  QVERIFY(link.Port());
  const std::unique_ptr<RawPeer> sea = ConnectPeer(port);
  QVERIFY(sea);
  sea->Send("1001\rsea\r\x1b");
  sea->Send("1002\rsea\rbefore\r\x1b");
  QTRY_VERIFY_WITH_TIMEOUT(sea->received.contains("before"), kWait);

  Form1->SetDailyLogFolder(state.filePath("logs"));
  Form1->DailyLogAction->setChecked(true);
  QVERIFY(ShowWindows());
  ConnectClient(link.Port(), QStringLiteral("sky"));
  QTRY_COMPARE_WITH_TIMEOUT(Form1->ListBox1->count(), 2, kWait);
  // The first join's replay: the line said before it came.
  QTRY_COMPARE_WITH_TIMEOUT(NoticeLines(Form1->Memo1).filter(kSeparator).size(), qsizetype(1),
                            kWait);
  sea->Send("1002\rsea\rjoined\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(ChatLines(Form1->Memo1), QStringList{QStringLiteral(u"sea說: joined")},
                            kWait);

  link.Cut();
  QTRY_VERIFY_WITH_TIMEOUT(Form1->windowTitle().endsWith(QStringLiteral(u"已中斷")), kWait);
  QStringList said{QStringLiteral(u"sea說: before"), QStringLiteral(u"sea說: joined")};
  QByteArray thirty;
  for (int i = 1; i <= 30; ++i) {
    thirty += "1002\rsea\rline " + QByteArray::number(i) + "\r\x1b";
    said << QStringLiteral(u"sea說: line %1").arg(i);
  }
  sea->Send(thirty);
  QTRY_VERIFY_WITH_TIMEOUT(Form1->windowTitle().endsWith(QStringLiteral(u"已連線")), 3 * kWait);
  sea->Send("1002\rsea\rafter\r\x1b");
  said << QStringLiteral(u"sea說: after");
  QTRY_COMPARE_WITH_TIMEOUT(SaidLines(Form1->Memo1).size(), said.size(), kWait);
  QTest::qWait(200);  // a line shown twice would have come by now
  QCOMPARE(SaidLines(Form1->Memo1), said);
  QVERIFY(boxes_.shown.isEmpty());

  QFile daily(chat::DailyLog(state.filePath("logs")).FilePath(QDate::currentDate()));
  QVERIFY2(daily.open(QIODevice::ReadOnly), qPrintable(daily.fileName()));
  QStringList logged;
  for (const QString& line : QString::fromUtf8(daily.readAll()).split('\n')) {
    if (line.contains(QStringLiteral(u"sea說: "))) logged << line.mid(line.indexOf("sea"));
  }
  QCOMPARE(logged, said.mid(1));
  chat_server.terminate();
  QVERIFY(chat_server.waitForFinished(kWait));
}

void HistoryTest::hostRowMarked_data() {
  QTest::addColumn<int>("own_row");
  QTest::addColumn<int>("host_row");      // -1: the list names none
  QTest::addColumn<QStringList>("tips");  // of each row; a marked row is bold
  QTest::newRow("member_sees_the_host")
      << int(kNoRow) << 1 << QStringList{QString(), QStringLiteral(u"站長"), QString()};
  QTest::newRow("legacy_server_names_none")
      << int(kNoRow) << -1 << QStringList{QString(), QString(), QString()};
  QTest::newRow("row_past_the_list")
      << int(kNoRow) << 3 << QStringList{QString(), QString(), QString()};
  QTest::newRow("host_sees_itself")
      << 0 << 0 << QStringList{QStringLiteral(u"站長（你自己）"), QString(), QString()};
  // The host's own mark stays whatever the server says.
  QTest::newRow("host_and_a_disagreeing_server")
      << 0 << 2
      << QStringList{QStringLiteral(u"站長（你自己）"), QString(), QStringLiteral(u"站長")};
}

void HistoryTest::hostRowMarked() {
  QFETCH(int, own_row);
  QFETCH(int, host_row);
  QFETCH(QStringList, tips);
  QVERIFY(ShowWindows());
  const chat::StringList rows{"boss", "sky", "sea"};
  // A mark of an earlier list is gone with it.
  TellMembers(rows, kNoRow);
  TellHostRow(2);
  TellMembers(rows, own_row);
  // The list names its host after each list; a second word replaces the first.
  TellHostRow(1);
  TellHostRow(host_row < 0 ? std::nullopt : std::optional<std::size_t>(host_row));
  QStringList shown;
  for (int i = 0; i < Form1->ListBox1->count(); ++i) {
    const QListWidgetItem* item = Form1->ListBox1->item(i);
    QCOMPARE(item->font().bold(), !item->toolTip().isEmpty());
    shown << item->toolTip();
  }
  QCOMPARE(shown, tips);
}

// The rows that stay are the same items from list to list: the host's mark
// of the last list leaves its item even when rows before it have gone, and
// the next word marks the row it names.
void HistoryTest::hostMarkGoesWithTheListWhenRowsMove() {
  QVERIFY(ShowWindows());
  const auto tips = [] {
    QStringList shown;
    for (int i = 0; i < Form1->ListBox1->count(); ++i) {
      const QListWidgetItem* item = Form1->ListBox1->item(i);
      if (item->font().bold() == item->toolTip().isEmpty()) return QStringList{"bold apart"};
      shown << item->toolTip();
    }
    return shown;
  };
  TellMembers({"a", "boss", "b"}, kNoRow);
  TellHostRow(1);
  TellMembers({"boss", "b"}, kNoRow);
  QCOMPARE(tips(), (QStringList{QString(), QString()}));
  TellHostRow(0);
  QCOMPARE(tips(), (QStringList{QStringLiteral(u"站長"), QString()}));
  TellMembers({"x", "boss", "b"}, 1);
  QCOMPARE(tips(), (QStringList{QString(), QStringLiteral(u"站長（你自己）"), QString()}));
}

void HistoryTest::clearHistoryOnlyWhileHostingAndAsksFirst() {
  const auto menu_has_it = [] {
    QMenu* const menu = Form1->MakeLogMenu();
    const bool has = menu->actions().contains(Form1->ClearHistoryAction);
    delete menu;
    return has;
  };
  QVERIFY(ShowWindows());
  QVERIFY(!menu_has_it());
  const quint16 port = StartHost(QStringLiteral("boss"));
  QVERIFY(port);
  QVERIFY(menu_has_it());
  QCOMPARE(Form1->ClearHistoryAction->text(), QStringLiteral(u"清除聊天室紀錄…"));
  const std::unique_ptr<RawPeer> sea = ConnectPeer(port);
  QVERIFY(sea);
  sea->Send("1001\rsea\r\x1b");
  sea->Send("1002\rsea\rkept\r\x1b");
  QTRY_COMPARE_WITH_TIMEOUT(LastLine(Form1->Memo1), QStringLiteral(u"sea說: kept"), kWait);
  // A member of ours that joins now is replayed what the room keeps.
  const auto replay_to_a_newcomer = [port] {
    const std::unique_ptr<RawPeer> newcomer = ConnectPeer(port);
    if (!newcomer) return QByteArray("<no connection>");
    newcomer->Send(kHello + "1001\rnew\r\x1b");
    if (!QTest::qWaitFor([&] { return newcomer->received.contains("6103\r"); }, kWait)) {
      return QByteArray("<no end of replay>");
    }
    const QByteArray& got = newcomer->received;
    const qsizetype from = got.indexOf("6102\r");
    return from < 0 ? QByteArray() : got.mid(from, got.indexOf("6103\r") - from);
  };
  QVERIFY(replay_to_a_newcomer().startsWith("6102\r" + Big5("sea說: kept") + "\r1\r"));

  // Declined: the room keeps its lines.
  const QString question = QStringLiteral(
      u"要清除這個聊天室保存的所有訊息嗎？\n"
      u"之後加入或重新連線的成員不會再看到它們；已經顯示的對話不受影響。\n[清除]");
  boxes_.confirm = false;
  Form1->ClearHistoryAction->trigger();
  QCOMPARE(boxes_.Texts(), QStringList{question});
  QCOMPARE(boxes_.shown.back().kind, QStringLiteral("question"));
  QVERIFY(replay_to_a_newcomer().startsWith("6102\r"));

  // Confirmed: nothing is replayed any more, and the log says so.
  boxes_.confirm = true;
  Form1->ClearHistoryAction->trigger();
  QCOMPARE(boxes_.Texts(), QStringList(2, question));
  QCOMPARE(replay_to_a_newcomer(), QByteArray());
  Form1->FlushLog();
  // The newcomers' join lines come after it.
  QVERIFY(NoticeLines(Form1->Memo1).contains(QStringLiteral(u"已清除聊天室紀錄")));
  // What the window shows stays.
  QCOMPARE(LastLine(Form1->Memo1), QStringLiteral(u"sea說: kept"));
}

QTEST_MAIN(HistoryTest)
#include "history_test.moc"
