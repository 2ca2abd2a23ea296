// Two chatroom programs, a host and a client, chat through their windows.
// Each is driven through its automation command file and reports what its
// windows show on stdout; everything stays on loopback.

#include <functional>
#include <memory>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int kWait = 10000;  // ms

// One running chatroom and its command file.
class Program {
 public:
  // A host among these tests publishes nothing on the LAN: `args` holds
  // --no-announce unless a test gives a private Avahi daemon.
  Program(const QString& name, const QTemporaryDir& dir,
          const QStringList& args = {QStringLiteral("--no-announce")})
      : name_(name), commands_(dir.filePath(name + ".commands")) {
    QFile(commands_).open(QIODevice::WriteOnly);  // an empty file to start with
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CHATROOM_AUTOMATION"), commands_);
    // The dialog's remembered choices stay in this test's folder, one per program.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(name + ".config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(name + ".data"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
      while (process_.canReadLine()) {
        output_ << QString::fromUtf8(process_.readLine()).chopped(1);
      }
    });
    process_.start(qEnvironmentVariable("CHAT_BIN_DIR") + "/chatroom", args);
  }
  ~Program() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kWait);
    }
  }

  bool Started() { return process_.waitForStarted(kWait); }

  void Do(const QString& command) {
    QFile file(commands_);
    file.open(QIODevice::Append);
    file.write(command.toUtf8() + '\n');
  }

  // Runs the commands so far and waits until they are done.
  bool Sync() {
    const QString mark = QStringLiteral("sync %1 %2").arg(name_).arg(++marks_);
    Do("echo " + mark);
    return QTest::qWaitFor([&] { return output_.contains(mark); }, kWait);
  }

  // The lines of Memo1 or the rows of ListBox1 of the chat window, as shown now.
  QStringList Shown(const QString& control) {
    const QString header = "print Form1." + control + " ";
    const qsizetype from = output_.size();
    Do("print Form1." + control);
    if (!Sync()) return {QStringLiteral("<no answer>")};
    for (qsizetype i = from; i < output_.size(); ++i) {
      if (!output_[i].startsWith(header)) continue;
      const int count = output_[i].mid(header.size()).toInt();
      QStringList rows;
      for (int k = 1; k <= count && i + k < output_.size(); ++k) rows << output_[i + k].mid(2);
      return rows;
    }
    return {QStringLiteral("<no answer>")};
  }

  // Asks until `control` shows `expected`, or the time is up; returns what it
  // showed last. `view` picks what is compared of the rows shown.
  QStringList Await(const QString& control, const QStringList& expected,
                    const std::function<QStringList(const QStringList&)>& view = {}) {
    QStringList shown;
    // Either way, what it showed last tells.
    [[maybe_unused]] const bool matched = QTest::qWaitFor(
        [&] {
          shown = Shown(control);
          if (view) shown = view(shown);
          return shown == expected;
        },
        kWait);
    return shown;
  }
  // Waits until some row of `control` holds `text`; returns whether one did.
  bool AwaitRow(const QString& control, const QString& text) {
    return QTest::qWaitFor([&] { return !Shown(control).filter(text).isEmpty(); }, kWait);
  }

  QString Title() {
    const QString header = QStringLiteral("title Form1 ");
    const qsizetype from = output_.size();
    Do(QStringLiteral("title Form1"));
    if (!Sync()) return QStringLiteral("<no answer>");
    for (qsizetype i = from; i < output_.size(); ++i) {
      if (output_[i].startsWith(header)) return output_[i].mid(header.size());
    }
    return QStringLiteral("<no answer>");
  }
  bool AwaitTitle(const QString& title) {
    return QTest::qWaitFor([&] { return Title() == title; }, kWait);
  }

  bool Ends() {
    return process_.waitForFinished(kWait) && process_.exitStatus() == QProcess::NormalExit &&
           process_.exitCode() == 0;
  }

  QStringList Boxes() const { return output_.filter(QRegularExpression("^box ")); }

 private:
  const QString name_;
  const QString commands_;
  QProcess process_;
  QStringList output_;
  int marks_ = 0;
};

// Log rows "[HH:MM] TEXT": the chat lines as TEXT; notices ("＊ ...") and
// continuation lines (indented) left out.
QStringList ChatLines(const QStringList& rows) {
  static const QRegularExpression entry(QStringLiteral("^\\[\\d\\d:\\d\\d\\] (?!＊ )(.*)$"));
  QStringList lines;
  for (const QString& row : rows) {
    const QRegularExpressionMatch match = entry.match(row);
    if (match.hasMatch()) lines << match.captured(1);
  }
  return lines;
}

quint16 FreePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

}  // namespace

class DesktopChatTest : public QObject {
  Q_OBJECT

 private slots:
  void hostAndClientChat();
  void clientOutlivesItsHost();
};

void DesktopChatTest::hostAndClientChat() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString port = QString::number(FreePort());
  const QString from = QStringLiteral(u"  來自:127.0.0.1");
  const QStringList host_only{QStringLiteral(u"主機") + from};

  Program host(QStringLiteral("host"), dir);
  QVERIFY(host.Started());
  host.Do(QStringLiteral("local-address 127.0.0.1"));
  host.Do(QStringLiteral("click Form2.RadioButton2"));
  host.Do(QStringLiteral(u"type Form2.NAME 主機"));
  host.Do("type Form2.PORT " + port);
  host.Do(QStringLiteral("click Form2.Button1"));
  QCOMPARE(host.Await(QStringLiteral("ListBox1"), host_only), host_only);

  Program client(QStringLiteral("client"), dir);
  QVERIFY(client.Started());
  client.Do(QStringLiteral(u"type Form2.NAME 小明"));
  client.Do(QStringLiteral("type Form2.IPADDR 127.0.0.1"));
  client.Do("type Form2.PORT " + port);
  client.Do(QStringLiteral("click Form2.Button1"));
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
  const QString client_title = QStringLiteral(u"聊天室 — Client端 小明 @ 127.0.0.1:") + port;

  // Nobody listens yet: the attempt is refused and the log says so.
  Program client(QStringLiteral("client"), dir);
  QVERIFY(client.Started());
  client.Do(QStringLiteral(u"type Form2.NAME 小明"));
  client.Do(QStringLiteral("type Form2.IPADDR 127.0.0.1"));
  client.Do("type Form2.PORT " + port);
  client.Do(QStringLiteral("click Form2.Button1"));
  QVERIFY(client.AwaitRow(memo, QStringLiteral(u"＊ 連線失敗：連線被拒")));
  QVERIFY(client.AwaitTitle(client_title + QStringLiteral(u" — 已中斷")));

  const auto start_host = [&](const QString& name) {
    auto host = std::make_unique<Program>(name, dir);
    host->Do(QStringLiteral("local-address 127.0.0.1"));
    host->Do(QStringLiteral("click Form2.RadioButton2"));
    host->Do(QStringLiteral(u"type Form2.NAME 主機"));
    host->Do("type Form2.PORT " + port);
    host->Do(QStringLiteral("click Form2.Button1"));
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

  // The host goes while the client is typing: the list empties, the log says
  // why, the typed text stays.
  client.Do(QStringLiteral(u"type Form1.TALK 還沒送出"));
  host->Do(QStringLiteral("close Form1"));
  QVERIFY(host->Ends());
  QCOMPARE(client.Await(list, {}), QStringList());
  QVERIFY(client.AwaitRow(memo, QStringLiteral(u"＊ 連線中斷：主機已關閉連線")));
  QCOMPARE(client.Shown(QStringLiteral("TALK")), QStringList{QStringLiteral(u"還沒送出")});
  // SAY while disconnected says so and keeps the text.
  client.Do(QStringLiteral("enter Form1.TALK"));
  QVERIFY(client.AwaitRow(memo, QStringLiteral(u"＊ 尚未連線")));
  QCOMPARE(client.Shown(QStringLiteral("TALK")), QStringList{QStringLiteral(u"還沒送出")});

  // The host comes back on the same port: the client logs in again by itself.
  host = start_host(QStringLiteral("host2"));
  QVERIFY(host->Started());
  QCOMPARE(host->Await(list, both), both);
  QVERIFY(client.AwaitRow(memo, QStringLiteral(u"＊ 已重新連線到 127.0.0.1:") + port));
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
  host->Do(QStringLiteral("close Form1"));
  QVERIFY(host->Ends());
  QCOMPARE(host->Boxes(), QStringList());
  QCOMPARE(client.Boxes(), QStringList());
}

QTEST_GUILESS_MAIN(DesktopChatTest)
#include "desktop_chat_test.moc"
