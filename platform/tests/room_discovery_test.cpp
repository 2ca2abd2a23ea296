// SPDX-License-Identifier: MIT
// The room announcer and browser against a real avahi-daemon. Run through
// platform/tests/with-avahi.sh, which gives the test its own network and
// mount namespaces, a system bus and the daemon.

#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <functional>
#include <cstdlib>
#include <optional>

#include "platform/room_announcer.h"
#include "platform/room_browser.h"
#include "platform/tests/loop_helpers.h"

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace chat {
namespace {

using namespace std::chrono_literals;

// Publishing probes the name three times 250 ms apart before it is
// established, then a browser resolves it: about a second; 20 s leaves room
// for a loaded machine.
constexpr auto kDiscoveryWait = 20s;
// A restarted daemon starts and announces in about a second.
constexpr auto kDaemonWait = 20s;
// avahi-browse -t ends once it has seen the cache: a few seconds at most.
constexpr int kToolWaitMs = 20000;
// For checks that a room stays gone: longer than a fresh announcement takes.
constexpr auto kStaysGone = 2s;

QString Env(const char* name) { return qEnvironmentVariable(name); }

// Runs a tool to its end; its stdout.
QString RunTool(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  if (!process.waitForFinished(kToolWaitMs)) {
    ADD_FAILURE() << program.toStdString() << " did not finish: " << process.errorString().toStdString();
    process.kill();
    process.waitForFinished();
    return {};
  }
  EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": "
                                   << process.readAllStandardError().toStdString();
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
    ASSERT_EQ(QProcess::execute(QStringLiteral("avahi-daemon"),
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
};

TEST_F(RoomDiscoveryTest, PublishedRoomIsSeenWithItsPortNickAndMembers) {
  RoomBrowser browser;
  ASSERT_TRUE(test::RunUntil([&] { return browser.Available(); }, kDaemonWait));
  RoomAnnouncer announcer;
  announcer.Start(QStringLiteral("sky"), 45678, 3);
  ASSERT_TRUE(WaitForState(announcer, RoomAnnouncer::State::Published)) << announcer.LastError().toStdString();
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
    ASSERT_TRUE(WaitForState(first, RoomAnnouncer::State::Published)) << first.LastError().toStdString();
    second.Start(nickname, 5002, 2);
    ASSERT_TRUE(WaitForState(second, RoomAnnouncer::State::Published)) << second.LastError().toStdString();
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
      {"charset in capitals", {"nick=a", "members=1", "charset=BIG5"}, true, QStringLiteral("a"), 1},
      {"no charset", {"nick=b", "members=2"}, true, QStringLiteral("b"), 2},
      {"no txt", {}, true, QString(), -1},
      {"members not a number", {"nick=c", "members=many", "charset=big5"}, true, QStringLiteral("c"), -1},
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
  announcer.Start(QStringLiteral("sky"), 7878, 2);
  ASSERT_TRUE(WaitForRoom(browser, QStringLiteral("sky 的聊天室")));
  bool went_unavailable = false;
  QObject::connect(&browser, &RoomBrowser::availableChanged, [&](bool up) { went_unavailable |= !up; });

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

  StartDaemon();
  ASSERT_TRUE(WaitForState(announcer, RoomAnnouncer::State::Published)) << announcer.LastError().toStdString();
  for (const RoomBrowser* b : {&browser, &late}) {
    const auto room = WaitForRoom(*b, QStringLiteral("sky 的聊天室"), [](const Room& r) { return r.members == 4; });
    ASSERT_TRUE(room);
    EXPECT_TRUE(b->Available());
    EXPECT_EQ(room->port, 7878);
  }
}

}  // namespace
}  // namespace chat
