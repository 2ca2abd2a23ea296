// Two chatroom programs, a host and a client, chat through their windows.
// Each is driven through its automation command file and reports what its
// windows show on stdout; everything stays on loopback.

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
  Program(const QString& name, const QTemporaryDir& dir)
      : name_(name), commands_(dir.filePath(name + ".commands")) {
    QFile(commands_).open(QIODevice::WriteOnly);  // an empty file to start with
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CHATROOM_AUTOMATION"), commands_);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
      while (process_.canReadLine()) {
        output_ << QString::fromUtf8(process_.readLine()).chopped(1);
      }
    });
    process_.start(qEnvironmentVariable("CHAT_BIN_DIR") + "/chatroom", {});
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
  // showed last.
  QStringList Await(const QString& control, const QStringList& expected) {
    QStringList shown;
    // Either way, what it showed last tells.
    [[maybe_unused]] const bool matched =
        QTest::qWaitFor([&] { return (shown = Shown(control)) == expected; }, kWait);
    return shown;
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
  QCOMPARE(host.Await(QStringLiteral("Memo1"), first), first);
  QCOMPARE(client.Await(QStringLiteral("Memo1"), first), first);

  host.Do(QStringLiteral(u"type Form1.TALK 歡迎"));
  host.Do(QStringLiteral("enter Form1.TALK"));
  const QStringList second = first + QStringList{QStringLiteral(u"[站長]:說: 歡迎")};
  QCOMPARE(client.Await(QStringLiteral("Memo1"), second), second);
  QCOMPARE(host.Await(QStringLiteral("Memo1"), second), second);

  // The client leaves by its close box; the host sees it go.
  client.Do(QStringLiteral("close Form1"));
  QVERIFY(client.Ends());
  QCOMPARE(host.Await(QStringLiteral("ListBox1"), host_only), host_only);
  host.Do(QStringLiteral("click Form1.Button3"));
  QVERIFY(host.Ends());
  QCOMPARE(host.Boxes(), QStringList());
  QCOMPARE(client.Boxes(), QStringList());
}

QTEST_GUILESS_MAIN(DesktopChatTest)
#include "desktop_chat_test.moc"
