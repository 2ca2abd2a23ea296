// SPDX-License-Identifier: MIT
// The desktop program on the LAN, against a real avahi-daemon: run through
// platform/tests/with-avahi.sh, which gives the test network and mount
// namespaces of its own, a system bus and the daemon. A host announces its
// room; another program's dialog lists it with its port and member count,
// and picking it fills the fields that connect to it. Hosts with the check
// box off or started with --no-announce publish nothing.

#include "app/tests/chatroom_program.h"

namespace {

// Publishing probes the name for about a second before a browser sees it;
// the generous bound of the programs' waits (kWait) covers a loaded machine.
// A room that is to stay unlisted is watched this long: well past the time a
// published one took to show.
constexpr int kStaysUnlistedMs = 4000;

}  // namespace

class DesktopLanTest : public QObject {
  Q_OBJECT

 private slots:
  void roomIsFoundPickedAndJoined();
};

void DesktopLanTest::roomIsFoundPickedAndJoined() {
  const QString address = qEnvironmentVariable("CHAT_AVAHI_ADDRESS");
  QVERIFY2(!address.isEmpty(),
           "run this test through platform/tests/with-avahi.sh (it starts the daemon)");
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // The namespace's own system bus, where its avahi-daemon is.
  QProcessEnvironment lan;
  lan.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
             QStringLiteral("unix:path=/run/dbus/system_bus_socket"));
  const QString port = QString::number(FreePort());
  const auto host_on = [&](const QString& name, const QString& nickname, const QString& on_port,
                           const QStringList& args, const QStringList& first = {}) {
    auto host = std::make_unique<Program>(name, dir, args, lan);
    host->Do("local-address " + address);
    host->Do(QStringLiteral("click Form2.RadioButton2"));
    for (const QString& command : first) host->Do(command);
    host->Do("type Form2.NAME " + nickname);
    host->Do("type Form2.PORT " + on_port);
    host->Do(QStringLiteral("click Form2.Button1"));
    return host;
  };

  std::unique_ptr<Program> host =
      host_on(QStringLiteral("host"), QStringLiteral(u"阿明"), port, {});
  QVERIFY(host->Started());
  QVERIFY(host->AwaitRow(QStringLiteral("ListBox1"), QStringLiteral(u"阿明")));

  Program client(QStringLiteral("client"), dir, {QStringLiteral("--no-announce")}, lan);
  QVERIFY(client.Started());
  const QString row = QStringLiteral(u"阿明 的聊天室 — %1:%2（1 人）").arg(address, port);
  QStringList rooms;
  QVERIFY2(QTest::qWaitFor([&] { return (rooms = client.Rooms()) == QStringList{row}; }, kWait),
           qPrintable(rooms.join(QLatin1Char('\n'))));
  client.Do(QStringLiteral("pick-room Form2 1"));
  QCOMPARE(client.Shown(QStringLiteral("Form2.IPADDR")), QStringList{address});
  QCOMPARE(client.Shown(QStringLiteral("Form2.PORT")), QStringList{port});
  client.Do(QStringLiteral(u"type Form2.NAME 小華"));
  client.Do(QStringLiteral("click Form2.Button1"));
  const QStringList both{QStringLiteral(u"阿明  來自:") + address,
                         QStringLiteral(u"小華  來自:") + address};
  QCOMPARE(client.Await(QStringLiteral("ListBox1"), both), both);

  // Two more hosts that publish nothing: one with the box unchecked, one
  // started with --no-announce. A newcomer sees the first room only, now
  // with two members.
  std::unique_ptr<Program> quiet =
      host_on(QStringLiteral("quiet"), QStringLiteral(u"安靜"), QString::number(FreePort()), {},
              {QStringLiteral("click Form2.Announce")});
  std::unique_ptr<Program> hidden =
      host_on(QStringLiteral("hidden"), QStringLiteral(u"隱藏"), QString::number(FreePort()),
              {QStringLiteral("--no-announce")});
  QVERIFY(quiet->AwaitRow(QStringLiteral("ListBox1"), QStringLiteral(u"安靜")));
  QVERIFY(hidden->AwaitRow(QStringLiteral("ListBox1"), QStringLiteral(u"隱藏")));
  Program newcomer(QStringLiteral("newcomer"), dir, {QStringLiteral("--no-announce")}, lan);
  QVERIFY(newcomer.Started());
  const QString two = QStringLiteral(u"阿明 的聊天室 — %1:%2（2 人）").arg(address, port);
  QVERIFY2(QTest::qWaitFor([&] { return (rooms = newcomer.Rooms()) == QStringList{two}; }, kWait),
           qPrintable(rooms.join(QLatin1Char('\n'))));
  QTest::qWait(kStaysUnlistedMs);
  QCOMPARE(newcomer.Rooms(), QStringList{two});

  // The host goes: its room leaves the list, which says so.
  host->Do(QStringLiteral("close Form1"));
  QVERIFY(host->Ends());
  const QStringList none{QStringLiteral(u"(disabled) 找不到聊天室")};
  QVERIFY2(QTest::qWaitFor([&] { return (rooms = newcomer.Rooms()) == none; }, kWait),
           qPrintable(rooms.join(QLatin1Char('\n'))));
  for (Program* program : {&client, &newcomer, quiet.get(), hidden.get()}) {
    program->Do(QStringLiteral("close Form1"));
    QVERIFY(program->Ends());
    QCOMPARE(program->Boxes(), QStringList());
  }
}

QTEST_GUILESS_MAIN(DesktopLanTest)
#include "desktop_lan_test.moc"
