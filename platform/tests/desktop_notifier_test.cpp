// SPDX-License-Identifier: MIT
// DesktopNotifier against a private session bus that each test starts, with a
// stand-in for the desktop's notification service registered on it.

#include "platform/desktop_notifier.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QStringList>

#include <chrono>
#include <memory>
#include <ostream>
#include <vector>

#include "platform/tests/loop_helpers.h"
#include "testsupport/notification_bus.h"

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace chat {
namespace {

using namespace std::chrono_literals;

// Short spans keep the tests quick; the rule is the same at any scale.
constexpr auto kGather = 100ms;
// Wide enough that a line sent right after a reply falls inside it even on a
// loaded machine running many tests.
constexpr auto kMerge = 1500ms;
// Long past a gather and a round trip on the bus: anything still to come has come.
constexpr auto kSettle = 600ms;
constexpr auto kCallWait = 5s;

using test::FakeNotifications;
using test::PrivateBus;

class DesktopNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    ASSERT_EQ(bus_.Error().toStdString(), "") << "the test needs a private session bus";
  }
  void TearDown() override {
    notifier_.reset();
    bus_.Disconnect();
  }

  // Puts the stand-in service on the bus.
  void ServeNotifications() { ASSERT_EQ(fake_.Serve(bus_).toStdString(), ""); }
  DesktopNotifier& Notifier() {
    if (!notifier_) {
      QDBusConnection client = bus_.Connect(QStringLiteral("notifier"));
      EXPECT_TRUE(client.isConnected());
      notifier_ = std::make_unique<DesktopNotifier>(client);
      notifier_->SetTiming(kGather, kMerge);
    }
    return *notifier_;
  }
  bool WaitForCalls(std::size_t n) {
    return test::RunUntil([&] { return fake_.calls.size() >= n; }, kCallWait);
  }

  PrivateBus bus_;
  FakeNotifications fake_;
  std::unique_ptr<DesktopNotifier> notifier_;
};

TEST_F(DesktopNotifierTest, BurstOfLinesGivesExactlyOneNotify) {
  ServeNotifications();
  for (int i = 1; i <= 6; ++i)
    Notifier().AddLine(QStringLiteral("sky"), QStringLiteral("line %1").arg(i));
  ASSERT_TRUE(WaitForCalls(1));
  test::RunFor(kSettle);
  ASSERT_EQ(fake_.calls.size(), 1u);
  const FakeNotifications::Call& call = fake_.calls[0];
  EXPECT_EQ(call.replaces_id, 0u);
  EXPECT_EQ(call.summary, QStringLiteral("sky"));
  // The latest lines only.
  EXPECT_EQ(call.body, QStringLiteral("line 2\nline 3\nline 4\nline 5\nline 6"));
  EXPECT_EQ(call.app_icon, QStringLiteral("chatroom"));
  EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(),
            QStringLiteral("chatroom"));
  EXPECT_TRUE(call.actions.isEmpty());
  EXPECT_EQ(call.expire_timeout, -1);
}

TEST_F(DesktopNotifierTest, HowABurstIsShown) {
  const QString long_text(kNotifyLineLength + 20, QChar(0x5B57));
  struct Case {
    const char* what;
    std::vector<std::pair<QString, QString>> lines;
    QString summary;
    QString body;
  } const cases[] = {
      {"one line", {{"阿明", "你好"}}, "阿明", "你好"},
      {"two senders", {{"sky", "hi"}, {"阿明", "你好"}}, "2 則新訊息", "sky: hi\n阿明: 你好"},
      {"markup is text", {{"sky", "<b>bold</b> & co"}}, "sky", "&lt;b&gt;bold&lt;/b&gt; &amp; co"},
      {"long line cut", {{"sky", long_text}}, "sky", long_text.left(kNotifyLineLength) + "…"},
      {"line breaks folded", {{"sky", "a\nb\tc"}}, "sky", "a b c"},
      {"more lines than shown, two senders",
       {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"b", "4"}, {"a", "5"}, {"b", "6"}, {"a", "7"}},
       "7 則新訊息",
       "a: 3\nb: 4\na: 5\nb: 6\na: 7"},
  };
  ServeNotifications();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    notifier_.reset();  // a fresh notifier: each case is a burst of its own
    fake_.calls.clear();
    for (const auto& [sender, text] : c.lines) Notifier().AddLine(sender, text);
    ASSERT_TRUE(WaitForCalls(1));
    EXPECT_EQ(fake_.calls[0].summary, c.summary);
    EXPECT_EQ(fake_.calls[0].body, c.body);
    EXPECT_EQ(fake_.calls[0].hints.value(QStringLiteral("category")).toString(),
              QStringLiteral("im.received"));
  }
}

TEST_F(DesktopNotifierTest, LaterLinesReplaceTheNotificationUntilTheMergeWindowPasses) {
  ServeNotifications();
  Notifier().AddLine(QStringLiteral("sky"), QStringLiteral("one"));
  ASSERT_TRUE(WaitForCalls(1));
  test::RunFor(kGather * 2);
  Notifier().AddLine(QStringLiteral("sky"), QStringLiteral("two"));
  ASSERT_TRUE(WaitForCalls(2));
  EXPECT_EQ(fake_.calls[1].replaces_id, fake_.last_id - 1) << "the id the first Notify returned";
  EXPECT_EQ(fake_.calls[1].body, QStringLiteral("one\ntwo"));

  test::RunFor(kMerge + kSettle);
  Notifier().AddLine(QStringLiteral("阿明"), QStringLiteral("three"));
  ASSERT_TRUE(WaitForCalls(3));
  EXPECT_EQ(fake_.calls[2].replaces_id, 0u) << "after a quiet spell, a notification of its own";
  EXPECT_EQ(fake_.calls[2].summary, QStringLiteral("阿明"));
  EXPECT_EQ(fake_.calls[2].body, QStringLiteral("three"));
  test::RunFor(kSettle);
  EXPECT_EQ(fake_.calls.size(), 3u);
}

// Lines that keep coming faster than the gather delay are still shown: the
// gather runs from the first line of a notification, not from the latest.
TEST_F(DesktopNotifierTest, SteadyStreamIsShownWhileItLasts) {
  ServeNotifications();
  // Lines far closer together than the gather, for far longer than it.
  constexpr auto kSlowGather = 400ms;
  constexpr auto kLineGap = 20ms;
  constexpr int kMaxLines = 500;  // 10 s of lines: many gathers, even on a loaded machine
  Notifier().SetTiming(kSlowGather, 1h);
  int lines = 0;
  while (fake_.calls.empty() && lines < kMaxLines) {
    Notifier().AddLine(QStringLiteral("sky"), QStringLiteral("line %1").arg(++lines));
    test::RunFor(kLineGap);
  }
  EXPECT_FALSE(fake_.calls.empty()) << "nothing shown during " << lines << " lines";
}

// A reply of the service that comes after the merge window has passed
// belongs to the old notification: the next burst opens one of its own
// instead of replacing it.
TEST_F(DesktopNotifierTest, LateReplyOfAnOlderBurstIsNotReplaced) {
  ServeNotifications();
  constexpr auto kShortMerge = 200ms;
  Notifier().SetTiming(kGather, kShortMerge);
  fake_.HoldReplies();
  Notifier().AddLine(QStringLiteral("sky"), QStringLiteral("old"));
  ASSERT_TRUE(WaitForCalls(1));
  test::RunFor(kShortMerge * 2);  // the old burst is over; its reply has not come
  Notifier().AddLine(QStringLiteral("阿明"), QStringLiteral("new"));
  fake_.ReleaseReplies();
  ASSERT_TRUE(WaitForCalls(2));
  EXPECT_EQ(fake_.calls[1].replaces_id, 0u) << "the new burst replaced the old notification";
  EXPECT_EQ(fake_.calls[1].summary, QStringLiteral("阿明"));
  EXPECT_EQ(fake_.calls[1].body, QStringLiteral("new"));
  test::RunFor(kSettle);
  EXPECT_EQ(fake_.calls.size(), 2u);
}

TEST_F(DesktopNotifierTest, NoticeIsShownAtOnceOnItsOwn) {
  ServeNotifications();
  Notifier().SetTiming(1h, kMerge);  // a line would wait: the notice must not
  Notifier().AddLine(QStringLiteral("sky"), QStringLiteral("pending"));
  Notifier().Notice(QStringLiteral("連線中斷"), QStringLiteral("與 10.0.0.1 的連線 <中斷>"));
  ASSERT_TRUE(WaitForCalls(1));
  test::RunFor(kSettle);
  ASSERT_EQ(fake_.calls.size(), 1u);
  EXPECT_EQ(fake_.calls[0].replaces_id, 0u);
  EXPECT_EQ(fake_.calls[0].summary, QStringLiteral("連線中斷"));
  EXPECT_EQ(fake_.calls[0].body, QStringLiteral("與 10.0.0.1 的連線 &lt;中斷&gt;"));
}

TEST_F(DesktopNotifierTest, DisabledShowsNothingAndDropsWhatWasGathered) {
  ServeNotifications();
  Notifier().AddLine(QStringLiteral("sky"), QStringLiteral("gathered"));
  Notifier().SetEnabled(false);
  EXPECT_FALSE(Notifier().Enabled());
  Notifier().AddLine(QStringLiteral("sky"), QStringLiteral("while off"));
  Notifier().Notice(QStringLiteral("off"), QString());
  test::RunFor(kSettle);
  EXPECT_TRUE(fake_.calls.empty());

  Notifier().SetEnabled(true);
  Notifier().AddLine(QStringLiteral("sky"), QStringLiteral("back on"));
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(fake_.calls[0].body, QStringLiteral("back on"));
}

TEST_F(DesktopNotifierTest, NoServiceOnTheBusThenOneArrives) {
  Notifier().SetTiming(kGather, 1h);  // both lines in one notification however slow the machine
  Notifier().AddLine(QStringLiteral("sky"), QStringLiteral("nobody listens"));
  Notifier().Notice(QStringLiteral("notice"), QStringLiteral("nobody"));
  test::RunFor(kSettle);
  // The failed line must not leave the notifier waiting for a reply forever.
  ServeNotifications();
  Notifier().AddLine(QStringLiteral("sky"), QStringLiteral("now heard"));
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_EQ(fake_.calls[0].body, QStringLiteral("nobody listens\nnow heard"));
  EXPECT_EQ(fake_.calls[0].replaces_id, 0u) << "nothing was shown before";
}

// The warnings of the program while one lives.
class WarningLog {
 public:
  WarningLog() {
    lines().clear();
    previous_ =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
          if (type == QtWarningMsg) lines().push_back(text);
        });
  }
  ~WarningLog() { qInstallMessageHandler(previous_); }
  static std::vector<QString>& lines() {
    static std::vector<QString> all;
    return all;
  }

 private:
  QtMessageHandler previous_;
};

// Without a bus every call does nothing, and says so once for the life of
// the notifier, not once per line.
TEST_F(DesktopNotifierTest, NoBusAtAllWarnsOnceAndDoesNothing) {
  const WarningLog warnings;
  {
    DesktopNotifier notifier(QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent/chat-no-bus"), QStringLiteral("no-bus")));
    notifier.SetTiming(kGather, kMerge);
    notifier.AddLine(QStringLiteral("sky"), QStringLiteral("x"));
    notifier.Notice(QStringLiteral("y"), QStringLiteral("z"));
    notifier.AddLine(QStringLiteral("sky"), QStringLiteral("again"));
    test::RunFor(kSettle);
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("no-bus"));
  std::size_t told = 0;
  for (const QString& line : WarningLog::lines()) {
    if (line.startsWith(QStringLiteral("desktop notifications unavailable"))) ++told;
  }
  EXPECT_EQ(told, 1u) << "warnings: " << WarningLog::lines().size();
}

}  // namespace
}  // namespace chat
