// SPDX-License-Identifier: MIT
// The client core over real sockets on 127.0.0.1, against the server core, on
// one event loop: what members see of each other's logins, lines and leaves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
#include "testsupport/event_loop.h"

namespace chat {
namespace {

using test::App;
using test::FakeNotices;
using test::FakeView;
using test::RunUntil;
using test::ToHex;

// One running program without its windows: the session of the desktop
// program, with an in-memory window and boxes.
struct Instance {
  explicit Instance(std::string nickname) { view.nickname = std::move(nickname); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts the server on a free loopback port, without joining; returns the port.
  int Listen() {
    session.HostSide().Listen(0, "127.0.0.1");
    view.server_active = session.Hosting();
    return session.HostSide().LocalPort();
  }
  // Hosts on a free loopback port and joins its own chat, as the dialog does.
  int Host() {
    session.Host(
        0, "127.0.0.1", [this] { view.server_active = session.Hosting(); }, "127.0.0.1");
    return session.HostSide().LocalPort();
  }
  void Connect(int port) { session.Join("127.0.0.1", port); }
  void Say(std::string text) {
    view.talk = std::move(text);
    session.ClientSide().Say();
  }

  FakeNotices notices;
  FakeView view;
  ChatSession session{view, notices};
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
      EXPECT_EQ(instance->notices.error_boxes, std::vector<std::string>{})
          << instance->view.nickname;
      EXPECT_EQ(instance->notices.message_boxes, std::vector<std::string>{})
          << instance->view.nickname;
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
        << member.view.nickname << " sees " << ::testing::PrintToString(member.view.members);
    EXPECT_EQ(member.view.dialog_closed, 1);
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
  ASSERT_TRUE(host.view.server_active);
  ASSERT_TRUE(RunUntil([&] { return host.view.members == StringList{Row("boss")}; }));
  Instance& sky = Start("sky");
  LogIn(sky, port, {Row("boss"), Row("sky")});
  ASSERT_TRUE(RunUntil([&] { return host.view.members == sky.view.members; }));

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

TEST_F(ClientLoopbackTest, RemoteClientCannotSpeakUnderTheHostName) {
  Instance& host = Start("boss");
  const int port = host.Host();
  ASSERT_TRUE(RunUntil([&] { return host.view.members.size() == 1; }));
  Instance& sky = Start("sky");
  LogIn(sky, port, {Row("boss"), Row("sky")});

  // sky's program believes itself the host and sends the host's name.
  sky.view.server_active = true;
  sky.Say("fake");
  ASSERT_TRUE(RunUntil([&] { return host.view.memo.size() == 1 && sky.view.memo.size() == 1; }));
  EXPECT_EQ(ToHex(host.view.memo.front()), ToHex(Line("sky", "fake")));
  EXPECT_EQ(ToHex(sky.view.memo.front()), ToHex(Line("sky", "fake")));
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

// The desktop host keeps its lines in the file the program names on the
// application object; a damaged one is told in one message box, kept aside,
// and the room runs.
TEST_F(ClientLoopbackTest, DesktopHostUsesTheProgramsFileAndToldOfADamagedOne) {
  char folder[] = "/tmp/chat-session-desktop-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string file = std::string(folder) + "/history.sqlite3";
  {
    std::ofstream damaged(file);
    damaged << std::string(4096, 'x');
  }
  App().setProperty(kHistoryFileProperty, QString::fromStdString(file));
  {
    Instance host("boss");  // not watched: it is to show one box
    const int port = host.Host();
    Instance& sky = Start("sky");
    ASSERT_TRUE(RunUntil([&] { return host.view.members.size() == 1; }));
    LogIn(sky, port, {Row("boss"), Row("sky")});
    sky.Say("kept");
    ASSERT_TRUE(RunUntil([&] { return host.view.memo.size() == 1; }));
    ASSERT_EQ(host.notices.message_boxes.size(), 1u);
    EXPECT_NE(host.notices.message_boxes[0].find("cannot be used"), std::string::npos)
        << host.notices.message_boxes[0];
    sky.session.ClientSide().Leave();
  }
  App().setProperty(kHistoryFileProperty, QVariant());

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
  EXPECT_EQ(SqliteHistory::Open(file, quiet)->Last(1).size(), 1u);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace chat
