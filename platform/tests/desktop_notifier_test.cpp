// SPDX-License-Identifier: MIT
// DesktopNotifier against a private session bus that each test starts, with a
// stand-in for the desktop's notification service registered on it.

#include "platform/desktop_notifier.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <chrono>
#include <ostream>
#include <memory>
#include <vector>

#include "platform/tests/loop_helpers.h"

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace chat {
namespace {

using namespace std::chrono_literals;

// The bus daemon prints its address within milliseconds; 10 s is for a
// loaded machine.
constexpr int kBusStartMs = 10000;
// Short spans keep the tests quick; the rule is the same at any scale.
constexpr auto kGather = 100ms;
// Wide enough that a line sent right after a reply falls inside it even on a
// loaded machine running many tests.
constexpr auto kMerge = 1500ms;
// Long past a gather and a round trip on the bus: anything still to come has come.
constexpr auto kSettle = 600ms;
constexpr auto kCallWait = 5s;

// A session bus of this test alone, on an abstract socket: nothing is left
// behind in the file system when it ends.
class PrivateBus {
 public:
  PrivateBus() {
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                   QStringLiteral("--print-address=1"),
                   QStringLiteral("--address=unix:tmpdir=") + dir_.path()});
    if (!daemon_.waitForStarted(kBusStartMs)) {
      error_ = "cannot run dbus-daemon: " + daemon_.errorString().toStdString();
      return;
    }
    while (!daemon_.canReadLine() && daemon_.state() == QProcess::Running) daemon_.waitForReadyRead(kBusStartMs);
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    if (address_.isEmpty()) {
      error_ = "dbus-daemon --session printed no address: " + daemon_.readAllStandardError().toStdString();
    }
  }
  ~PrivateBus() {
    daemon_.terminate();
    if (!daemon_.waitForFinished(kBusStartMs)) daemon_.kill();
    daemon_.waitForFinished();
  }
  const std::string& error() const { return error_; }
  const QString& address() const { return address_; }

  QDBusConnection Connect(const QString& name) {
    names_.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
  }
  void Disconnect() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    names_.clear();
  }

 private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QString address_;
  std::string error_;
  std::vector<QString> names_;
};

// Stands in for the desktop's notification service: records every Notify and
// answers with a new id.
class FakeNotifications : public QDBusVirtualObject {
 public:
  struct Call {
    QString app_name;
    quint32 replaces_id;
    QString app_icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expire_timeout;
  };

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QLatin1String("org.freedesktop.Notifications") ||
        message.member() != QLatin1String("Notify") || message.signature() != QLatin1String("susssasa{sv}i")) {
      return false;
    }
    const QList<QVariant> a = message.arguments();
    calls.push_back({a[0].toString(), a[1].toUInt(), a[2].toString(), a[3].toString(), a[4].toString(),
                     a[5].toStringList(), qdbus_cast<QVariantMap>(a[6]), a[7].toInt()});
    connection.send(message.createReply(QVariant::fromValue(++last_id)));
    return true;
  }
  QString introspect(const QString&) const override { return {}; }

  std::vector<Call> calls;
  quint32 last_id = 40;
};

class DesktopNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::App();
    ASSERT_EQ(bus_.error(), "") << "the test needs a private session bus";
  }
  void TearDown() override {
    notifier_.reset();
    bus_.Disconnect();
  }

  // Puts the stand-in service on the bus.
  void ServeNotifications() {
    QDBusConnection service = bus_.Connect(QStringLiteral("fake-notifications"));
    ASSERT_TRUE(service.isConnected()) << service.lastError().message().toStdString();
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &fake_));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));
  }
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
  for (int i = 1; i <= 6; ++i) Notifier().AddLine(QStringLiteral("sky"), QStringLiteral("line %1").arg(i));
  ASSERT_TRUE(WaitForCalls(1));
  test::RunFor(kSettle);
  ASSERT_EQ(fake_.calls.size(), 1u);
  const FakeNotifications::Call& call = fake_.calls[0];
  EXPECT_EQ(call.replaces_id, 0u);
  EXPECT_EQ(call.summary, QStringLiteral("sky"));
  // The latest lines only.
  EXPECT_EQ(call.body, QStringLiteral("line 2\nline 3\nline 4\nline 5\nline 6"));
  EXPECT_EQ(call.app_icon, QStringLiteral("chatroom"));
  EXPECT_EQ(call.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("chatroom"));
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
    EXPECT_EQ(fake_.calls[0].hints.value(QStringLiteral("category")).toString(), QStringLiteral("im.received"));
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

TEST_F(DesktopNotifierTest, NoBusAtAllDoesNothing) {
  DesktopNotifier notifier(QDBusConnection::connectToBus(
      QStringLiteral("unix:path=/nonexistent/chat-no-bus"), QStringLiteral("no-bus")));
  notifier.SetTiming(kGather, kMerge);
  notifier.AddLine(QStringLiteral("sky"), QStringLiteral("x"));
  notifier.Notice(QStringLiteral("y"), QStringLiteral("z"));
  test::RunFor(kSettle);
  QDBusConnection::disconnectFromBus(QStringLiteral("no-bus"));
}

}  // namespace
}  // namespace chat
