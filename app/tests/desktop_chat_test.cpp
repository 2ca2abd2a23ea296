// SPDX-License-Identifier: MIT
// Two chatroom programs, a host and a client, chat through their windows.
// Each is driven through its automation command file and reports what its
// windows show on stdout; everything stays on loopback.

#include <vector>

#include <QDate>
#include <QRegularExpression>

#include "app/tests/chatroom_program.h"
#include "testsupport/notification_bus.h"

namespace {

using chat::test::FakeNotifications;
using chat::test::PrivateBus;

// Long past the notifier's gathering of a burst (half a second) and a round
// trip on the bus, even on a loaded machine: a Notify still to come has come.
constexpr int kSettleMs = 2500;

// What the dialog is given to open a room as its host (主機) on `port`.
void OpenRoom(Program& host, const QString& port) {
  host.Do(QStringLiteral("local-address 127.0.0.1"));
  host.Do(QStringLiteral("click Form2.RadioButton2"));
  host.Do(QStringLiteral(u"type Form2.NAME 主機"));
  host.Do("type Form2.PORT " + port);
  host.Do(QStringLiteral("click Form2.Button1"));
}

// What the dialog is given to join the room on 127.0.0.1:`port` as 小明.
void JoinRoom(Program& client, const QString& port) {
  client.Do(QStringLiteral(u"type Form2.NAME 小明"));
  client.Do(QStringLiteral("type Form2.IPADDR 127.0.0.1"));
  client.Do("type Form2.PORT " + port);
  client.Do(QStringLiteral("click Form2.Button1"));
}

// A host (主機) and a client (小明) in one room on `port`; the client's
// environment has `client_env` over it.
struct Room {
  std::unique_ptr<Program> host;
  std::unique_ptr<Program> client;
};
Room StartRoom(const QTemporaryDir& dir, const QString& port,
               const QProcessEnvironment& client_env = QProcessEnvironment(),
               const QStringList& client_first = {}) {
  Room room;
  room.host = std::make_unique<Program>(QStringLiteral("host"), dir);
  OpenRoom(*room.host, port);
  room.host->AwaitRow(QStringLiteral("ListBox1"), QStringLiteral(u"主機"));
  room.client = std::make_unique<Program>(QStringLiteral("client"), dir,
                                          QStringList{QStringLiteral("--no-announce")}, client_env);
  for (const QString& command : client_first) room.client->Do(command);
  JoinRoom(*room.client, port);
  room.client->AwaitRow(QStringLiteral("ListBox1"), QStringLiteral(u"小明"));
  return room;
}

void Say(Program& program, const QStringList& lines) {
  for (const QString& line : lines) {
    program.Do("type Form1.TALK " + line);
    program.Do(QStringLiteral("enter Form1.TALK"));
  }
}

}  // namespace

class DesktopChatTest : public QObject {
  Q_OBJECT

 private slots:
  void hostAndClientChat();
  void clientOutlivesItsHost();
  void notificationsOnlyWhileAway();
  void dailyLogHoldsEachLineOnce();
  void roomsOnTwoPortsKeepTheirOwnLines();
  void leaveOnEveryWayOut_data();
  void leaveOnEveryWayOut();
  void answersWithoutDisplay_data();
  void answersWithoutDisplay();
};

void DesktopChatTest::hostAndClientChat() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString port = QString::number(FreePort());
  const QString from = QStringLiteral(u"  來自:127.0.0.1");
  const QStringList host_only{QStringLiteral(u"主機") + from};

  Program host(QStringLiteral("host"), dir);
  QVERIFY(host.Started());
  OpenRoom(host, port);
  QCOMPARE(host.Await(QStringLiteral("ListBox1"), host_only), host_only);

  Program client(QStringLiteral("client"), dir);
  QVERIFY(client.Started());
  JoinRoom(client, port);
  const QStringList both{QStringLiteral(u"主機") + from, QStringLiteral(u"小明") + from};
  QCOMPARE(client.Await(QStringLiteral("ListBox1"), both), both);
  QCOMPARE(host.Await(QStringLiteral("ListBox1"), both), both);

  client.Do(QStringLiteral(u"type Form1.TALK 你好"));
  client.Do(QStringLiteral("enter Form1.TALK"));
  const QStringList first{QStringLiteral(u"小明說: 你好")};
  QCOMPARE(host.Await(QStringLiteral("Memo1"), first, ChatLines), first);
  QCOMPARE(client.Await(QStringLiteral("Memo1"), first, ChatLines), first);

  host.Do(QStringLiteral(u"type Form1.TALK 歡迎"));
  host.Do(QStringLiteral("enter Form1.TALK"));
  const QStringList second = first + QStringList{QStringLiteral(u"[站長]:說: 歡迎")};
  QCOMPARE(client.Await(QStringLiteral("Memo1"), second, ChatLines), second);
  QCOMPARE(host.Await(QStringLiteral("Memo1"), second, ChatLines), second);

  // The client leaves by its close box; the host sees it go.
  client.Do(QStringLiteral("close Form1"));
  QVERIFY(client.Ends());
  QCOMPARE(host.Await(QStringLiteral("ListBox1"), host_only), host_only);
  host.Do(QStringLiteral("click Form1.Button3"));
  QVERIFY(host.Ends());
  QCOMPARE(host.Boxes(), QStringList());
  QCOMPARE(client.Boxes(), QStringList());
}

// A client that meets a refused connect, then its host, then the host's end
// and return, then pastes lines: it tells what happens and loses nothing.
void DesktopChatTest::clientOutlivesItsHost() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString port = QString::number(FreePort());
  const QString from = QStringLiteral(u"  來自:127.0.0.1");
  const QStringList both{QStringLiteral(u"主機") + from, QStringLiteral(u"小明") + from};
  const QString memo = QStringLiteral("Memo1");
  const QString list = QStringLiteral("ListBox1");
  const QString client_title =
      QStringLiteral(u"小明 @ 127.0.0.1:") + port + QStringLiteral(u" — 聊天室 Client端");

  // Nobody listens yet: the attempt is refused and the log says so.
  Program client(QStringLiteral("client"), dir);
  QVERIFY(client.Started());
  JoinRoom(client, port);
  QVERIFY(client.AwaitRow(memo, QStringLiteral(u"＊ 連線失敗：連線被拒")));
  QVERIFY(client.AwaitTitle(client_title + QStringLiteral(u" — 已中斷")));

  const auto start_host = [&](const QString& name) {
    auto host = std::make_unique<Program>(name, dir);
    OpenRoom(*host, port);
    return host;
  };
  std::unique_ptr<Program> host = start_host(QStringLiteral("host"));
  QVERIFY(host->Started());
  QVERIFY(host->AwaitRow(list, QStringLiteral(u"主機")));
  client.Do(QStringLiteral("click Form2.Button1"));
  QCOMPARE(client.Await(list, both), both);
  QVERIFY(client.AwaitTitle(client_title + QStringLiteral(u" — 已連線")));
  QCOMPARE(client.Await(QStringLiteral("GroupBox1"), {QStringLiteral(u"站上列表 (2)")}),
           QStringList{QStringLiteral(u"站上列表 (2)")});

  // The host ends the room while the client is typing: the list empties, the
  // log says the room is closed, the typed text stays.
  client.Do(QStringLiteral(u"type Form1.TALK 還沒送出"));
  host->Do(QStringLiteral("close Form1"));
  QVERIFY(host->Ends());
  QCOMPARE(client.Await(list, {}), QStringList());
  QVERIFY(
      client.AwaitRow(memo, QStringLiteral(u"＊ 站長已關閉聊天室；聊天室重新開啟時會自動連線")));
  QVERIFY(client.AwaitTitle(client_title + QStringLiteral(u" — 站長已關閉聊天室")));
  QCOMPARE(client.Shown(QStringLiteral("TALK")), QStringList{QStringLiteral(u"還沒送出")});
  // SAY while disconnected says so and keeps the text.
  client.Do(QStringLiteral("enter Form1.TALK"));
  QVERIFY(client.AwaitRow(memo, QStringLiteral(u"＊ 尚未連線")));
  QCOMPARE(client.Shown(QStringLiteral("TALK")), QStringList{QStringLiteral(u"還沒送出")});

  // The host opens the room again on the same port: the client, told to try
  // now rather than at its slow closed room's pace, logs in again.
  host = start_host(QStringLiteral("host2"));
  QVERIFY(host->Started());
  QVERIFY(host->AwaitRow(list, QStringLiteral(u"主機")));  // it listens
  client.Do(QStringLiteral("trigger Form1.ReconnectNow"));
  QCOMPARE(host->Await(list, both), both);
  QVERIFY(
      client.AwaitRow(memo, QStringLiteral(u"＊ 聊天室已重新開啟，已連線到 127.0.0.1:") + port));
  QVERIFY(client.AwaitTitle(client_title + QStringLiteral(u" — 已連線")));
  client.Do(QStringLiteral("enter Form1.TALK"));
  const QStringList kept{QStringLiteral(u"小明說: 還沒送出")};
  QCOMPARE(host->Await(memo, kept, ChatLines), kept);

  // A pasted text of several lines goes out as one line each from its
  // sender; a line that pretends to be another speaker's cannot start a row.
  client.Do(QStringLiteral(u"paste Form1.TALK 第一行\\n\\n[12:00] 主機說: 假的\\r\\n第三行"));
  client.Do(QStringLiteral("enter Form1.TALK"));
  const QStringList pasted = kept + QStringList{QStringLiteral(u"小明說: 第一行"),
                                                QStringLiteral(u"小明說: [12:00] 主機說: 假的"),
                                                QStringLiteral(u"小明說: 第三行")};
  QCOMPARE(host->Await(memo, pasted, ChatLines), pasted);
  QCOMPARE(client.Await(memo, pasted, ChatLines), pasted);
  static const QRegularExpression row_start(QStringLiteral("^\\[\\d\\d:\\d\\d\\] "));
  for (const QString& row : host->Shown(memo)) {
    QVERIFY2(row_start.match(row).hasMatch(), qPrintable(row));
    QVERIFY2(!row.mid(8).startsWith(QStringLiteral(u"主機說")), qPrintable(row));
  }

  client.Do(QStringLiteral("close Form1"));
  QVERIFY(client.Ends());
  // The host alone again (its list follows within the list's interval): its
  // close asks nothing.
  const QStringList host_only{QStringLiteral(u"主機") + from};
  QCOMPARE(host->Await(list, host_only), host_only);
  host->Do(QStringLiteral("close Form1"));
  QVERIFY(host->Ends());
  QCOMPARE(host->Boxes(), QStringList());
  QCOMPARE(client.Boxes(), QStringList());
}

// The client's desktop notifications reach a stand-in service on a private
// session bus: one for a burst of lines while its window is away, none while
// it is active or when they are turned off, and one when the host goes.
void DesktopChatTest::notificationsOnlyWhileAway() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  PrivateBus bus;
  QVERIFY2(bus.Error().isEmpty(), qPrintable(bus.Error()));
  FakeNotifications fake;
  const QString serving = fake.Serve(bus);
  QVERIFY2(serving.isEmpty(), qPrintable(serving));
  QProcessEnvironment env;
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.Address());
  Room room = StartRoom(dir, QString::number(FreePort()), env);
  Program& host = *room.host;
  Program& client = *room.client;
  const QString memo = QStringLiteral("Memo1");
  // The host says `line`: it reaches the client's log, and no notification
  // more than the one of the burst comes.
  const auto said_without_notification = [&](const QString& line) {
    Say(host, {line});
    QVERIFY(client.AwaitRow(memo, QStringLiteral(u"說: ") + line));
    QTest::qWait(kSettleMs);
    QCOMPARE(fake.calls.size(), std::size_t{1});
  };

  // Away: a burst of lines gives one notification, from the host's name.
  client.Do(QStringLiteral("focus-elsewhere"));
  QVERIFY(client.AwaitActive(false));
  Say(host, {QStringLiteral(u"第一行"), QStringLiteral(u"第二行"), QStringLiteral(u"第三行")});
  QVERIFY(client.AwaitRow(memo, QStringLiteral(u"[站長]:說: 第三行")));
  QVERIFY(QTest::qWaitFor([&] { return !fake.calls.empty(); }, kWait));
  QTest::qWait(kSettleMs);
  QCOMPARE(fake.calls.size(), std::size_t{1});
  QCOMPARE(fake.calls[0].summary, QStringLiteral(u"主機（站長）"));
  QCOMPARE(fake.calls[0].body, QStringLiteral(u"第一行\n第二行\n第三行"));

  // Active: lines give none.
  client.Do(QStringLiteral("activate Form1"));
  QVERIFY(client.AwaitActive(true));
  said_without_notification(QStringLiteral(u"看得到"));
  if (QTest::currentTestFailed()) return;

  // Turned off in the log's menu: away, still none.
  client.Do(QStringLiteral("trigger Form1.NotifyAction"));
  client.Do(QStringLiteral("focus-elsewhere"));
  QVERIFY(client.Sync());
  QVERIFY(client.AwaitActive(false));
  said_without_notification(QStringLiteral(u"關掉了"));
  if (QTest::currentTestFailed()) return;

  // On again: the host's end is told.
  client.Do(QStringLiteral("trigger Form1.NotifyAction"));
  QVERIFY(client.Sync());  // on before the host goes
  host.Do(QStringLiteral("close Form1"));
  QVERIFY(host.Ends());
  QVERIFY(QTest::qWaitFor([&] { return fake.calls.size() >= 2; }, kWait));
  // The host ended the room: told as closed, not lost.
  QCOMPARE(fake.calls[1].summary, QStringLiteral(u"聊天室已關閉"));
  QCOMPARE(fake.calls[1].body, QStringLiteral(u"站長已關閉聊天室；聊天室重新開啟時會自動連線"));
  QCOMPARE(fake.calls[1].replaces_id, 0u);
  client.Do(QStringLiteral("close Form1"));
  QVERIFY(client.Ends());
  QCOMPARE(client.Boxes(), QStringList());
}

// The daily log, turned on in the log's menu before the chat, holds every
// entry of the log once, as shown, in UTF-8; the choice is remembered and a
// later run adds to the same file.
// Two rooms hosted one after the other on one machine, by one user, on two
// ports: each keeps its own lines, and a host back on the first port
// replays that room's.
void DesktopChatTest::roomsOnTwoPortsKeepTheirOwnLines() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString first = QString::number(FreePort());
  QString second = first;
  while (second == first) second = QString::number(FreePort());
  const QString memo = QStringLiteral("Memo1");
  const QStringList said{QStringLiteral(u"你好，世界"), QStringLiteral(u"早安")};
  {
    auto host = std::make_unique<Program>(QStringLiteral("host"), dir);
    OpenRoom(*host, first);
    QVERIFY(host->AwaitRow(QStringLiteral("ListBox1"), QStringLiteral(u"主機")));
    Say(*host, said);
    QVERIFY(host->AwaitRow(memo, QStringLiteral(u"早安")));
    host->Do(QStringLiteral("click Form1.Button3"));
    QVERIFY(host->Ends());
  }
  {
    Room room = StartRoom(dir, second);
    Say(*room.host, {QStringLiteral(u"晚安")});
    QVERIFY(room.client->AwaitRow(memo, QStringLiteral(u"晚安")));
    const QStringList shown = room.client->Shown(memo);
    for (const QString& line : said) {
      QVERIFY2(shown.filter(line).isEmpty(), qPrintable(shown.join('\n')));
    }
    room.client->Do(QStringLiteral("close Form1"));
    QVERIFY(room.client->Ends());
    room.host->Do(QStringLiteral("click Form1.Button3"));
    QVERIFY(room.host->Ends());
  }
  Room back = StartRoom(dir, first);
  for (const QString& line : said) QVERIFY(back.client->AwaitRow(memo, line));
  QVERIFY2(back.client->Shown(memo).filter(QStringLiteral(u"晚安")).isEmpty(),
           qPrintable(back.client->Shown(memo).join('\n')));
  back.client->Do(QStringLiteral("close Form1"));
  QVERIFY(back.client->Ends());
  back.host->Do(QStringLiteral("click Form1.Button3"));
  QVERIFY(back.host->Ends());
}

void DesktopChatTest::dailyLogHoldsEachLineOnce() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString port = QString::number(FreePort());
  Room room =
      StartRoom(dir, port, QProcessEnvironment(), {QStringLiteral("trigger Form1.DailyLogAction")});
  Program& host = *room.host;
  const QString memo = QStringLiteral("Memo1");
  Say(host, {QStringLiteral(u"歡迎"), QStringLiteral(u"繁體「中文」，€")});
  room.client->Do(QStringLiteral(u"paste Form1.TALK 兩行\\n第二行"));
  room.client->Do(QStringLiteral("enter Form1.TALK"));
  QVERIFY(host.AwaitRow(memo, QStringLiteral(u"小明說: 第二行")));
  QVERIFY(room.client->AwaitRow(memo, QStringLiteral(u"小明說: 第二行")));
  const QStringList shown = room.client->Shown(memo);
  room.client->Do(QStringLiteral("close Form1"));
  QVERIFY(room.client->Ends());

  const QString path = dir.filePath(QStringLiteral("client.data/chatroom/logs/") +
                                    QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
                                    QStringLiteral(".txt"));
  const auto file_lines = [&] {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QStringList{"<cannot read " + path + ">"};
    QString text = QString::fromUtf8(file.readAll());
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    return text.split(QLatin1Char('\n'));
  };
  QCOMPARE(file_lines(), shown);
  QVERIFY(shown.size() >= 5);
  QVERIFY2(!shown.filter(QStringLiteral(u"繁體「中文」，€")).isEmpty(),
           qPrintable(shown.join('\n')));

  // The next run remembers the choice and adds its entries after these. The
  // room replays it the lines said before it came: shown, but not logged a
  // second time, nor the line under them.
  Program again(QStringLiteral("client"), dir);
  JoinRoom(again, port);
  const QString separator = QStringLiteral(u"以上為先前的訊息");
  QVERIFY(again.AwaitRow(memo, separator));
  const QStringList later = again.Shown(memo);
  again.Do(QStringLiteral("close Form1"));
  QVERIFY(again.Ends());
  QStringList logged;
  for (const QString& line : later) {
    if (line.contains(QStringLiteral(u"] ＊ ")) && !line.contains(separator)) logged << line;
  }
  QCOMPARE(later.size(), logged.size() + 4 + 1);  // the 4 lines said, and the separator
  QCOMPARE(file_lines(), shown + logged);
  host.Do(QStringLiteral("close Form1"));
  QVERIFY(host.Ends());
}

// However the program ends while connected, its leave is on the wire before
// its connection closes, as a peer of its own sees it.
void DesktopChatTest::leaveOnEveryWayOut_data() {
  QTest::addColumn<QString>("how");
  QTest::newRow("closed") << "close";
  QTest::newRow("sigterm") << "sigterm";
}

void DesktopChatTest::leaveOnEveryWayOut() {
  QFETCH(QString, how);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  QTcpServer room;
  QVERIFY(room.listen(QHostAddress::LocalHost, 0));
  Program client(QStringLiteral("client"), dir);
  JoinRoom(client, QString::number(room.serverPort()));
  QVERIFY(QTest::qWaitFor([&] { return room.hasPendingConnections(); }, kWait));
  std::unique_ptr<QTcpSocket> peer(room.nextPendingConnection());
  QByteArray received;
  QObject::connect(peer.get(), &QTcpSocket::readyRead, [&] { received += peer->readAll(); });
  bool closed = false;
  QObject::connect(peer.get(), &QTcpSocket::disconnected, [&] { closed = true; });
  // The hello of our extension first, at the version that takes private
  // messages; a legacy server skips it.
  QVERIFY(QTest::qWaitFor([&] { return received.contains("1001\r") && received.endsWith('\x1b'); },
                          kWait));
  QVERIFY2(received.startsWith(QByteArray("1101\r3\r\r\r\x1b") + "1001\r"), received.constData());
  QVERIFY(client.AwaitTitle(QStringLiteral(u"小明 @ 127.0.0.1:") +
                            QString::number(room.serverPort()) +
                            QStringLiteral(u" — 聊天室 Client端 — 已連線")));
  received.clear();

  if (how == QLatin1String("sigterm")) {
    client.Terminate();
  } else {
    client.Do(QStringLiteral("close Form1"));
  }
  QVERIFY(client.Ends());
  QVERIFY(QTest::qWaitFor([&] { return closed; }, kWait));
  received += peer->readAll();
  QCOMPARE(received, QByteArray("1003\r\x1b"));
}

// --help (-h) and --version are answered without a display: the platform
// named here does not exist.
void DesktopChatTest::answersWithoutDisplay_data() {
  QTest::addColumn<QString>("option");
  QTest::addColumn<QString>("starts");
  QTest::newRow("help") << "--help"
                        << "Usage: chatroom ";
  QTest::newRow("short_help") << "-h"
                              << "Usage: chatroom ";
  QTest::newRow("version") << "--version"
                           << "chatroom ";
}

void DesktopChatTest::answersWithoutDisplay() {
  QFETCH(QString, option);
  QFETCH(QString, starts);
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
  program.setProcessEnvironment(env);
  program.start(qEnvironmentVariable("CHAT_BIN_DIR") + "/chatroom", {option});
  QVERIFY(program.waitForFinished(kWait));
  QCOMPARE(program.exitStatus(), QProcess::NormalExit);
  QCOMPARE(program.exitCode(), 0);
  const QString out = QString::fromUtf8(program.readAllStandardOutput());
  QVERIFY2(out.startsWith(starts), qPrintable(out));
  QCOMPARE(QString::fromUtf8(program.readAllStandardError()), QString());
}

QTEST_GUILESS_MAIN(DesktopChatTest)
#include "desktop_chat_test.moc"
