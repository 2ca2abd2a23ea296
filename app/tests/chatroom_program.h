// SPDX-License-Identifier: MIT
#pragma once

// A chatroom program driven through its automation command file (ui/automation.h),
// for the tests of whole programs: what its windows show comes back on stdout.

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
  // --no-announce unless a test gives a private Avahi daemon. Both D-Bus
  // addresses lead nowhere (no desktop notification and no daemon of the
  // machine is reached) unless `env` names a test's own buses; `env` is put
  // over the environment last.
  Program(const QString& name, const QTemporaryDir& dir,
          const QStringList& args = {QStringLiteral("--no-announce")},
          const QProcessEnvironment& extra = QProcessEnvironment())
      : name_(name), commands_(dir.filePath(name + ".commands")) {
    QFile(commands_).open(QIODevice::WriteOnly);  // an empty file to start with
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString nowhere = "unix:path=" + dir.filePath(QStringLiteral("no-bus"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), nowhere);
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), nowhere);
    env.insert(QStringLiteral("CHATROOM_AUTOMATION"), commands_);
    // The dialog's remembered choices stay in this test's folder, one per program.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(name + ".config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(name + ".data"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const QString& key : extra.keys()) env.insert(key, extra.value(key));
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
  // SIGTERM, as a kill or the desktop's log-off sends it.
  void Terminate() { process_.terminate(); }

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

  // The lines of Memo1 or the rows of ListBox1 of the chat window, as shown
  // now (or of a control named FORM.CONTROL).
  QStringList Shown(const QString& control) {
    const QString name = control.contains(QLatin1Char('.')) ? control : "Form1." + control;
    return Rows("print " + name, "print " + name + " ");
  }
  // The rows of the dialog's drop-down of rooms, as it would open now.
  QStringList Rooms() { return Rows(QStringLiteral("rooms Form2"), QStringLiteral("rooms ")); }
  // Whether the chat window is the active window now.
  bool Active() {
    const qsizetype from = output_.size();
    Do(QStringLiteral("active Form1"));
    if (!Sync()) return false;
    for (qsizetype i = from; i < output_.size(); ++i) {
      if (output_[i].startsWith(QLatin1String("active Form1 "))) {
        return output_[i] == QLatin1String("active Form1 yes");
      }
    }
    return false;
  }
  bool AwaitActive(bool active) {
    return QTest::qWaitFor([&] { return Active() == active; }, kWait);
  }

  // Runs `command`, whose answer is a line "HEADER N" and N lines "| ROW";
  // the rows.
  QStringList Rows(const QString& command, const QString& header) {
    const qsizetype from = output_.size();
    Do(command);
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
  // Waits until the program has printed a line holding `text`.
  bool AwaitOutput(const QString& text) {
    return QTest::qWaitFor([&] { return !output_.filter(text).isEmpty(); }, kWait);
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
[[maybe_unused]] QStringList ChatLines(const QStringList& rows) {
  static const QRegularExpression entry(QStringLiteral("^\\[\\d\\d:\\d\\d\\] (?!＊ )(.*)$"));
  QStringList lines;
  for (const QString& row : rows) {
    const QRegularExpressionMatch match = entry.match(row);
    if (match.hasMatch()) lines << match.captured(1);
  }
  return lines;
}

[[maybe_unused]] quint16 FreePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

}  // namespace
