// SPDX-License-Identifier: MIT
// The client core over real sockets on 127.0.0.1, against the server core, on
// one event loop: what members see of each other's logins, lines and leaves.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QVariant>

#include "client/tests/client_fakes.h"
#include "platform/socket_events.h"
#include "platform/sqlite_history.h"
#include "protocol/messages.h"
#include "server/history.h"
#include "server/limits.h"
#include "session/chat_session.h"
#include "session/client_session.h"
#include "testsupport/event_loop.h"

namespace chat {
namespace {

using test::App;
using test::FakeNotices;
using test::FakeView;
using test::RunFor;
using test::RunUntil;
using test::ToHex;
using namespace std::chrono_literals;

// The windows of one program in memory: the session's view as plain fields.
class FakeSessionView : public SessionView, public test::ShownRoom {
 public:
  void RoomEntered() override { ++rooms_entered; }
  std::string TalkText() const override { return talk; }
  void ClearTalk() override { talk.clear(); }
  void AppendChatLine(const ChatLine& line) override { Append(line); }
  void EditMembers(const MemberEdits& change) override { Edit(change); }
  void ReplayDone(std::uint64_t gone) override { replay_ends.push_back(gone); }
  void MessageBox(std::string_view text) override { notices.MessageBox(text); }
  void ErrorBox(std::string_view message) override { notices.ErrorBox(message); }
  void ConnectionStateChanged(ConnectionState) override {}
  void ConnectionNotice(const QString& text) override {
    connection_notices.push_back(text.toStdString());
  }

  int rooms_entered = 0;
  std::string talk;
  std::vector<std::uint64_t> replay_ends;  // the gone count of every end of a replay
  FakeNotices notices;
  std::vector<std::string> connection_notices;  // UTF-8
};

// One running program without its windows: the session of the desktop
// program, with an in-memory window and boxes.
struct Instance {
  explicit Instance(std::string name) : nickname(std::move(name)) { session.SetView(&view); }
  ~Instance() { session.SetView(nullptr); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts the server on a free loopback port, without joining; returns the port.
  int Listen() {
    session.HostSide().Listen(0, "127.0.0.1");
    return session.HostSide().LocalPort();
  }
  // Hosts on a free loopback port and joins its own chat, as the dialog does.
  int Host() {
    session.Host(nickname, 0, "127.0.0.1", "127.0.0.1");
    return session.HostSide().LocalPort();
  }
  void Connect(int port) { session.Join(nickname, "127.0.0.1", port); }
  void Say(std::string text) {
    view.talk = std::move(text);
    session.ClientSide().Say();
  }

  const std::string nickname;
  FakeSessionView view;
  FakeNotices& notices = view.notices;
  ChatSession session;
};

// The members list row of a member on this machine.
std::string Row(std::string_view nickname) {
  return std::string(nickname) + std::string(kFrom) + "127.0.0.1";
}

std::string Line(std::string_view name, std::string_view text) {
  return std::string(name) + std::string(kSays) + std::string(text);
}

class ClientLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    SetEventFailureHandler([this](const std::exception& e) { failures_.push_back(e.what()); });
  }
  void TearDown() override {
    for (const Instance* instance : watched_) {
      EXPECT_EQ(instance->notices.error_boxes, std::vector<std::string>{}) << instance->nickname;
      EXPECT_EQ(instance->notices.message_boxes, test::BytesList{}) << instance->nickname;
    }
    EXPECT_EQ(failures_, std::vector<std::string>{});
    SetEventFailureHandler(nullptr);
  }

  // An instance whose boxes must stay empty through the test.
  Instance& Start(std::string nickname) {
    instances_.push_back(std::make_unique<Instance>(std::move(nickname)));
    watched_.push_back(instances_.back().get());
    return *instances_.back();
  }

  // Connects `member` to `port` and waits until it sees `rows` as the list.
  void LogIn(Instance& member, int port, const StringList& rows) {
    member.Connect(port);
    ASSERT_TRUE(RunUntil([&] { return member.view.members == rows; }))
        << member.nickname << " sees " << ::testing::PrintToString(member.view.members);
    EXPECT_EQ(member.view.rooms_entered, 1);
  }

 private:
  std::vector<std::unique_ptr<Instance>> instances_;
  std::vector<const Instance*> watched_;
  std::vector<std::string> failures_;
};

TEST_F(ClientLoopbackTest, TwoClientsSeeEachOtherAndExchangeLines) {
  Instance& host = Start("boss");
  const int port = host.Listen();
  Instance& sky = Start("sky");
  Instance& sea = Start("sea");
  LogIn(sky, port, {Row("sky")});
  LogIn(sea, port, {Row("sky"), Row("sea")});
  ASSERT_TRUE(RunUntil([&] { return sky.view.members == sea.view.members; }));

  sky.Say("hi");
  EXPECT_EQ(sky.view.talk, "");
  const std::string nihao = "\xA7\x41\xA6\x6E";  // Big5, two double-byte characters
  ASSERT_TRUE(RunUntil([&] { return sea.view.memo.size() == 1; }));
  sea.Say(nihao);
  const std::vector<std::string> both = {Line("sky", "hi"), Line("sea", nihao)};
  ASSERT_TRUE(RunUntil([&] { return sky.view.memo.size() == 2 && sea.view.memo.size() == 2; }));
  EXPECT_EQ(ToHex(sky.view.memo), ToHex(both));
  EXPECT_EQ(ToHex(sea.view.memo), ToHex(both));
}

TEST_F(ClientLoopbackTest, HostChatsUnderTheFixedNameAndIsListedByNickname) {
  Instance& host = Start("boss");
  const int port = host.Host();
  ASSERT_TRUE(host.session.Hosting());
  ASSERT_TRUE(RunUntil([&] { return host.view.members == StringList{Row("boss")}; }));
  Instance& sky = Start("sky");
  LogIn(sky, port, {Row("boss"), Row("sky")});
  ASSERT_TRUE(RunUntil([&] { return host.view.members == sky.view.members; }));
  // Only the host is told which row is its own.
  EXPECT_EQ(host.view.own_row, 0u);
  EXPECT_EQ(sky.view.own_row, std::nullopt);

  host.Say("hi");
  ASSERT_TRUE(RunUntil([&] { return host.view.memo.size() == 1 && sky.view.memo.size() == 1; }));
  const std::string host_line = "5B AF B8 AA F8 5D 3A BB A1 3A 20 68 69";
  EXPECT_EQ(ToHex(host.view.memo.front()), host_line);
  EXPECT_EQ(ToHex(sky.view.memo.front()), host_line);

  sky.Say("yo");
  ASSERT_TRUE(RunUntil([&] { return host.view.memo.size() == 2 && sky.view.memo.size() == 2; }));
  EXPECT_EQ(host.view.memo.back(), Line("sky", "yo"));
  EXPECT_EQ(sky.view.memo.back(), Line("sky", "yo"));
}

// The host finds its own row under the name the server records, which may
// differ from the one typed: the login's trailing blanks are dropped, and a
// long name is cut. Alone in its room, the host then has nobody to cut off.
TEST_F(ClientLoopbackTest, HostFindsItsOwnRowUnderTheRecordedName) {
  const struct {
    std::string typed;
    std::string recorded;
  } cases[] = {
      {"boss", "boss"},
      {"boss ", "boss"},
      {"boss \t ", "boss"},
      {std::string(kMaxNicknameBytes + 6, 'a'), std::string(kMaxNicknameBytes, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("typed \"" + c.typed + "\"");
    Instance& host = Start(c.typed);
    host.Host();
    ASSERT_TRUE(RunUntil([&] { return host.view.members == StringList{Row(c.recorded)}; }));
    EXPECT_EQ(host.view.own_row, 0u);
    // What the close question counts: the rows that are not the host's own.
    EXPECT_EQ(host.view.members.size() - (host.view.own_row ? 1 : 0), 0u);
  }
}

TEST_F(ClientLoopbackTest, RemoteClientCannotSpeakUnderTheHostName) {
  Instance& host = Start("boss");
  const int port = host.Host();
  ASSERT_TRUE(RunUntil([&] { return host.view.members.size() == 1; }));
  // sky's program believes itself the host and sends the host's name.
  FakeView pretender;
  pretender.nickname = "sky";
  pretender.server_active = true;
  FakeNotices boxes;
  ClientSession sky(pretender, boxes, nullptr);
  sky.Connect("127.0.0.1", port);
  ASSERT_TRUE(RunUntil([&] { return pretender.members == StringList{Row("boss"), Row("sky")}; }));
  pretender.talk = "fake";
  sky.Say();
  ASSERT_TRUE(RunUntil([&] { return host.view.memo.size() == 1 && pretender.memo.size() == 1; }));
  EXPECT_EQ(ToHex(host.view.memo.front()), ToHex(Line("sky", "fake")));
  EXPECT_EQ(ToHex(pretender.memo.front()), ToHex(Line("sky", "fake")));
  EXPECT_EQ(boxes.error_boxes, std::vector<std::string>{});
}

TEST_F(ClientLoopbackTest, ClosingSendsTheLeaveAndOthersDropTheMember) {
  Instance& host = Start("boss");
  const int port = host.Host();
  ASSERT_TRUE(RunUntil([&] { return host.view.members.size() == 1; }));
  Instance& sky = Start("sky");
  Instance& sea = Start("sea");
  LogIn(sky, port, {Row("boss"), Row("sky")});
  LogIn(sea, port, {Row("boss"), Row("sky"), Row("sea")});

  const std::size_t sea_lists = sea.view.member_lists.size();
  sea.session.ClientSide().Leave();
  ASSERT_TRUE(RunUntil([&] {
    return sky.view.members == StringList{Row("boss"), Row("sky")} &&
           host.view.members == sky.view.members && !sea.session.ClientSide().Connected();
  }));
  // The leaving member is sent nothing more: the only list it gets after the
  // leave is the empty one of its own end of the connection.
  EXPECT_EQ(std::vector<StringList>(sea.view.member_lists.begin() + sea_lists,
                                    sea.view.member_lists.end()),
            std::vector<StringList>{StringList{}});

  // The host's own close leaves its own chat like any member.
  host.session.ClientSide().Leave();
  ASSERT_TRUE(RunUntil([&] { return sky.view.members == StringList{Row("sky")}; }));
  sky.Say("still here");
  ASSERT_TRUE(RunUntil([&] { return sky.view.memo.size() == 1; }));
  EXPECT_EQ(sky.view.memo.front(), Line("sky", "still here"));
  EXPECT_TRUE(host.view.memo.empty());
}

// The desktop host keeps the same bounds as the headless one: past the cap of
// connections from one address, a connection is closed at once.
TEST_F(ClientLoopbackTest, DesktopHostCapsConnectionsPerAddress) {
  Instance& host = Start("boss");
  const int port = host.Host();
  ASSERT_TRUE(RunUntil([&] { return host.view.members.size() == 1; }));
  // The host's own connection and these fill the cap of 127.0.0.1.
  const std::size_t cap = ServerLimits{}.max_per_address;
  for (std::size_t i = 1; i < cap; ++i) Start("m" + std::to_string(i)).Connect(port);
  ASSERT_TRUE(RunUntil([&] { return host.view.members.size() == cap; }))
      << host.view.members.size();

  const int over = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(over, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::send(over, "1001\rover\r\x1B", 10, MSG_NOSIGNAL);
  char byte = 0;
  ssize_t got = -1;
  ASSERT_TRUE(RunUntil([&] {
    pollfd p{over, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    got = ::recv(over, &byte, 1, 0);
    return true;
  }));
  EXPECT_LE(got, 0) << "the connection over the cap was served";
  ::close(over);
  EXPECT_EQ(host.view.members.size(), cap);
}

// The words the user reads for why the connection failed or ended: one for
// each cause, the code for one without a word of its own.
// A room is announced only when the host asks for it and the options let it:
// --no-announce wins over a ticked box.
TEST(AnnounceDecisionTest, NeedsBothTheAskAndTheOptions) {
  const struct {
    bool options_allow;
    bool asked;
    bool announced;
  } cases[] = {
      {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    ChatOptions options;
    options.announce = c.options_allow;
    const ChatSession session(options);
    EXPECT_EQ(session.AnnounceWanted(c.asked), c.announced)
        << "options allow " << c.options_allow << ", asked " << c.asked;
  }
}

TEST(DisconnectReasonTest, EachCauseHasItsWords) {
  struct Row {
    FailureCause cause;
    int code;
    QString words;
  };
  const Row rows[] = {
      {FailureCause::kClosed, 0, QStringLiteral(u"主機已關閉連線")},
      {FailureCause::kRefused, 111, QStringLiteral(u"連線被拒")},
      {FailureCause::kUnreachable, 113, QStringLiteral(u"找不到主機")},
      {FailureCause::kTimeout, 110, QStringLiteral(u"連線逾時")},
      {FailureCause::kReset, 104, QStringLiteral(u"連線被主機重設")},
      {FailureCause::kSlowConsumer, 105, QStringLiteral(u"送不出去的資料太多")},
      {FailureCause::kOther, 5, QStringLiteral(u"網路錯誤（錯誤碼 5）")},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DisconnectReason(row.cause, row.code), row.words) << row.code;
  }
}

// How long an outage lasted: whole seconds, minutes from one minute on,
// hours from one hour on; a blink still reads as one second.
TEST(OutageLengthTest, ReadsInTheLargestFittingUnits) {
  using std::chrono::milliseconds;
  struct Row {
    milliseconds length;
    QString words;
  };
  const Row rows[] = {
      {milliseconds(0), QStringLiteral(u"1 秒")},
      {milliseconds(1499), QStringLiteral(u"1 秒")},
      {milliseconds(1500), QStringLiteral(u"2 秒")},
      {milliseconds(35'000), QStringLiteral(u"35 秒")},
      {milliseconds(59'600), QStringLiteral(u"1 分 0 秒")},
      {milliseconds(185'000), QStringLiteral(u"3 分 5 秒")},
      {milliseconds(7'530'000), QStringLiteral(u"2 小時 5 分")},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(chat::OutageLength(row.length), row.words) << row.length.count();
  }
}

// A listening socket on 127.0.0.1 that the test answers by hand. With
// `deaf`, no connect to it is ever answered: its queue of one is taken.
class RawHost {
 public:
  explicit RawHost(bool deaf = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    if (!deaf) return;
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) port_ = 0;
  }
  ~RawHost() {
    for (const int fd : {fd_, filler_, accepted_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;

  int Port() const { return port_; }
  // A connect is waiting to be accepted (within `wait`, the loop running).
  bool Pending(std::chrono::milliseconds wait) {
    return RunUntil(
        [&] {
          pollfd p{fd_, POLLIN, 0};
          return ::poll(&p, 1, 0) > 0;
        },
        wait);
  }
  // Accepts the next connection and reads its login (after the hello, which
  // may come on its own); false if none came.
  bool AcceptLogin() {
    if (!Pending(5s)) return false;
    if (accepted_ >= 0) ::close(accepted_);
    accepted_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    std::string got;
    return RunUntil([&] {
      char buffer[256];
      const ssize_t n = ::recv(accepted_, buffer, sizeof buffer, 0);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      return !got.empty() && got.back() == '\x1B' && got.find("1001\r") != std::string::npos;
    });
  }
  // Sends `bytes` on the accepted connection, the loop running meanwhile.
  bool Send(const std::string& bytes) {
    std::size_t sent = 0;
    return RunUntil(
        [&] {
          const ssize_t n =
              ::send(accepted_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
          if (n > 0) sent += static_cast<std::size_t>(n);
          return sent == bytes.size();
        },
        30s);
  }
  // Ends the accepted connection in order (what it was sent read first: a
  // close with unread bytes would reset it).
  void CloseAccepted() {
    char buffer[256];
    while (::recv(accepted_, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(accepted_);
    accepted_ = -1;
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int accepted_ = -1;
  int port_ = 0;
};

TEST(RetryDelayTest, DoublesFromOneSecondUpToHalfAMinute) {
  std::vector<std::chrono::milliseconds> schedule{kFirstRetryDelay};
  while (schedule.size() < 8) schedule.push_back(NextRetryDelay(schedule.back()));
  EXPECT_EQ(schedule, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

// The first wait after an end spans 0.5 to 5 s over the draw; each later one
// is the backoff's wait moved by its jitter either way.
struct JitterCase {
  const char* name;
  std::chrono::milliseconds (*wait)(double u);
  double u;
  std::chrono::milliseconds expected;
};

void PrintTo(const JitterCase& c, std::ostream* out) { *out << c.name; }

class RetryJitterTest : public ::testing::TestWithParam<JitterCase> {};

TEST_P(RetryJitterTest, DrawsWithinItsBounds) {
  EXPECT_EQ(GetParam().wait(GetParam().u), GetParam().expected);
}

std::chrono::milliseconds First(double u) { return FirstRetryDelay(u); }
std::chrono::milliseconds OneSecond(double u) { return JitteredDelay(1s, u); }
std::chrono::milliseconds HalfMinute(double u) { return JitteredDelay(30s, u); }

INSTANTIATE_TEST_SUITE_P(Draws, RetryJitterTest,
                         ::testing::Values(JitterCase{"first_lowest", First, 0.0, 500ms},
                                           JitterCase{"first_middle", First, 0.5, 2750ms},
                                           JitterCase{"first_highest", First, 0.99999, 4999ms},
                                           JitterCase{"first_out_of_range", First, 7.0, 5s},
                                           JitterCase{"backoff_lowest", OneSecond, 0.0, 750ms},
                                           JitterCase{"backoff_middle", OneSecond, 0.5, 1s},
                                           JitterCase{"backoff_highest", OneSecond, 0.99999,
                                                      1249ms},
                                           JitterCase{"cap_lowest", HalfMinute, 0.0, 22500ms},
                                           JitterCase{"cap_highest", HalfMinute, 0.99999, 37499ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// 100 members that lose their host at the same moment come back spread over
// at least 4 s: each draws its own first wait and tells it.
TEST_F(ClientLoopbackTest, MembersCutOffTogetherSpreadTheirReconnects) {
  constexpr int kMembers = 100;
  auto host = std::make_unique<Instance>("boss");
  ServerLimits limits;
  limits.max_per_address = 0;  // every member comes from 127.0.0.1
  host->session.HostSide().SetLimits(limits);
  const int port = host->Listen();
  std::vector<Instance*> members;
  std::vector<std::vector<double>> draws(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    Instance& member = Start("m" + std::to_string(i));
    auto generator = std::make_shared<std::mt19937>(static_cast<unsigned>(1000 + i));
    member.session.ClientSide().SetRetryRandom([generator, &draws, i] {
      const double u = std::generate_canonical<double, 32>(*generator);
      draws[static_cast<std::size_t>(i)].push_back(u);
      return u;
    });
    members.push_back(&member);
  }
  // A few at a time, each batch in the room before the next connects, so that
  // the listen backlog never overflows into connects the host never takes.
  constexpr std::size_t kBatch = 4;
  for (std::size_t first = 0; first < members.size(); first += kBatch) {
    const std::size_t last = std::min(members.size(), first + kBatch);
    for (std::size_t i = first; i < last; ++i) members[i]->Connect(port);
    ASSERT_TRUE(RunUntil(
        [&] {
          return std::all_of(members.begin() + first, members.begin() + last, [](Instance* m) {
            const StringList& rows = m->view.members;
            return std::find(rows.begin(), rows.end(), Row(m->nickname)) != rows.end();
          });
        },
        30s))
        << "batch from " << first;
  }
  host.reset();
  ASSERT_TRUE(RunUntil(
      [&] {
        return std::all_of(draws.begin(), draws.end(), [](const auto& d) { return !d.empty(); });
      },
      30s));

  std::chrono::milliseconds earliest = kFirstRetryMax;
  std::chrono::milliseconds latest = kFirstRetryMin;
  for (int i = 0; i < kMembers; ++i) {
    const std::chrono::milliseconds first = FirstRetryDelay(draws[i][0]);
    earliest = std::min(earliest, first);
    latest = std::max(latest, first);
    // The wait it told is the one it drew.
    const std::vector<std::string>& told = members[i]->view.connection_notices;
    const std::string expected =
        "連線中斷：主機已關閉連線；" +
        std::to_string(std::chrono::ceil<std::chrono::seconds>(first).count()) + " 秒後重新連線";
    EXPECT_NE(std::find(told.begin(), told.end(), expected), told.end()) << i;
  }
  EXPECT_GE(latest - earliest, 4s);
  for (Instance* member : members) member->session.ClientSide().StopReconnecting();
}

// How the connection stands after an end depends on whether the user has
// left: a leave, before or after the end, stops every new attempt.
TEST_F(ClientLoopbackTest, NoNewAttemptAfterTheLeave) {
  Instance& sky = Start("sky");
  const std::vector<std::string>& notices = sky.view.connection_notices;
  ClientSession& client = sky.session.ClientSide();
  RawHost host;
  ASSERT_GT(host.Port(), 0);

  // The leave, then the host's close: the end is final.
  sky.Connect(host.Port());
  ASSERT_TRUE(host.AcceptLogin());
  ASSERT_TRUE(RunUntil([&] { return client.Connected(); }));
  client.Leave();
  host.CloseAccepted();
  ASSERT_TRUE(RunUntil([&] { return client.State() == ConnectionState::kDisconnected; }));
  EXPECT_FALSE(client.Reconnecting());
  EXPECT_FALSE(client.CanReconnect());
  EXPECT_EQ(notices.back(), "連線中斷：主機已關閉連線") << notices.back();

  // The host's close, then the leave while the next attempt waits.
  sky.Connect(host.Port());
  ASSERT_TRUE(host.AcceptLogin());
  ASSERT_TRUE(RunUntil([&] { return client.Connected(); }));
  host.CloseAccepted();
  ASSERT_TRUE(RunUntil([&] { return client.Reconnecting(); }));
  client.Leave();
  EXPECT_FALSE(client.Reconnecting());
  EXPECT_FALSE(host.Pending(kFirstRetryDelay + 500ms)) << "a new attempt after the leave";
  EXPECT_EQ(client.State(), ConnectionState::kDisconnected);
}

// A live client takes an online list far past the bound of other messages:
// a room of tens of thousands of members.
TEST_F(ClientLoopbackTest, LiveClientTakesAnOnlineListOfTwoMiB) {
  Instance& sky = Start("sky");
  RawHost host;
  sky.Connect(host.Port());
  ASSERT_TRUE(host.AcceptLogin());
  ASSERT_TRUE(RunUntil([&] { return sky.session.ClientSide().Connected(); }));
  StringList rows;
  std::string list;
  while (list.size() < (std::size_t{2} << 20)) {
    rows.push_back(Row("member" + std::to_string(rows.size())));
    list += (list.empty() ? "\"" : "\n\"") + rows.back() + "\"";
  }
  ASSERT_TRUE(host.Send("6001\r" + list + "\r\x1B"));
  ASSERT_TRUE(RunUntil([&] { return sky.view.members.size() == rows.size(); }, 30s))
      << sky.view.members.size()
      << " rows; boxes: " << ::testing::PrintToString(sky.notices.error_boxes);
  EXPECT_EQ(sky.view.members, rows);
}

// A connect that nobody answers is given up after the connect timeout; one
// that is answered is never cut by it.
TEST_F(ClientLoopbackTest, ConnectTimeoutEndsOnlyAnUnansweredConnect) {
  constexpr auto kTimeout = 300ms;
  Instance& sky = Start("sky");
  const std::vector<std::string>& notices = sky.view.connection_notices;
  ClientSession& client = sky.session.ClientSide();
  client.SetConnectTimeout(kTimeout);

  RawHost deaf(/*deaf=*/true);
  ASSERT_GT(deaf.Port(), 0);
  sky.Connect(deaf.Port());
  EXPECT_EQ(client.State(), ConnectionState::kConnecting);
  ASSERT_TRUE(RunUntil([&] { return client.State() == ConnectionState::kDisconnected; }))
      << "the unanswered connect was never given up";
  EXPECT_EQ(notices.back(), "連線失敗：連線逾時") << notices.back();

  RawHost host;
  sky.Connect(host.Port());
  ASSERT_TRUE(host.AcceptLogin());
  ASSERT_TRUE(RunUntil([&] { return client.Connected(); }));
  RunFor(kTimeout * 4);
  EXPECT_TRUE(client.Connected()) << "the made connection was cut by the connect timeout";
  EXPECT_EQ(client.State(), ConnectionState::kConnected);
}

// The descriptor of this process's TCP connection from `local_port` to
// `peer_port` on 127.0.0.1; -1 when there is none.
int ConnectionDescriptor(int local_port, int peer_port) {
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (local.sin_family == AF_INET && ntohs(local.sin_port) == local_port &&
        ntohs(peer.sin_port) == peer_port) {
      return fd;
    }
  }
  return -1;
}

// A chat line is small and must go at once, not wait for the peer's
// acknowledgement of the one before.
TEST_F(ClientLoopbackTest, ClientConnectionSendsWithoutDelay) {
  Instance& sky = Start("sky");
  RawHost host;
  sky.Connect(host.Port());
  ASSERT_TRUE(host.AcceptLogin());
  const int fd = ConnectionDescriptor(sky.session.ClientSide().LocalPort(), host.Port());
  ASSERT_GE(fd, 0);
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_NE(value, 0) << "TCP_NODELAY";
}

// Shuts down the host's end of the connection whose peer is at `peer_port`,
// as a cable pulled out would end it: both ends see it close. False when
// there is none.
bool CutOff(int host_port, int peer_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    sockaddr_in local{}, remote{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != host_port) {
      continue;
    }
    size = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0 ||
        ntohs(remote.sin_port) != peer_port) {
      continue;
    }
    return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

// A member of ours cut off while 30 lines are said gets exactly those 30
// once it is back by itself: none twice, none missing, in order.
TEST_F(ClientLoopbackTest, MemberCutOffGetsWhatWasSaidMeanwhileAfterItsReconnect) {
  char folder[] = "/tmp/chat-session-history-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  Instance& host = Start("boss");
  host.session.HostSide().SetHistory(HistoryOptions{}, std::string(folder) + "/history.sqlite3");
  const int port = host.Host();
  Instance& sky = Start("sky");
  Instance& sea = Start("sea");
  sea.session.ClientSide().SetAnnounce(true);
  ASSERT_TRUE(RunUntil([&] { return host.view.members.size() == 1; }));
  LogIn(sky, port, {Row("boss"), Row("sky")});
  LogIn(sea, port, {Row("boss"), Row("sky"), Row("sea")});
  sky.Say("before");
  ASSERT_TRUE(RunUntil([&] { return sea.view.memo.size() == 1; }));
  EXPECT_EQ(sea.view.replay_ends, std::vector<std::uint64_t>{0});
  EXPECT_EQ(sea.view.replayed, std::vector<std::string>{}) << "the room was empty when it joined";

  ASSERT_TRUE(CutOff(port, sea.session.ClientSide().LocalPort()));
  ASSERT_TRUE(RunUntil([&] { return host.view.members.size() == 2; }));
  std::string talk;
  std::vector<std::string> said;
  for (int i = 1; i <= 30; ++i) {
    talk += "line " + std::to_string(i) + "\n";
    said.push_back(Line("sky", "line " + std::to_string(i)));
  }
  sky.Say(talk);

  // Whether the lines come in the replay or live depends on when it is back;
  // together they are the 30, once each.
  const auto seen = [&] {
    std::vector<std::string> lines;
    for (const std::string& replayed : sea.view.replayed) {
      lines.push_back(replayed.substr(replayed.find(' ') + 1));
    }
    lines.insert(lines.end(), sea.view.memo.begin() + 1, sea.view.memo.end());
    return lines;
  };
  ASSERT_TRUE(RunUntil([&] { return sea.view.replay_ends.size() == 2 && seen().size() >= 30; },
                       std::chrono::seconds(20)));
  sky.Say("after");
  ASSERT_TRUE(RunUntil([&] { return sea.view.memo.back() == Line("sky", "after"); }));
  said.push_back(Line("sky", "after"));
  EXPECT_EQ(ToHex(seen()), ToHex(said));
  EXPECT_EQ(sea.view.replay_ends, (std::vector<std::uint64_t>{0, 0}));
  std::filesystem::remove_all(folder);
}

// The desktop host keeps its lines in the file the program names; a damaged
// one is told in one message box, kept aside, and the room runs.
TEST_F(ClientLoopbackTest, DesktopHostUsesTheProgramsFileAndToldOfADamagedOne) {
  char folder[] = "/tmp/chat-session-desktop-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/history.sqlite3";
  {
    std::ofstream damaged(file);
    damaged << std::string(4096, 'x');
  }
  {
    Instance host("boss");  // not watched: it is to show one box
    host.session.HostSide().SetHistory(HistoryOptions{}, file);
    const int port = host.Host();
    Instance& sky = Start("sky");
    ASSERT_TRUE(RunUntil([&] { return host.view.members.size() == 1; }));
    LogIn(sky, port, {Row("boss"), Row("sky")});
    sky.Say("kept");
    ASSERT_TRUE(RunUntil([&] { return host.view.memo.size() == 1; }));
    ASSERT_EQ(host.notices.message_boxes.size(), 1u);
    EXPECT_NE(host.notices.message_boxes[0].data.find("cannot be used"), std::string::npos)
        << host.notices.message_boxes[0].data;
    sky.session.ClientSide().Leave();
  }

  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.starts_with("history.sqlite3.bad-") && !name.ends_with("-wal") &&
        !name.ends_with("-shm")) {
      aside.push_back(name);
    }
  }
  EXPECT_EQ(aside.size(), 1u);
  // The fresh file has the line.
  SqliteHistory::Reporter quiet = [](const std::string&) {};
  EXPECT_EQ(SqliteHistory::Open(file, HistoryOptions{}.keep, quiet)->Last(1).size(), 1u);
  std::filesystem::remove_all(folder);
}

// A made connection starts the next outage afresh: its first wait is the
// short random one again, not the backoff the outage before had reached, and
// its attempts are counted from one. 立即重新連線 takes the place of the
// attempt the end had scheduled; that one never comes as a second.
TEST_F(ClientLoopbackTest, EachOutageStartsItsBackoffAndCountAfresh) {
  Instance& sky = Start("sky");
  ClientSession& client = sky.session.ClientSide();
  client.SetRetryRandom([] { return 0.0; });
  const std::vector<std::string>& notices = sky.view.connection_notices;
  RawHost host;
  ASSERT_GT(host.Port(), 0);
  sky.Connect(host.Port());
  ASSERT_TRUE(host.AcceptLogin());
  ASSERT_TRUE(RunUntil([&] { return client.Connected(); }));

  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    host.CloseAccepted();
    ASSERT_TRUE(RunUntil([&] { return client.RetryDelay() > 0ms; }));
    EXPECT_EQ(client.RetryDelay(), FirstRetryDelay(0.0));
    client.ReconnectNow();
    EXPECT_EQ(notices.back(), "連線中斷：主機已關閉連線；第 1 次重新連線中…");
    ASSERT_TRUE(host.AcceptLogin());
    ASSERT_TRUE(RunUntil([&] { return client.Connected(); }));
    EXPECT_FALSE(host.Pending(FirstRetryDelay(0.0) + 1s)) << "the scheduled attempt came too";
    EXPECT_TRUE(client.Connected());
  }
  client.Leave();
}

// A member that joins a room with lines is shown them as lines said before
// it came, with the time they were said, never as lines said now: the window
// dims them and neither counts nor notifies them.
TEST_F(ClientLoopbackTest, AJoinersReplayReachesTheViewAsReplayedLines) {
  Instance& host = Start("boss");
  const int port = host.Host();
  Instance& sky = Start("sky");
  ASSERT_TRUE(RunUntil([&] { return host.view.members.size() == 1; }));
  LogIn(sky, port, {Row("boss"), Row("sky")});
  sky.Say("before you came");
  ASSERT_TRUE(RunUntil([&] { return host.view.memo.size() == 1; }));

  Instance& sea = Start("sea");
  LogIn(sea, port, {Row("boss"), Row("sky"), Row("sea")});
  ASSERT_TRUE(RunUntil([&] { return sea.view.replay_ends.size() == 1; }));
  EXPECT_EQ(sea.view.memo, std::vector<std::string>{});
  ASSERT_EQ(sea.view.replayed.size(), 1u);
  EXPECT_TRUE(sea.view.replayed[0].ends_with(" " + Line("sky", "before you came")))
      << sea.view.replayed[0];
}

}  // namespace
}  // namespace chat
