// SPDX-License-Identifier: MIT
// The room announcer and browser where no Avahi daemon can be reached: the
// system bus address leads to a socket that does not exist.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <string>

#include "platform/avahi_session.h"
#include "platform/room_announcer.h"
#include "platform/room_browser.h"
#include "platform/tests/loop_helpers.h"

namespace chat {
namespace {

using namespace std::chrono_literals;

// Several of the client's retries would fit in far less; this shows that
// nothing changes (and nothing breaks) while the loop keeps running.
constexpr auto kWatch = 500ms;

class NoDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    ASSERT_TRUE(dir_.isValid());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_.filePath("no-bus")).toUtf8());
  }
  void TearDown() override { qunsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

 private:
  QTemporaryDir dir_;
};

// Where a room that listens on an address is announced; no daemon needed.
struct ReachRow {
  const char* name;
  const char* bind;
  bool announced;
  const char* reason_has;  // a word the log line must carry when not announced
};

class RoomReachTest : public ::testing::TestWithParam<ReachRow> {};

TEST_P(RoomReachTest, AnnouncesOnlyWhereOthersCanJoin) {
  const ReachRow& row = GetParam();
  const RoomReach reach = RoomReachOf(row.bind);
  EXPECT_EQ(reach.announced, row.announced);
  // None of these binds is the address of a single interface.
  EXPECT_EQ(reach.interface_index, AVAHI_IF_UNSPEC);
  if (row.announced) {
    EXPECT_TRUE(reach.reason.empty()) << reach.reason;
  } else {
    EXPECT_NE(reach.reason.find(row.reason_has), std::string::npos) << reach.reason;
    EXPECT_NE(reach.reason.find(row.bind), std::string::npos) << reach.reason;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Binds, RoomReachTest,
    ::testing::Values(ReachRow{"every_address", "", true, ""},
                      ReachRow{"any_address", "0.0.0.0", true, ""},
                      ReachRow{"loopback", "127.0.0.1", false, "loopback"},
                      ReachRow{"loopback_elsewhere_in_8", "127.0.1.1", false, "loopback"},
                      // TEST-NET-1: no interface of a test machine has it.
                      ReachRow{"no_interface_has_it", "192.0.2.99", false, "no interface"},
                      ReachRow{"not_an_address", "lan", false, "no interface"}),
    [](const ::testing::TestParamInfo<ReachRow>& info) { return std::string(info.param.name); });

TEST_F(NoDaemonTest, BrowserIsNotAvailableAndListsNothing) {
  RoomBrowser browser;
  int changes = 0;
  QObject::connect(&browser, &RoomBrowser::roomsChanged, [&] { ++changes; });
  test::RunFor(kWatch);
  EXPECT_FALSE(browser.Available());
  EXPECT_TRUE(browser.Rooms().empty());
  EXPECT_EQ(changes, 0);
}

TEST_F(NoDaemonTest, AnnouncerWaitsForADaemonAndStopsCleanly) {
  RoomAnnouncer announcer;
  QStringList trouble;
  int good_news = 0;
  QObject::connect(&announcer, &RoomAnnouncer::reported, [&](bool bad, const QString& line) {
    if (bad) {
      trouble << line;
    } else {
      ++good_news;
    }
  });
  // Within the first watch.
  announcer.SetPatience(kWatch / 2);
  EXPECT_EQ(announcer.state(), RoomAnnouncer::State::Stopped);
  announcer.Start(QStringLiteral("sky"), 7878, 1);
  EXPECT_EQ(announcer.state(), RoomAnnouncer::State::NoDaemon);
  test::RunFor(kWatch);
  announcer.SetMemberCount(4);
  test::RunFor(kWatch);
  EXPECT_EQ(announcer.state(), RoomAnnouncer::State::NoDaemon);
  EXPECT_TRUE(announcer.LastError().isEmpty());
  ASSERT_EQ(trouble.size(), 1);
  EXPECT_TRUE(trouble.front().contains(QStringLiteral("no Avahi daemon")))
      << trouble.front().toStdString();

  // The session tries the bus again every kAvahiRetryDelay: no line more.
  test::RunFor(kAvahiRetryDelay + kWatch);
  EXPECT_EQ(trouble.size(), 1);
  EXPECT_EQ(good_news, 0);
  announcer.Stop();
  EXPECT_EQ(announcer.state(), RoomAnnouncer::State::Stopped);
  EXPECT_TRUE(announcer.ServiceName().isEmpty());
}

TEST(RoomServiceNameTest, FitsOneDnsLabelWithoutSplittingACharacter) {
  struct Case {
    QString nickname;
    QString expected;  // empty: only the limits are checked
  } const cases[] = {
      {QStringLiteral("sky"), QStringLiteral("sky 的聊天室")},
      {QStringLiteral("  阿明 "), QStringLiteral("阿明 的聊天室")},
      {QString(40, QChar(0x660E)), {}},  // 40 × "明", 3 bytes each
      {QString(70, QLatin1Char('a')), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nickname.toStdString());
    const QString name = RoomServiceName(c.nickname);
    if (c.expected.isEmpty()) {
      EXPECT_GT(name.toUtf8().size(), 60) << "cut more than needed";
    } else {
      EXPECT_EQ(name, c.expected);
    }
    EXPECT_LE(name.toUtf8().size(), 63);
    EXPECT_TRUE(name.endsWith(QStringLiteral(" 的聊天室")));
    EXPECT_EQ(QString::fromUtf8(name.toUtf8()), name) << "cut inside a character";
  }
}

}  // namespace
}  // namespace chat
