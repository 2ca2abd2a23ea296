// SPDX-License-Identifier: MIT
// The room announcer and browser against a real avahi-daemon. Run through
// platform/tests/with-avahi.sh, which gives the test its own network and
// mount namespaces, a system bus and the daemon.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/avahi_session.h"
#include "platform/room_announcer.h"
#include "platform/room_browser.h"
#include "platform/tests/loop_helpers.h"

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace chat {
namespace {

using namespace std::chrono_literals;

// Publishing probes the name three times 250 ms apart before it is
// established, then a browser resolves it: about a second; 20 s leaves room
// for a loaded machine.
constexpr auto kDiscoveryWait = 20s;
// A restarted daemon starts and announces in about a second.
constexpr auto kDaemonWait = 20s;
// avahi-browse -t ends once it has seen the cache: a few seconds at most, and
// well under a minute on a machine loaded with other test runs.
constexpr int kToolWaitMs = 60000;
// For checks that a room stays gone: longer than a fresh announcement takes.
constexpr auto kStaysGone = 2s;
// The announcer's patience in the tests that see it run out: far shorter than
// kStaysGone, so that an outage of that length is reported.
constexpr auto kPatience = std::chrono::milliseconds(300);

QString Env(const char* name) { return qEnvironmentVariable(name); }

// Runs a tool to its end; its stdout.
QString RunTool(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  if (!process.waitForFinished(kToolWaitMs)) {
    ADD_FAILURE() << program.toStdString()
                  << " did not finish: " << process.errorString().toStdString();
    process.kill();
    process.waitForFinished();
    return {};
  }
  EXPECT_EQ(process.exitCode(), 0)
      << program.toStdString() << ": " << process.readAllStandardError().toStdString();
  return QString::fromUtf8(process.readAllStandardOutput());
}

class RoomDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    ASSERT_FALSE(Env("CHAT_AVAHI_CONF").isEmpty())
        << "run this test through platform/tests/with-avahi.sh (it starts the daemon)";
  }
  void TearDown() override {
    // A test that stopped the daemon leaves it running for the next one
    // (only ever the private one: never outside with-avahi.sh).
    if (!Env("CHAT_AVAHI_CONF").isEmpty() && !DaemonRunning()) StartDaemon();
  }

  static bool DaemonRunning() {
    return QProcess::execute(QStringLiteral("avahi-daemon"), {QStringLiteral("-c")}) == 0;
  }
  static void StopDaemon() {
    ASSERT_EQ(QProcess::execute(QStringLiteral("avahi-daemon"), {QStringLiteral("-k")}), 0)
        << "cannot stop avahi-daemon";
  }
  static void StartDaemon() {
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("avahi-daemon"),
                          {QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"),
                           QStringLiteral("-D"), QStringLiteral("-f"), Env("CHAT_AVAHI_CONF")}),
        0)
        << "cannot start avahi-daemon again";
  }

  // The room called `name` in the browser's list, once it matches `ok`.
  static std::optional<Room> WaitForRoom(const RoomBrowser& browser, const QString& name,
                                         const std::function<bool(const Room&)>& ok = {}) {
    std::optional<Room> found;
    test::RunUntil(
        [&] {
          for (const Room& room : browser.Rooms()) {
            if (room.name == name && (!ok || ok(room))) {
              found = room;
              return true;
            }
          }
          return false;
        },
        kDiscoveryWait);
    return found;
  }
  static bool Listed(const RoomBrowser& browser, const QString& name) {
    return std::any_of(browser.Rooms().begin(), browser.Rooms().end(),
                       [&](const Room& room) { return room.name == name; });
  }
  static bool WaitUntilGone(const RoomBrowser& browser, const QString& name) {
    return test::RunUntil([&] { return !Listed(browser, name); }, kDiscoveryWait);
  }
  static bool WaitForState(const RoomAnnouncer& announcer, RoomAnnouncer::State state) {
    return test::RunUntil([&] { return announcer.state() == state; }, kDiscoveryWait);
  }
  // The resolved rows avahi-browse shows for `port` (one per interface).
  static QStringList BrowseRows(quint16 port) {
    const QStringList lines =
        RunTool(QStringLiteral("avahi-browse"),
                {QStringLiteral("-rpt"), QString::fromLatin1(kRoomServiceType)})
            .split(QLatin1Char('\n'));
    QStringList rows;
    for (const QString& line : lines) {
      if (line.startsWith(QLatin1Char('=')) && line.contains(QStringLiteral(";%1;").arg(port)))
        rows << line;
    }
    return rows;
  }
};

// What an announcer reported, in order: "+" for a line of good news, "!" for
// trouble, then the line.
struct Reports {
  explicit Reports(RoomAnnouncer& announcer) {
    QObject::connect(&announcer, &RoomAnnouncer::reported,
                     [this](bool trouble, const QString& line) {
                       lines << (trouble ? QStringLiteral("! ") : QStringLiteral("+ ")) + line;
                     });
  }
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  QStringList lines;
};

TEST_F(RoomDiscoveryTest, PublishedRoomIsSeenWithItsPortNickAndMembers) {
  RoomBrowser browser;
  ASSERT_TRUE(test::RunUntil([&] { return browser.Available(); }, kDaemonWait));
  RoomAnnouncer announcer;
  Reports reports(announcer);
  announcer.Start(QStringLiteral("sky"), 45678, 3);
  ASSERT_TRUE(WaitForState(announcer, RoomAnnouncer::State::Published))
      << announcer.LastError().toStdString();
  EXPECT_EQ(announcer.ServiceName(), QStringLiteral("sky 的聊天室"));

  const std::optional<Room> room = WaitForRoom(browser, announcer.ServiceName());
  ASSERT_TRUE(room);
  EXPECT_EQ(room->nickname, QStringLiteral("sky"));
  EXPECT_EQ(room->address, Env("CHAT_AVAHI_ADDRESS"));
  EXPECT_EQ(room->port, 45678);
  EXPECT_EQ(room->members, 3);
  EXPECT_TRUE(room->local);
  EXPECT_EQ(browser.Rooms().size(), 1u);

  // The system's own tools see the same service and TXT record.
  const QString seen = RunTool(QStringLiteral("avahi-browse"),
                               {QStringLiteral("-rpt"), QString::fromLatin1(kRoomServiceType)});
  EXPECT_TRUE(seen.contains(QStringLiteral(";45678;"))) << seen.toStdString();
  EXPECT_TRUE(seen.contains(QStringLiteral("\"nick=sky\""))) << seen.toStdString();
  EXPECT_TRUE(seen.contains(QStringLiteral("\"members=3\""))) << seen.toStdString();
  EXPECT_TRUE(seen.contains(QStringLiteral("\"charset=big5\""))) << seen.toStdString();

  // One line says so, with the name and the port; a new count is no news.
  announcer.SetMemberCount(4);
  ASSERT_TRUE(
      WaitForRoom(browser, announcer.ServiceName(), [](const Room& r) { return r.members == 4; }));
  EXPECT_EQ(reports.lines,
            QStringList{QStringLiteral(
                "+ announce: the room is published on the LAN as \"sky 的聊天室\", port 45678")});
}

// A machine on two networks sees its room, and every other, once per
// interface; the list shows it once, at the address of the first interface.
TEST_F(RoomDiscoveryTest, ARoomSeenOnTwoInterfacesIsListedOnce) {
  ASSERT_FALSE(Env("CHAT_AVAHI_SECOND_ADDRESS").isEmpty())
      << "with-avahi.sh gives the daemon two links";
  RoomBrowser browser;
  RoomAnnouncer announcer;
  announcer.Start(QStringLiteral("twice"), 45679, 1);
  ASSERT_TRUE(WaitForRoom(browser, QStringLiteral("twice 的聊天室")));
  ASSERT_TRUE(test::RunUntil([&] { return BrowseRows(45679).size() == 2; }, kDiscoveryWait))
      << BrowseRows(45679).join(QLatin1Char('\n')).toStdString();
  // The browser's own resolvers have had as long as avahi-browse's.
  test::RunFor(kStaysGone);
  ASSERT_EQ(browser.Rooms().size(), 1u);
  EXPECT_EQ(browser.Rooms().front().address, Env("CHAT_AVAHI_ADDRESS"));
  EXPECT_EQ(browser.Rooms().front().members, 1);

  // Gone from both, it is gone from the list.
  announcer.Stop();
  EXPECT_TRUE(WaitUntilGone(browser, QStringLiteral("twice 的聊天室")));
}

// One TXT string holds at most 255 bytes: a nickname longer than "nick=" leaves
// room for is cut, at a character, and the room is still published.
TEST_F(RoomDiscoveryTest, LongNicknameIsCutToOneTxtString) {
  struct Case {
    const char* what;
    QString nickname;
    QString announced;
  } const cases[] = {
      {"ASCII", QString(300, QLatin1Char('a')), QString(250, QLatin1Char('a'))},
      // 3 bytes each: 83 of them (249 bytes) fit, the 84th would not.
      {"Chinese", QString(100, QChar(0x660E)), QString(83, QChar(0x660E))},
      {"exactly full", QString(250, QLatin1Char('b')), QString(250, QLatin1Char('b'))},
  };
  RoomBrowser browser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoomAnnouncer announcer;
    announcer.Start(c.nickname, 45680, 1);
    ASSERT_TRUE(WaitForState(announcer, RoomAnnouncer::State::Published))
        << announcer.LastError().toStdString();
    const auto room = WaitForRoom(browser, announcer.ServiceName());
    ASSERT_TRUE(room);
    EXPECT_EQ(room->nickname, c.announced);
    announcer.Stop();
    ASSERT_TRUE(WaitUntilGone(browser, room->name));
  }
}

TEST_F(RoomDiscoveryTest, MemberCountChangesReachTheBrowserAndStopWithdrawsTheRoom) {
  RoomBrowser browser;
  RoomAnnouncer announcer;
  int changes = 0;
  QObject::connect(&browser, &RoomBrowser::roomsChanged, [&] { ++changes; });
  announcer.Start(QStringLiteral("阿明"), 7878, 1);
  ASSERT_TRUE(WaitForRoom(browser, QStringLiteral("阿明 的聊天室")));
  EXPECT_GT(changes, 0);

  for (const int members : {2, 5, 0}) {
    SCOPED_TRACE(members);
    announcer.SetMemberCount(members);
    const auto room = WaitForRoom(browser, announcer.ServiceName(),
                                  [&](const Room& r) { return r.members == members; });
    ASSERT_TRUE(room) << "the browser still shows another member count";
    EXPECT_EQ(room->nickname, QStringLiteral("阿明"));
    EXPECT_EQ(room->port, 7878);
  }
  EXPECT_TRUE(RunTool(QStringLiteral("avahi-browse"),
                      {QStringLiteral("-rpt"), QString::fromLatin1(kRoomServiceType)})
                  .contains(QStringLiteral("\"members=0\"")));

  const QString name = announcer.ServiceName();
  announcer.Stop();
  EXPECT_EQ(announcer.state(), RoomAnnouncer::State::Stopped);
  ASSERT_TRUE(WaitUntilGone(browser, name));
  EXPECT_TRUE(browser.Rooms().empty());

  // Started again, it is back.
  announcer.Start(QStringLiteral("阿明"), 7879, 2);
  const auto again = WaitForRoom(browser, name, [](const Room& r) { return r.port == 7879; });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->members, 2);
}

TEST_F(RoomDiscoveryTest, SameNicknameTwiceGivesTwoRoomsUnderDifferentNames) {
  RoomBrowser browser;
  // 40 characters of 3 bytes: the name is cut to one label, and its
  // alternative must fit as well.
  for (const QString& nickname : {QStringLiteral("sky"), QString(40, QChar(0x660E))}) {
    SCOPED_TRACE(nickname.toStdString());
    RoomAnnouncer first;
    RoomAnnouncer second;
    first.Start(nickname, 5001, 1);
    ASSERT_TRUE(WaitForState(first, RoomAnnouncer::State::Published))
        << first.LastError().toStdString();
    second.Start(nickname, 5002, 2);
    ASSERT_TRUE(WaitForState(second, RoomAnnouncer::State::Published))
        << second.LastError().toStdString();
    EXPECT_NE(first.ServiceName(), second.ServiceName());
    EXPECT_LE(second.ServiceName().toUtf8().size(), 63);

    const auto one = WaitForRoom(browser, first.ServiceName());
    const auto two = WaitForRoom(browser, second.ServiceName());
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->port, 5001);
    EXPECT_EQ(two->port, 5002);
    EXPECT_EQ(one->nickname, nickname) << "the TXT nick is the whole nickname";
    EXPECT_EQ(two->nickname, nickname);
    first.Stop();
    second.Stop();
    ASSERT_TRUE(WaitUntilGone(browser, one->name));
    ASSERT_TRUE(WaitUntilGone(browser, two->name));
  }
}

// Rooms announced by other programs (avahi-publish stands in for them): what
// their TXT records turn into, and which are left out.
TEST_F(RoomDiscoveryTest, TxtRecordsOfOtherHostsAreReadOrLeftOut) {
  struct Case {
    const char* name;
    QStringList txt;
    bool listed;
    QString nickname;
    int members;
  } const cases[] = {
      {"full", {"nick=小華", "members=7", "charset=big5"}, true, QStringLiteral("小華"), 7},
      {"charset in capitals",
       {"nick=a", "members=1", "charset=BIG5"},
       true,
       QStringLiteral("a"),
       1},
      {"no charset", {"nick=b", "members=2"}, true, QStringLiteral("b"), 2},
      {"no txt", {}, true, QString(), -1},
      {"members not a number",
       {"nick=c", "members=many", "charset=big5"},
       true,
       QStringLiteral("c"),
       -1},
      {"members negative", {"nick=d", "members=-3", "charset=big5"}, true, QStringLiteral("d"), -1},
      {"another charset", {"nick=e", "members=1", "charset=utf-8"}, false, QString(), 0},
  };
  RoomBrowser browser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString name = QString::fromLatin1(c.name);
    QProcess publisher;
    publisher.start(QStringLiteral("avahi-publish"),
                    QStringList{QStringLiteral("-s"), name, QString::fromLatin1(kRoomServiceType),
                                QStringLiteral("6000")} +
                        c.txt);
    ASSERT_TRUE(publisher.waitForStarted()) << "cannot run avahi-publish";
    if (c.listed) {
      const auto room = WaitForRoom(browser, name);
      ASSERT_TRUE(room);
      EXPECT_EQ(room->nickname, c.nickname);
      EXPECT_EQ(room->members, c.members);
      EXPECT_EQ(room->port, 6000);
    } else {
      // Published and resolved (avahi-browse sees it), yet not listed.
      ASSERT_TRUE(test::RunUntil(
          [&] {
            return RunTool(QStringLiteral("avahi-browse"),
                           {QStringLiteral("-rpt"), QString::fromLatin1(kRoomServiceType)})
                .contains(QStringLiteral("charset=utf-8"));
          },
          kDiscoveryWait));
      test::RunFor(kStaysGone);
      EXPECT_FALSE(Listed(browser, name));
    }
    publisher.terminate();
    ASSERT_TRUE(publisher.waitForFinished());
    ASSERT_TRUE(WaitUntilGone(browser, name));
  }
}

TEST_F(RoomDiscoveryTest, DaemonGoingAwayAndComingBack) {
  RoomBrowser browser;
  RoomAnnouncer announcer;
  Reports reports(announcer);
  announcer.Start(QStringLiteral("sky"), 7878, 2);
  ASSERT_TRUE(WaitForRoom(browser, QStringLiteral("sky 的聊天室")));
  // Shorter than the outage below (but not than publishing takes, which
  // is why only now), so that the outage is reported.
  announcer.SetPatience(kPatience);
  bool went_unavailable = false;
  QObject::connect(&browser, &RoomBrowser::availableChanged,
                   [&](bool up) { went_unavailable |= !up; });

  StopDaemon();
  ASSERT_TRUE(test::RunUntil([&] { return !browser.Available(); }, kDaemonWait));
  EXPECT_TRUE(browser.Rooms().empty());
  ASSERT_TRUE(WaitForState(announcer, RoomAnnouncer::State::NoDaemon));
  test::RunUntil([&] { return went_unavailable; }, kDaemonWait);
  EXPECT_TRUE(went_unavailable);

  // Meanwhile the room changes: it comes back with the new count.
  announcer.SetMemberCount(4);
  RoomBrowser late;  // made while there is no daemon
  test::RunFor(kStaysGone);
  EXPECT_FALSE(late.Available());
  EXPECT_TRUE(late.Rooms().empty());
  // The outage is told once, however long it lasts.
  ASSERT_TRUE(test::RunUntil([&] { return reports.lines.size() == 2; }, kDaemonWait))
      << reports.lines.join(QLatin1Char('\n')).toStdString();
  test::RunFor(kStaysGone);
  EXPECT_EQ(reports.lines.size(), 2);

  StartDaemon();
  ASSERT_TRUE(WaitForState(announcer, RoomAnnouncer::State::Published))
      << announcer.LastError().toStdString();
  for (const RoomBrowser* b : {&browser, &late}) {
    const auto room = WaitForRoom(*b, QStringLiteral("sky 的聊天室"),
                                  [](const Room& r) { return r.members == 4; });
    ASSERT_TRUE(room);
    EXPECT_TRUE(b->Available());
    EXPECT_EQ(room->port, 7878);
  }
  ASSERT_TRUE(test::RunUntil([&] { return reports.lines.size() >= 3; }, kDaemonWait));
  EXPECT_EQ(reports.lines,
            (QStringList{
                QStringLiteral(
                    "+ announce: the room is published on the LAN as \"sky 的聊天室\", port 7878"),
                QStringLiteral("! announce: no Avahi daemon answered within 0.3 s; the room is not "
                               "announced until one does"),
                QStringLiteral("+ announce: recovered: the room is published on the LAN as \"sky "
                               "的聊天室\", port 7878"),
            }));
}

// The states an announcer went through, in order, as stateChanged() told them.
struct States {
  explicit States(RoomAnnouncer& announcer) {
    QObject::connect(&announcer, &RoomAnnouncer::stateChanged,
                     [this](RoomAnnouncer::State state) { seen.push_back(state); });
  }
  States(const States&) = delete;
  States& operator=(const States&) = delete;

  int Count(RoomAnnouncer::State state) const {
    return static_cast<int>(std::count(seen.begin(), seen.end(), state));
  }

  std::vector<RoomAnnouncer::State> seen;
};

// The daemon takes a new host name: the room goes and is published again,
// which is no news for the operator's log.
TEST_F(RoomDiscoveryTest, ARepublishAfterARenameIsNotToldAgain) {
  RoomAnnouncer announcer;
  Reports reports(announcer);
  States states(announcer);
  announcer.Start(QStringLiteral("sky"), 7878, 1);
  ASSERT_TRUE(WaitForState(announcer, RoomAnnouncer::State::Published));
  ASSERT_TRUE(test::RunUntil([&] { return reports.lines.size() == 1; }, kDiscoveryWait));

  const QString before =
      RunTool(QStringLiteral("avahi-resolve"),
              {QStringLiteral("-4"), QStringLiteral("-a"), Env("CHAT_AVAHI_ADDRESS")})
          .section(QLatin1Char('\t'), 1)
          .section(QLatin1Char('.'), 0, 0)
          .trimmed();
  RunTool(QStringLiteral("avahi-set-host-name"), {QStringLiteral("chat-renamed")});
  ASSERT_TRUE(test::RunUntil([&] { return states.Count(RoomAnnouncer::State::Published) >= 2; },
                             kDiscoveryWait))
      << "the room was not published again after the rename";
  test::RunFor(kStaysGone);
  EXPECT_EQ(reports.lines.size(), 1) << reports.lines.join(QLatin1Char('\n')).toStdString();
  if (!before.isEmpty()) RunTool(QStringLiteral("avahi-set-host-name"), {before});
}

// A daemon that refuses to publish (here: configured to take no services of
// its users) is told once, not again at each attempt its restarts bring.
TEST_F(RoomDiscoveryTest, ARefusalIsToldOnceAcrossRetries) {
  QFile conf(Env("CHAT_AVAHI_CONF"));
  ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
  QByteArray text = conf.readAll();
  ASSERT_TRUE(text.contains("[publish]\n"));
  text.replace("[publish]\n", "[publish]\ndisable-user-service-publishing=yes\n");
  const QString refusing = Env("CHAT_AVAHI_CONF") + QStringLiteral(".refusing");
  QFile out(refusing);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(out.write(text), text.size());
  out.close();
  // The daemon as the other tests know it, whatever this one's outcome.
  struct Restore {
    QString conf;
    ~Restore() {
      if (DaemonRunning()) StopDaemon();
      test::RunUntil([] { return !DaemonRunning(); }, kDaemonWait);
      StartDaemon();
      QFile::remove(conf);
    }
  } restore{refusing};
  const auto start_refusing = [&] {
    ASSERT_EQ(QProcess::execute(QStringLiteral("avahi-daemon"),
                                {QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"),
                                 QStringLiteral("-D"), QStringLiteral("-f"), refusing}),
              0)
        << "cannot start the refusing avahi-daemon";
  };
  StopDaemon();
  ASSERT_TRUE(test::RunUntil([] { return !DaemonRunning(); }, kDaemonWait));
  start_refusing();

  RoomAnnouncer announcer;
  Reports reports(announcer);
  States states(announcer);
  announcer.Start(QStringLiteral("sky"), 7878, 1);
  ASSERT_TRUE(WaitForState(announcer, RoomAnnouncer::State::Failed));
  StopDaemon();
  ASSERT_TRUE(test::RunUntil([] { return !DaemonRunning(); }, kDaemonWait));
  ASSERT_TRUE(WaitForState(announcer, RoomAnnouncer::State::NoDaemon));
  start_refusing();
  ASSERT_TRUE(
      test::RunUntil([&] { return states.Count(RoomAnnouncer::State::Failed) == 2; }, kDaemonWait));
  test::RunFor(kStaysGone);
  ASSERT_EQ(reports.lines.size(), 1) << reports.lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(reports.lines[0].startsWith(QStringLiteral("! announce: the Avahi daemon refused")))
      << reports.lines[0].toStdString();
}

// A daemon that keeps going and coming back before it publishes the room
// (a crash loop): the outage is told once the patience is over since it
// began, not put off by each of the daemon's short returns.
TEST_F(RoomDiscoveryTest, AFlappingDaemonDoesNotPutOffTheOutageLine) {
  // Longer than the announcer takes to see a daemon come back (it tries
  // again every kAvahiRetryDelay), so that the returns fall within it.
  constexpr auto kFlapPatience = kAvahiRetryDelay + std::chrono::milliseconds(3000);
  RoomAnnouncer announcer;
  Reports reports(announcer);
  States states(announcer);
  announcer.Start(QStringLiteral("sky"), 7878, 1);
  ASSERT_TRUE(WaitForState(announcer, RoomAnnouncer::State::Published));
  ASSERT_TRUE(test::RunUntil([&] { return reports.lines.size() == 1; }, kDiscoveryWait));
  announcer.SetPatience(kFlapPatience);
  const int published = states.Count(RoomAnnouncer::State::Published);

  StopDaemon();
  QElapsedTimer since_gone;
  since_gone.start();
  const auto told = [&] { return reports.lines.size() > 1; };
  // Back for a moment and gone again, each time before it can publish,
  // until the line comes or well past the patience: a patience started
  // afresh at each return would never end.
  while (!told() && since_gone.elapsed() < 3 * kFlapPatience.count()) {
    ASSERT_TRUE(test::RunUntil([] { return !DaemonRunning(); }, kDaemonWait));
    ASSERT_TRUE(WaitForState(announcer, RoomAnnouncer::State::NoDaemon));
    StartDaemon();
    test::RunUntil([&] { return told() || announcer.state() != RoomAnnouncer::State::NoDaemon; },
                   kDaemonWait);
    StopDaemon();
  }
  ASSERT_EQ(states.Count(RoomAnnouncer::State::Published), published)
      << "the daemon published the room between its returns";
  ASSERT_TRUE(told()) << "no line in " << since_gone.elapsed() << " ms of flapping";
  EXPECT_TRUE(reports.lines[1].startsWith(QStringLiteral("! announce:")))
      << reports.lines[1].toStdString();
}

}  // namespace
}  // namespace chat
