// SPDX-License-Identifier: MIT
#include "server/chat_server.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "protocol/extension.h"
#include "protocol/messages.h"
#include "protocol/online_list.h"
#include "server/tests/fake_port.h"

namespace chat::test {
namespace {

constexpr std::string_view kSkyLogin = "1001\rsky\r\x1B";
constexpr std::string_view kSkySaysHi = "1002\rsky\rhi\r\x1B";
constexpr std::string_view kLeave = "1003\r\x1B";

// 6002 "sky說: hi"
const Bytes kSkyHiLine = FromHex("36 30 30 32 0D 73 6B 79 BB A1 3A 20 68 69 0D 1B");
// 6001 with the empty list
const Bytes kEmptyList = FromHex("36 30 30 31 0D 0D 1B");

Bytes ListOf(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  StringList lines;
  for (const auto& [name, ip] : members)
    lines.push_back(std::string(name).append(kFrom).append(ip));
  return Bytes(OnlineListMessage(EncodeOnlineList(lines)));
}

Bytes LineOf(std::string_view name, std::string_view text) {
  return Bytes(ChatLineMessage(std::string(name).append(kSays).append(text)));
}

// What the server told its observer, one line each: "joined 3 sky 192.168.0.5",
// "departed 3 sky leave".
struct RecordingEvents : ServerEvents {
  void Joined(Handle handle, std::string_view nickname, std::string_view address) override {
    lines.push_back("joined " + std::to_string(handle) + " " + std::string(nickname) + " " +
                    std::string(address));
  }
  void Departed(Handle handle, std::string_view nickname, DepartReason reason) override {
    lines.push_back("departed " + std::to_string(handle) + " " + std::string(nickname) + " " +
                    std::string(DepartReasonName(reason)));
  }
  void Refused(std::string_view address, std::string_view reason) override {
    lines.push_back("refused " + std::string(address) + " " + std::string(reason));
  }
  std::vector<std::string> lines;
};

// A server on an in-memory port, with its error events wired like the program
// and a clock the test sets.
struct World {
  World() {
    port.on_error = [this](Handle handle, TErrorEvent kind, FailureCause cause, int& code) {
      server.ServerSocket1ClientError(handle, kind, cause, code);
    };
    server.SetEvents(&events);
  }

  FakeConnection& Accept(std::string address = "192.168.0.9") {
    return port.Accept(std::move(address));
  }
  void Read(FakeConnection& connection, std::string_view bytes) {
    server.ServerSocket1ClientRead(connection, bytes);
  }
  void Login(FakeConnection& connection, std::string_view nickname) {
    Read(connection, LoginMessage(nickname));
  }
  // A connection from `address`, logged in as `nickname`.
  FakeConnection& Member(std::string_view nickname, std::string address = "192.168.0.9") {
    FakeConnection& connection = Accept(std::move(address));
    Login(connection, nickname);
    return connection;
  }
  // Forgets what every connection was sent so far: where a test starts once
  // its room is made.
  void ClearAllSent() {
    port.ForEachConnection(
        [](ServerConnection& c) { static_cast<FakeConnection&>(c).sent.clear(); });
    port.log.clear();
  }
  // Forgets what was sent so far.
  void ClearSent(std::initializer_list<FakeConnection*> connections) {
    ClearSent(std::vector<FakeConnection*>(connections));
  }
  void ClearSent(const std::vector<FakeConnection*>& connections) {
    for (FakeConnection* c : connections) c->sent.clear();
    port.log.clear();
  }
  StringList Names() const {
    StringList names;
    for (const TClientTable& entry : server.Members().ClientTable()) names.push_back(entry.Name);
    return names;
  }

  FakePort port;
  FakeNotices notices{port.log};
  SteadyTime now{std::chrono::hours(1)};
  ChatServer server{port, notices, [this] { return now; }};
  RecordingEvents events;
};

class ChatServerTest : public ::testing::Test, public World {
 protected:
  void TearDown() override { EXPECT_EQ(port.late_uses, 0) << "a released connection was used"; }
};

TEST_F(ChatServerTest, LoginRecordsTheMemberAndEveryConnectionGetsTheList) {
  FakeConnection& sky = Accept("192.168.0.5");
  FakeConnection& other = Accept();
  Read(sky, kSkyLogin);

  ASSERT_EQ(server.Members().ClientCount(), 1u);
  const TClientTable& entry = server.Members().ClientTable()[0];
  EXPECT_EQ((StringList{entry.Name, entry.IP}), (StringList{"sky", "192.168.0.5"}));
  EXPECT_EQ(entry.SocketHandle, sky.Id());
  const Bytes list = FromHex(
      "36 30 30 31 0D 22 73 6B 79 20 20 A8 D3 A6 DB 3A 31 39 32 2E 31 36 38 2E 30 2E 35 22 0D 1B");
  EXPECT_EQ(sky.sent, Sent{list});
  EXPECT_EQ(other.sent, Sent{list});
  EXPECT_TRUE(notices.error_boxes.empty());
}

TEST_F(ChatServerTest, RelayGoesToEveryConnectionTheSendersIncluded) {
  FakeConnection& sky = Member("sky", "192.168.0.5");
  FakeConnection& lurker = Accept();
  FakeConnection& sea = Member("sea", "192.168.0.7");
  ClearAllSent();

  Read(sky, kSkySaysHi);
  for (FakeConnection* c : {&sky, &lurker, &sea}) EXPECT_EQ(c->sent, Sent{kSkyHiLine});
  EXPECT_EQ(server.Members().ClientCount(), 2u);
}

// Who a chat line is from comes from the server's record of the sending
// connection, never from the name field of the 1002.
struct SenderCase {
  const char* name;
  bool host;
  std::vector<std::string> logins;  // on the sending connection, before the 1002
  std::string say;                  // the bytes of the 1002
  std::optional<Bytes> line;        // the 6002 everybody gets; nullopt: nothing relayed
};

void PrintTo(const SenderCase& c, std::ostream* out) { *out << c.name; }

class SenderCheckTest : public ::testing::TestWithParam<SenderCase> {};

TEST_P(SenderCheckTest, RelaysUnderTheRecordedName) {
  const SenderCase& c = GetParam();
  World w;
  FakeConnection& sender = w.Accept("192.168.0.5");
  FakeConnection& other = w.Accept("192.168.0.7");
  sender.host = c.host;
  w.Login(other, "sea");
  for (const std::string& nickname : c.logins) w.Login(sender, nickname);
  w.ClearSent({&sender, &other});

  w.Read(sender, c.say);
  const Sent expected = c.line ? Sent{*c.line} : Sent{};
  EXPECT_EQ(sender.sent, expected);
  EXPECT_EQ(other.sent, expected);
}

const std::string kHost(kHostName);

INSTANTIATE_TEST_SUITE_P(
    Cases, SenderCheckTest,
    ::testing::Values(
        SenderCase{"member",
                   false,
                   {"sky"},
                   "1002\rsky\rhi\r\x1B",
                   FromHex("36 30 30 32 0D 73 6B 79 BB A1 3A 20 68 69 0D 1B")},
        SenderCase{"empty_text",
                   false,
                   {"sky"},
                   "1002\rsky\r\r\x1B",
                   FromHex("36 30 30 32 0D 73 6B 79 BB A1 3A 20 0D 1B")},
        SenderCase{
            "impersonates_member", false, {"moon"}, "1002\rsea\rhi\r\x1B", LineOf("moon", "hi")},
        SenderCase{"impersonates_host",
                   false,
                   {"moon"},
                   "1002\r" + kHost + "\rhi\r\x1B",
                   LineOf("moon", "hi")},
        SenderCase{"latest_login_counts",
                   false,
                   {"sky", "moon"},
                   "1002\rsky\rhi\r\x1B",
                   LineOf("moon", "hi")},
        SenderCase{"not_logged_in", false, {}, "1002\rsky\rhi\r\x1B", std::nullopt},
        SenderCase{"host_without_login",
                   true,
                   {},
                   "1002\r" + kHost + "\rhi\r\x1B",
                   FromHex("36 30 30 32 0D 5B AF B8 AA F8 5D 3A BB A1 3A 20 68 69 0D 1B")},
        SenderCase{"host_logged_in", true, {"boss"}, "1002\rboss\rhi\r\x1B", LineOf(kHost, "hi")},
        // The login, its last field, lost the nickname's trailing blanks; the
        // name field kept them, and an honest peer's line keeps its bytes.
        SenderCase{"trailing_blanks_as_sent",
                   false,
                   {"sky \t"},
                   "1002\rsky \t\rhi\r\x1B",
                   LineOf("sky \t", "hi")},
        SenderCase{"more_than_blanks_after_the_name",
                   false,
                   {"moon"},
                   "1002\rmoon x\rhi\r\x1B",
                   LineOf("moon", "hi")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatServerTest, LoginUnderTheHostsNameIsRefusedExceptFromTheHost) {
  FakeConnection& impostor = Accept("192.168.0.5");
  FakeConnection& host = Accept("192.168.0.1");
  host.host = true;
  Login(impostor, kHostName);
  EXPECT_TRUE(server.Members().ClientTable().empty());
  EXPECT_TRUE(impostor.sent.empty());
  EXPECT_TRUE(host.sent.empty());
  // Refused, the impostor still may not talk.
  Read(impostor, "1002\rx\rhi\r\x1B");
  EXPECT_TRUE(host.sent.empty());

  Login(host, kHostName);
  EXPECT_EQ(Names(), StringList{kHost});
  EXPECT_EQ(host.sent, Sent{ListOf({{kHostName, "192.168.0.1"}})});
}

TEST_F(ChatServerTest, LeaveReleasesBeforeTheBroadcastAndTheLastLeaveGivesTheEmptyList) {
  FakeConnection& sky = Member("sky", "192.168.0.5");
  FakeConnection& sea = Member("sea", "192.168.0.7");
  FakeConnection& lurker = Accept();
  ClearAllSent();
  const Handle sky_handle = sky.Id();

  Read(sky, kLeave);
  EXPECT_TRUE(sky.Released());
  EXPECT_TRUE(sky.sent.empty());
  EXPECT_EQ(port.ConnectionCount(), 2u);
  const Bytes without_sky = ListOf({{"sea", "192.168.0.7"}});
  EXPECT_EQ(sea.sent, Sent{without_sky});
  EXPECT_EQ(lurker.sent, Sent{without_sky});
  EXPECT_EQ(port.log,
            (std::vector<std::string>{
                "flush " + std::to_string(sky_handle), "release " + std::to_string(sky_handle),
                "send " + std::to_string(sea.Id()), "send " + std::to_string(lurker.Id())}));
  EXPECT_EQ(server.Members().ClientTable()[0].SocketHandle, 0u);

  Read(sea, kLeave);
  EXPECT_EQ(lurker.sent, (Sent{without_sky, kEmptyList}));
  EXPECT_EQ(server.Members().ClientCount(), 2u);
}

// After a leave, the rest of the same read: a chat line still goes out under
// the name recorded before; a login and a second leave are dropped. The
// ended entry has let go of its name.
TEST_F(ChatServerTest, MessagesAfterALeaveInTheSameRead) {
  FakeConnection& sky = Member("sky", "192.168.0.5");
  FakeConnection& sea = Member("sea", "192.168.0.7");
  ClearAllSent();

  Read(sky,
       std::string(kLeave) + std::string(kSkySaysHi) + "1001\rsky\r\x1B" + std::string(kLeave));
  EXPECT_EQ(sea.sent, (Sent{ListOf({{"sea", "192.168.0.7"}}), kSkyHiLine}));
  EXPECT_EQ(Names(), (StringList{"", "sea"}));
  const std::string release = "release " + std::to_string(sky.Id());
  ASSERT_GE(port.log.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{port.log[0], port.log[1]}),
            (std::vector<std::string>{"flush " + std::to_string(sky.Id()), release}));
  EXPECT_EQ(std::count(port.log.begin(), port.log.end(), release), 1);
}

// A connection has one live entry, its latest login: the list shows it once,
// under its latest nickname, in the place of that login.
TEST_F(ChatServerTest, SecondLoginOnAConnectionReplacesItsEntry) {
  FakeConnection& sky = Accept("192.168.0.5");
  FakeConnection& sea = Accept("192.168.0.7");
  FakeConnection& lurker = Accept();
  Login(sky, "sky");
  Read(sea, "1001\rsea\r\x1B");
  ClearSent({&sky, &sea, &lurker});
  Read(sky, "1001\rsky2\r\x1B");
  EXPECT_EQ(Names(), (StringList{"", "sea", "sky2"}));
  EXPECT_EQ(lurker.sent, (Sent{ListOf({{"sea", "192.168.0.7"}, {"sky2", "192.168.0.5"}})}));
  Read(sky, kLeave);
  EXPECT_EQ(lurker.sent.back(), ListOf({{"sea", "192.168.0.7"}}));
}

// Socket errors: the entries end, error_code is cleared, the others get the
// list; only 1110 shows a box, before the broadcast.
struct ErrorCase {
  const char* name;
  TErrorEvent kind;
  int code;
  bool box;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class ErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTest, EndsTheMemberAndBroadcasts) {
  const ErrorCase& c = GetParam();
  World w;
  FakeConnection& sky = w.Member("sky", "192.168.0.5");
  FakeConnection& sea = w.Member("sea", "192.168.0.7");
  w.ClearAllSent();

  w.port.RaiseError(sky, c.kind, c.code);
  EXPECT_EQ(w.port.codes_left, std::vector<int>{0});
  EXPECT_TRUE(sky.sent.empty());
  EXPECT_EQ(sea.sent, Sent{ListOf({{"sea", "192.168.0.7"}})});
  EXPECT_EQ(w.server.Members().ClientTable()[0].SocketHandle, 0u);
  EXPECT_EQ(w.notices.message_boxes, c.box ? Sent{Bytes(kCannotConnect)} : Sent{});
  EXPECT_EQ(w.port.log.front(), c.box ? "message box" : "send " + std::to_string(sea.Id()));
  EXPECT_TRUE(w.notices.error_boxes.empty());
  // The socket layer closes and releases it, not the handler.
  EXPECT_FALSE(sky.Released());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorTest,
    ::testing::Values(ErrorCase{"reset", TErrorEvent::eeDisconnect, 104, false},
                      ErrorCase{"receive", TErrorEvent::eeReceive, 110, false},
                      ErrorCase{"send", TErrorEvent::eeSend, 32, false},
                      ErrorCase{"empty_address", TErrorEvent::eeLookup, kEmptyAddressError, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The error of the host's own client connection before it logged in shows
// the box; the list has not changed, so nobody is sent it again.
TEST_F(ChatServerTest, ErrorOfTheHostsClientConnectionShowsTheBoxOnly) {
  FakeConnection& sky = Member("sky", "192.168.0.5");
  ClearAllSent();
  int code = kEmptyAddressError;
  server.ServerSocket1ClientError(999, TErrorEvent::eeLookup, FailureCause::kOther, code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(notices.message_boxes, Sent{Bytes(kCannotConnect)});
  EXPECT_TRUE(sky.sent.empty());
  EXPECT_EQ(port.log, (std::vector<std::string>{"message box"}));
}

// A send that fails inside a broadcast: its error is handled at once; the
// rest of the walk gets the list it began with, and a second walk right after
// it the list without the failed member, so that everybody ends with it.
TEST_F(ChatServerTest, ErrorNestedInABroadcast) {
  FakeConnection& sky = Member("sky", "192.168.0.5");
  FakeConnection& sea = Member("sea", "192.168.0.7");
  FakeConnection& lurker = Accept();
  FakeConnection& moon = Accept("192.168.0.8");
  ClearAllSent();

  sea.fail_after_sends = 0;
  Login(moon, "moon");
  const Bytes all =
      ListOf({{"sky", "192.168.0.5"}, {"sea", "192.168.0.7"}, {"moon", "192.168.0.8"}});
  const Bytes without_sea = ListOf({{"sky", "192.168.0.5"}, {"moon", "192.168.0.8"}});
  EXPECT_EQ(sky.sent, (Sent{all, without_sea}));
  EXPECT_TRUE(sea.sent.empty());
  EXPECT_EQ(lurker.sent, (Sent{all, without_sea}));
  EXPECT_EQ(moon.sent, (Sent{all, without_sea}));
  EXPECT_EQ(port.codes_left, std::vector<int>{0});
  EXPECT_TRUE(sea.Closed());
}

// Two slow consumers fail in the same broadcast; each error is handled once.
TEST_F(ChatServerTest, ErrorsNestedInsideANestedBroadcast) {
  FakeConnection& sky = Member("sky", "192.168.0.5");
  FakeConnection& sea = Member("sea", "192.168.0.7");
  FakeConnection& moon = Member("moon", "192.168.0.8");
  ClearAllSent();

  sea.fail_after_sends = 0;
  moon.fail_after_sends = 0;
  server.BoardCast();
  EXPECT_EQ(port.codes_left, (std::vector<int>{0, 0}));
  EXPECT_EQ(sky.sent.back(), ListOf({{"sky", "192.168.0.5"}}));
  EXPECT_TRUE(sea.sent.empty());
  EXPECT_TRUE(moon.sent.empty());
  EXPECT_EQ(Names(), (StringList{"sky", "", ""}));
}

// A slow consumer met by a relay: the relay goes on with the next
// connection, which has meanwhile had the new list.
TEST_F(ChatServerTest, SlowConsumerDuringARelay) {
  FakeConnection& sky = Member("sky", "192.168.0.5");
  FakeConnection& sea = Member("sea", "192.168.0.7");
  FakeConnection& moon = Member("moon", "192.168.0.8");
  ClearAllSent();

  sea.fail_after_sends = 0;
  Read(sky, kSkySaysHi);
  const Bytes without_sea = ListOf({{"sky", "192.168.0.5"}, {"moon", "192.168.0.8"}});
  EXPECT_EQ(sky.sent, (Sent{kSkyHiLine, without_sea}));
  EXPECT_TRUE(sea.sent.empty());
  EXPECT_EQ(moon.sent, (Sent{without_sea, kSkyHiLine}));
}

// The sender itself fails during its own relay: the rest of its read still
// relays under its recorded name, but it can neither log in nor leave again.
TEST_F(ChatServerTest, SenderFailsInTheMiddleOfItsRead) {
  FakeConnection& sky = Member("sky", "192.168.0.5");
  FakeConnection& sea = Member("sea", "192.168.0.7");
  ClearAllSent();

  sky.fail_after_sends = 0;
  Read(sky,
       std::string(kSkySaysHi) + "1002\rsky\rho\r\x1B" + "1001\rsky\r\x1B" + std::string(kLeave));
  EXPECT_EQ(sea.sent, (Sent{ListOf({{"sea", "192.168.0.7"}}), kSkyHiLine, LineOf("sky", "ho")}));
  EXPECT_EQ(Names(), (StringList{"", "sea"}));
  EXPECT_FALSE(sky.Released());
}

// The peer's orderly close is handled like a leave, whether the connection
// still tells its handle by then or not.
class OrderlyCloseTest : public ::testing::TestWithParam<bool> {};

TEST_P(OrderlyCloseTest, EndsTheMemberReleasesAndBroadcasts) {
  const bool closed_first = GetParam();
  World w;
  FakeConnection& sky = w.Member("sky", "192.168.0.5");
  FakeConnection& sea = w.Member("sea", "192.168.0.7");
  w.ClearAllSent();

  if (closed_first) sky.Close();
  w.server.ServerSocket1ClientDisconnect(sky);
  EXPECT_TRUE(sky.Released());
  EXPECT_TRUE(sky.sent.empty());
  EXPECT_EQ(sea.sent, Sent{ListOf({{"sea", "192.168.0.7"}})});
  EXPECT_EQ(w.server.Members().ClientTable()[0].SocketHandle, 0u);
  EXPECT_EQ(w.port.late_uses, 0);
}

INSTANTIATE_TEST_SUITE_P(States, OrderlyCloseTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "closed" : "open"; });

TEST_F(ChatServerTest, OrderlyCloseOfAConnectionThatNeverSpoke) {
  FakeConnection& silent = Accept();
  FakeConnection& sky = Accept("192.168.0.5");
  Login(sky, "sky");
  ClearSent({&sky});
  server.ServerSocket1ClientDisconnect(silent);
  EXPECT_TRUE(silent.Released());
  // The list is what it was: nobody is sent it again.
  EXPECT_TRUE(sky.sent.empty());
}

TEST_F(ChatServerTest, OtherCodesAreSkippedAndTheRestIsHandled) {
  FakeConnection& sky = Accept("192.168.0.5");
  Read(sky, std::string("1004\rx\r\x1B") + "6001\r\r\x1B" + "6002\rline\r\x1B" + "\r\n \x1B" +
                "+1001\rsky\r\x1B");
  EXPECT_EQ(Names(), StringList{"sky"});
  EXPECT_EQ(sky.sent, Sent{ListOf({{"sky", "192.168.0.5"}})});
  EXPECT_TRUE(notices.error_boxes.empty());
}

TEST_F(ChatServerTest, BlankReadsChangeNothing) {
  FakeConnection& sky = Accept("192.168.0.5");
  for (const std::string_view bytes : {std::string_view(""), std::string_view(" \r\n\t")}) {
    Read(sky, bytes);
  }
  EXPECT_TRUE(sky.sent.empty());
  EXPECT_TRUE(notices.error_boxes.empty());
  // The blanks wait as the start of the next message, which they do not spoil.
  Read(sky, kSkyLogin);
  EXPECT_EQ(Names(), StringList{"sky"});
}

// Each read tells its connection whether a message stands unfinished after
// it, so that the socket layer can time out a peer that never ends one, and
// a resumed connection's empty read keeps the message going on.
TEST_F(ChatServerTest, EachReadTellsWhetherAMessageStandsUnfinished) {
  using U = MessageReader::Unfinished;
  FakeConnection& sky = Accept("192.168.0.5");
  for (const std::string_view bytes : {std::string_view("1001\rsk"), std::string_view("y"),
                                       std::string_view(""), std::string_view("\r\x1B \r\n"),
                                       std::string_view("1002\rsky\rhi\r\x1B"
                                                        "1002")}) {
    Read(sky, bytes);
  }
  EXPECT_EQ(sky.unfinished,
            (std::vector<U>{U::kBegun, U::kGoingOn, U::kGoingOn, U::kNone, U::kBegun}));
  EXPECT_EQ(Names(), StringList{"sky"});
}

// A failure ends the handling of its read: what came before stays done, the
// rest of that read is dropped, the partial tail is kept, and the connection
// stays open.
struct FailureCase {
  const char* name;
  std::string bad;  // the failing message
  std::string box;  // the error box's text
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ReadFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReadFailureTest, DropsTheRestOfTheReadAndKeepsTheTail) {
  const FailureCase& c = GetParam();
  World w;
  FakeConnection& sky = w.Accept("192.168.0.5");
  FakeConnection& other = w.Accept("192.168.0.7");
  w.Read(other, "1001\rsea\r\x1B");
  w.ClearSent({&sky, &other});

  w.Read(sky, c.bad + "1001\rmoon\r\x1B" + "100");
  EXPECT_EQ(w.notices.error_boxes, std::vector<std::string>{c.box});
  EXPECT_TRUE(other.sent.empty());
  EXPECT_FALSE(sky.Closed());

  w.Read(sky, "1\rstar\r\x1B");
  const StringList names = w.Names();
  EXPECT_EQ(names.back(), "star");
  EXPECT_EQ(std::count(names.begin(), names.end(), "moon"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadFailureTest,
                         ::testing::Values(FailureCase{"bad_code", "abc\rx\r\x1B",
                                                       "'abc' is not a valid integer value"},
                                           FailureCase{"big5_code", "\xA8\xD3\rx\r\x1B",
                                                       "'\xA8\xD3' is not a valid integer value"},
                                           FailureCase{"code_with_trailing_space", "1001 \rx\r\x1B",
                                                       "'1001 ' is not a valid integer value"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A message past the reader's bound (ServerLimits::max_message) is dropped
// with a word, and the connection goes on; a message at the bound is handled.
class OversizedTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OversizedTest, IsReportedAndTheConnectionGoesOn) {
  const std::size_t bound = GetParam();
  World w;
  ServerLimits limits;
  if (bound != 0) limits.max_message = bound;
  // The bounds in bytes would hold a message of a lifted size back a while;
  // they are not what this is about.
  limits.flood_bytes = 0;
  limits.flood_bytes_per_address = 0;
  w.server.SetLimits(limits);
  FakeConnection& sky = w.Accept("192.168.0.5");
  w.Read(sky, std::string(limits.max_message + 1, 'a'));
  w.Read(sky, "aaa\x1B");
  EXPECT_EQ(w.notices.error_boxes,
            std::vector<std::string>{"Message over " + std::to_string(limits.max_message) +
                                     " bytes dropped"});
  EXPECT_FALSE(sky.Closed());
  w.Read(sky, kSkyLogin);
  EXPECT_EQ(w.Names(), StringList{"sky"});
  EXPECT_EQ(w.notices.error_boxes.size(), 1u);

  // A 1002 of exactly the bound's bytes before its ESC.
  const std::string head = "1002\rsky\r";
  w.Read(sky, head + std::string(limits.max_message - head.size(), 'b') + "\x1B");
  EXPECT_EQ(w.notices.error_boxes.size(), 1u);
  ASSERT_FALSE(sky.sent.empty());
  EXPECT_EQ(sky.sent.back().data.size(), limits.max_message - head.size() + 14);
}

// 0: the default bound (64 KiB); the reader's own default (1 MiB) lifted by an option.
INSTANTIATE_TEST_SUITE_P(Bounds, OversizedTest,
                         ::testing::Values(std::size_t{0}, MessageReader::kDefaultLimit),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("default")
                                                  : std::to_string(info.param);
                         });

// A message dropped for its size takes nothing else with it: the messages
// read with it, before and after, are relayed in order, and the drop is told
// once, after them. However the bytes are cut into reads.
struct OversizedNeighboursCase {
  const char* name;
  std::vector<std::string> reads;  // %BIG% stands for the oversized message
};

void PrintTo(const OversizedNeighboursCase& c, std::ostream* out) { *out << c.name; }

class OversizedNeighboursTest : public ::testing::TestWithParam<OversizedNeighboursCase> {};

TEST_P(OversizedNeighboursTest, RelaysTheOthers) {
  World w;
  ServerLimits limits;
  limits.max_message = 64;
  w.server.SetLimits(limits);
  FakeConnection& sky = w.Member("sky", "192.168.0.5");
  FakeConnection& sea = w.Member("sea", "192.168.0.7");
  w.ClearSent({&sky, &sea});

  const std::string big = "1002\rsky\r" + std::string(limits.max_message, 'x') + "\r\x1B";
  std::vector<std::size_t> boxes_after;  // error boxes after each read
  for (std::string read : GetParam().reads) {
    if (const std::size_t at = read.find("%BIG%"); at != std::string::npos) {
      read.replace(at, 5, big);
    }
    w.Read(sky, read);
    boxes_after.push_back(w.notices.error_boxes.size());
  }
  EXPECT_EQ(sea.sent, (Sent{LineOf("sky", "one"), LineOf("sky", "two")}));
  EXPECT_EQ(w.notices.error_boxes, std::vector<std::string>{OversizedMessageText(64)});
  // Told in the read that ended the oversized message, not before.
  EXPECT_EQ(boxes_after.back(), 1u);
  EXPECT_FALSE(sky.Closed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OversizedNeighboursTest,
    ::testing::Values(OversizedNeighboursCase{"first_of_one_write",
                                              {"%BIG%1002\rsky\rone\r\x1B"
                                               "1002\rsky\rtwo\r\x1B"}},
                      OversizedNeighboursCase{"between_two_in_one_write",
                                              {"1002\rsky\rone\r\x1B%BIG%1002\rsky\rtwo\r\x1B"}},
                      OversizedNeighboursCase{"cut_across_reads",
                                              {"1002\rsky\rone\r\x1B"
                                               "1002\rsky\r" +
                                                   std::string(100, 'x'),
                                               std::string(100, 'x') + "\r\x1B"
                                                                       "1002\rsky\rtwo\r\x1B"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The drop is told after the messages read with it are handled: a read that
// comes inside the error box's nested loop is relayed after them, in order.
TEST_F(ChatServerTest, OversizedIsToldAfterTheMessagesReadWithIt) {
  ServerLimits limits;
  limits.max_message = 64;
  server.SetLimits(limits);
  FakeConnection& sky = Member("sky", "192.168.0.5");
  FakeConnection& sea = Member("sea", "192.168.0.7");
  ClearSent({&sky, &sea});
  notices.on_error_box = [&] { Read(sky, "1002\rsky\rthree\r\x1B"); };
  Read(sky, "1002\rsky\r" + std::string(100, 'x') + "\r\x1B" +
                "1002\rsky\rone\r\x1B"
                "1002\rsky\rtwo\r\x1B");
  EXPECT_EQ(sea.sent, (Sent{LineOf("sky", "one"), LineOf("sky", "two"), LineOf("sky", "three")}));
}

// A conversion failure after an oversized message still ends its read, as
// it always did; both are told, in their order.
TEST_F(ChatServerTest, OversizedThenAFailureTellsBoth) {
  ServerLimits limits;
  limits.max_message = 64;
  server.SetLimits(limits);
  FakeConnection& sky = Member("sky", "192.168.0.5");
  FakeConnection& sea = Member("sea", "192.168.0.7");
  ClearSent({&sky, &sea});
  Read(sky, "1002\rsky\rone\r\x1B" + std::string(100, 'x') + "\x1B" +
                "abc\rx\r\x1B"
                "1002\rsky\rtwo\r\x1B");
  EXPECT_EQ(sea.sent, Sent{LineOf("sky", "one")});
  EXPECT_EQ(notices.error_boxes, (std::vector<std::string>{OversizedMessageText(64),
                                                           "'abc' is not a valid integer value"}));
}

// Those that said hello are told which lines the host said, by the
// connection they came from; a legacy peer gets the plain line. A member's
// line is never marked, whatever its name field says.
TEST_F(ChatServerTest, TheHostsLinesAreMarkedForThoseWhoSaidHello) {
  constexpr std::int64_t kTime = 1798192800;
  server.SetWallClock([] { return kTime; });
  // Version 1: the lists come whole; the lines are what this is about.
  const std::string hello = HelloMessage({"", std::nullopt, 1});
  FakeConnection& host = Accept("127.0.0.1");
  host.host = true;
  Read(host, hello + LoginMessage("boss"));
  FakeConnection& sea = Accept("192.168.0.7");
  Read(sea, hello + LoginMessage("sea"));
  FakeConnection& legacy = Member("old", "192.168.0.9");
  ClearAllSent();

  Read(host, SayMessage(kHostName, "hi"));
  Read(sea, SayMessage(kHostName, "me too"));
  Read(legacy, SayMessage(kHostName, "and me"));
  const std::string from_host = kHost + std::string(kSays) + "hi";
  const Sent stamped{
      Bytes(StampedLineMessage({from_host, 1, kTime}, true)),
      Bytes(StampedLineMessage({"sea" + std::string(kSays) + "me too", 2, kTime})),
      Bytes(StampedLineMessage({"old" + std::string(kSays) + "and me", 3, kTime})),
  };
  EXPECT_EQ(sea.sent, stamped);
  EXPECT_EQ(host.sent, stamped);
  EXPECT_EQ(legacy.sent, (Sent{Bytes(ChatLineMessage(from_host)), LineOf("sea", "me too"),
                               LineOf("old", "and me")}));
}

// Logins under the host's name in its variants are refused like the name
// itself; the host may use any of them.
TEST_F(ChatServerTest, HostNameVariantsAreRefused) {
  FakeConnection& impostor = Accept("192.168.0.5");
  FakeConnection& host = Accept("192.168.0.1");
  host.host = true;
  const std::string word = "\xAF\xB8\xAA\xF8";
  for (const std::string& name :
       {" [" + word + "]", "\xA1\x40[" + word + "]sky", "\xA1\x65" + word + "\xA1\x66",
        "\xA1\x69" + word + "\xA1\x6A:"}) {
    Login(impostor, name);
  }
  EXPECT_TRUE(server.Members().ClientTable().empty());
  EXPECT_TRUE(impostor.sent.empty());
  Login(host, "\xA1\x65" + word + "\xA1\x66");
  EXPECT_EQ(Names(), StringList{"\xA1\x65" + word + "\xA1\x66"});
}

// One connection logs in ten times with a 900 KB nickname (the message bound
// lifted to let it through): it is recorded cut to 64 bytes, once; the list
// every member gets stays small; twenty honest members all stay and get the
// next line.
TEST_F(ChatServerTest, RepeatedHugeLoginsCostTheRoomLittle) {
  ServerLimits limits;
  limits.max_message = std::size_t{1} << 20;
  // Every login handled at once, not at the pace of the bounds in bytes.
  limits.flood_bytes = 0;
  limits.flood_bytes_per_address = 0;
  server.SetLimits(limits);
  std::vector<FakeConnection*> honest;
  for (int i = 0; i < 20; ++i) {
    honest.push_back(&Accept("192.168.1." + std::to_string(i + 1)));
    Login(*honest.back(), "m" + std::to_string(i));
  }
  FakeConnection& big = Accept("192.168.0.99");
  const std::string huge(900 << 10, 'x');
  for (int i = 0; i < 10; ++i) Login(big, huge);

  std::size_t live = 0, text_bytes = 0;
  for (const TClientTable& entry : server.Members().ClientTable()) {
    live += entry.SocketHandle != 0;
    text_bytes += entry.Name.capacity() + entry.IP.capacity();
  }
  EXPECT_EQ(live, 21u);
  EXPECT_LT(text_bytes, 21u * 128);
  const std::string cut(64, 'x');
  EXPECT_EQ(Names().back(), cut);
  for (FakeConnection* member : honest) {
    ASSERT_FALSE(member->Closed());
    EXPECT_LT(member->sent.back().data.size(), 21u * 100);
  }
  ClearSent(honest);
  Read(*honest[0], "1002\rm0\rnext\r\x1B");
  for (FakeConnection* member : honest) EXPECT_EQ(member->sent, Sent{LineOf("m0", "next")});
}

// A member that floods is read later, not dropped: what it sent past its
// burst waits in its reader while the others' lines go through at once; once
// its pause is over, the read handler (with no bytes) goes on with it, in
// order, at the bound's rate.
TEST_F(ChatServerTest, FlooderIsReadLaterAndOthersGetThrough) {
  ServerLimits limits;
  limits.flood_limit = 10;
  limits.flood_burst_seconds = 1;
  server.SetLimits(limits);
  FakeConnection& flooder = Member("sky", "192.168.0.5");
  FakeConnection& sea = Member("sea", "192.168.0.7");
  ClearAllSent();

  std::string flood;
  Sent expected;
  for (int i = 0; i < 40; ++i) {
    flood += "1002\rsky\r" + std::to_string(i) + "\r\x1B";
    expected.push_back(LineOf("sky", std::to_string(i)));
  }
  Read(flooder, flood);
  // The login took one token of ten.
  EXPECT_EQ(sea.sent, Sent(expected.begin(), expected.begin() + 9));
  ASSERT_EQ(flooder.pauses.size(), 1u);
  EXPECT_EQ(flooder.pauses[0], std::chrono::milliseconds(100));

  Read(sea, "1002\rsea\rstill here\r\x1B");
  EXPECT_EQ(sea.sent.back(), LineOf("sea", "still here"));
  sea.sent.pop_back();

  // The pause is over: the handler runs again without bytes.
  for (int pass = 0; pass < 100 && sea.sent.size() < expected.size(); ++pass) {
    now += flooder.pauses.back();
    Read(flooder, "");
  }
  EXPECT_EQ(sea.sent, expected);
  EXPECT_TRUE(notices.error_boxes.empty());
  EXPECT_FALSE(flooder.Closed());
  // An empty read with nothing held asks for no pause.
  const std::size_t pauses = flooder.pauses.size();
  now += std::chrono::seconds(10);
  Read(flooder, "");
  EXPECT_EQ(flooder.pauses.size(), pauses);
}

TEST_F(ChatServerTest, FloodBoundOffLetsEverythingThrough) {
  ServerLimits limits;
  limits.flood_limit = 0;
  server.SetLimits(limits);
  FakeConnection& sky = Accept("192.168.0.5");
  Login(sky, "sky");
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += kSkySaysHi;
  Read(sky, flood);
  EXPECT_EQ(sky.sent.size(), 1001u);
  EXPECT_TRUE(sky.pauses.empty());
}

// "1002\r<name>\r<text>\r" and its ESC: `bytes` in all, what it costs the
// bounds in bytes.
std::string SayOfSize(std::string_view name, std::size_t bytes, char fill = 'a') {
  std::string say = "1002\r" + std::string(name) + "\r";
  say.append(bytes - say.size() - 2, fill).append("\r\x1B");
  return say;
}

// Bounds in bytes alone, of `per_connection` and `per_address` bytes a
// second (0: off), with a burst of one second of them.
ServerLimits BytesBounds(std::size_t per_connection, std::size_t per_address) {
  ServerLimits limits;
  limits.flood_limit = 0;
  limits.flood_burst_seconds = 1;
  limits.flood_bytes = per_connection;
  limits.flood_bytes_per_address = per_address;
  return limits;
}

// The bound in bytes holds long lines that the bound in messages lets
// through. A line longer than the whole burst still goes once the bucket is
// full, and the connection then waits for what it owed.
TEST_F(ChatServerTest, TheBoundInBytesHoldsLongLines) {
  server.SetLimits(BytesBounds(1000, 0));
  FakeConnection& sky = Accept("192.168.0.5");
  FakeConnection& sea = Accept("192.168.0.7");
  Login(sky, "sky");  // 10 bytes of sky's 1000
  Login(sea, "sea");
  ClearSent({&sky, &sea});

  const std::string line = SayOfSize("sky", 250);
  Read(sky, line + line + line + line);
  EXPECT_EQ(sea.sent.size(), 3u);
  ASSERT_EQ(sky.pauses.size(), 1u);
  EXPECT_EQ(sky.pauses[0], std::chrono::milliseconds(10));
  now += sky.pauses.back();
  Read(sky, "");
  EXPECT_EQ(sea.sent.size(), 4u);

  const std::string longer = SayOfSize("sky", 3000, 'b');
  Read(sky, longer + std::string(kSkySaysHi));
  EXPECT_EQ(sea.sent.size(), 4u);
  EXPECT_EQ(sky.pauses.back(), std::chrono::seconds(1));  // until the bucket is full
  now += sky.pauses.back();
  Read(sky, "");
  ASSERT_EQ(sea.sent.size(), 5u);
  EXPECT_EQ(sea.sent.back(), LineOf("sky", std::string(2989, 'b')));
  // 2000 bytes owed, and 13 for the next line.
  EXPECT_EQ(sky.pauses.back(), std::chrono::milliseconds(2013));
  now += sky.pauses.back();
  Read(sky, "");
  EXPECT_EQ(sea.sent.back(), kSkyHiLine);
}

// The connections of one address share a bound in bytes: what one has sent,
// the others cannot. Another address is not held, nor is the host's own
// connection, and connecting anew does not renew the allowance.
TEST_F(ChatServerTest, TheConnectionsOfOneAddressShareTheirBytes) {
  server.SetLimits(BytesBounds(0, 1000));
  FakeConnection& sky = Accept("192.168.0.5");
  FakeConnection& sun = Accept("192.168.0.5");
  FakeConnection& sea = Accept("192.168.0.7");
  FakeConnection& host = Accept("192.168.0.5");
  host.host = true;
  for (auto [connection, name] : {std::pair{&sky, "sky"}, {&sun, "sun"}, {&sea, "sea"}}) {
    Login(*connection, name);
  }
  Login(host, "host");
  now += std::chrono::seconds(10);  // every share full again
  ClearSent({&sky, &sun, &sea, &host});

  const auto lines = [](std::string_view name, int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += SayOfSize(name, 250);
    return bytes;
  };
  Read(sky, lines("sky", 2));
  Read(sun, lines("sun", 3));
  Read(sea, lines("sea", 4));
  Read(host, lines("host", 4));
  EXPECT_EQ(sea.sent.size(), 2u + 2 + 4 + 4);
  EXPECT_TRUE(sky.pauses.empty());
  EXPECT_EQ(sun.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250)});
  EXPECT_TRUE(sea.pauses.empty());
  EXPECT_TRUE(host.pauses.empty());

  // Gone and back at once: the address's allowance is still spent.
  server.ServerSocket1ClientDisconnect(sky);
  server.ServerSocket1ClientDisconnect(sun);
  FakeConnection& again = Accept("192.168.0.5");
  Login(again, "sky");
  EXPECT_EQ(Names(), (StringList{"", "", "sea", "host"}));
  ASSERT_EQ(again.pauses.size(), 1u);
  EXPECT_EQ(again.pauses[0], std::chrono::milliseconds(10));
  now += again.pauses[0];
  Read(again, "");
  EXPECT_EQ(Names(), (StringList{"", "", "sea", "host", "sky"}));
}

// Shares of addresses that have gone are dropped once full again, in sweeps
// as departures pile up; the share of an address still connected, and that
// of one gone that still owes, stay whole through them.
TEST_F(ChatServerTest, SweepsOfGoneAddressesDropOnlyTheSharesFullAgain) {
  server.SetLimits(BytesBounds(0, 1000));
  FakeConnection& sky = Accept("192.168.0.5");
  Login(sky, "sky");
  Read(sky, SayOfSize("sky", 900));  // 90 of 1000 left
  FakeConnection& dusk = Accept("192.168.0.6");
  Read(dusk, SayOfSize("dusk", 2000));  // goes, full, and owes 1000
  server.ServerSocket1ClientDisconnect(dusk);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 200; ++i) {
      FakeConnection& visitor = Accept("10.0." + std::to_string(round) + "." + std::to_string(i));
      Login(visitor, "v");  // 8 bytes: full again 8 ms later
      server.ServerSocket1ClientDisconnect(visitor);
    }
    now += std::chrono::milliseconds(10);
  }
  ASSERT_TRUE(sky.pauses.empty());
  Read(sky, SayOfSize("sky", 250));  // 120 left after 30 ms
  ASSERT_EQ(sky.pauses.size(), 1u);
  EXPECT_EQ(sky.pauses[0], std::chrono::milliseconds(130));
  // Back after the sweeps, dusk's address still owes 970: its login of 11
  // bytes waits.
  FakeConnection& back = Accept("192.168.0.6");
  Login(back, "dusk");
  ASSERT_EQ(back.pauses.size(), 1u);
  EXPECT_EQ(back.pauses[0], std::chrono::milliseconds(981));
}

// A leave in the same read as the leaver's own lines: the relays it was owed
// are handed to the socket (FlushNow) before its release.
TEST_F(ChatServerTest, LeaveFlushesWhatTheLeaverWasOwedBeforeTheRelease) {
  FakeConnection& sky = Member("sky", "192.168.0.5");
  FakeConnection& sea = Member("sea", "192.168.0.7");
  ClearAllSent();
  Read(sky, std::string(kSkySaysHi) + std::string(kSkySaysHi) + std::string(kLeave));
  EXPECT_EQ(sky.sent, (Sent{kSkyHiLine, kSkyHiLine}));
  const std::string s = std::to_string(sky.Id()), e = std::to_string(sea.Id());
  EXPECT_EQ(port.log, (std::vector<std::string>{"send " + s, "send " + e, "send " + s, "send " + e,
                                                "flush " + s, "release " + s, "send " + e}));
}

// Ending the room tells each member of ours, at once and before the close,
// and nobody else: a legacy member and the host's own connection get nothing.
TEST_F(ChatServerTest, ClosingTheRoomTellsOnlyThoseThatSaidHello) {
  FakeConnection& legacy = Member("old", "192.168.0.5");
  FakeConnection& ours = Accept("192.168.0.7");
  Read(ours, HelloMessage({}) + LoginMessage("new"));
  FakeConnection& host = Accept("127.0.0.1");
  host.host = true;
  Read(host, HelloMessage({}) + LoginMessage("host"));
  server.SendPendingList();
  ClearAllSent();
  server.CloseRoom();
  EXPECT_EQ(legacy.sent, Sent{});
  EXPECT_EQ(host.sent, Sent{});
  EXPECT_EQ(ours.sent, Sent{"6106\r\x1b"});
  const std::string o = std::to_string(ours.Id());
  EXPECT_EQ(port.log, (std::vector<std::string>{"send " + o, "flush " + o}));
  EXPECT_FALSE(legacy.Closed() || ours.Closed());  // the socket layer closes them after
}

// An address that is gone by the login means the connection closed under the
// read: nothing is recorded and nothing is shown; its close event follows.
TEST_F(ChatServerTest, LoginWithoutAnAddressIsQuiet) {
  FakeConnection& gone = Accept("");
  FakeConnection& sea = Accept("192.168.0.7");
  Login(gone, "sky");
  EXPECT_TRUE(server.Members().ClientTable().empty());
  EXPECT_TRUE(notices.error_boxes.empty());
  EXPECT_TRUE(notices.message_boxes.empty());
  EXPECT_TRUE(sea.sent.empty());
  EXPECT_TRUE(events.lines.empty());
  server.ServerSocket1ClientDisconnect(gone);
  EXPECT_TRUE(gone.Released());
}

// A broadcast builds the list once and every connection shares it; a relay
// too. A failure in the walk builds it once more, not once per connection.
TEST_F(ChatServerTest, BroadcastAndRelayShareOneCopy) {
  std::vector<FakeConnection*> all;
  for (int i = 0; i < 6; ++i) {
    all.push_back(&Accept("192.168.0." + std::to_string(i + 1)));
    Login(*all.back(), "m" + std::to_string(i));
  }
  ClearSent(all);
  for (FakeConnection* c : all) c->shared.clear();

  server.BoardCast();
  Read(*all[0], "1002\rm0\rhi\r\x1B");
  for (FakeConnection* c : all) {
    ASSERT_EQ(c->shared.size(), 2u);
    EXPECT_EQ(c->shared[0], all[0]->shared[0]);
    EXPECT_EQ(c->shared[1], all[0]->shared[1]);
  }

  for (FakeConnection* c : all) c->shared.clear();
  all[1]->fail_after_sends = 0;
  server.BoardCast();
  std::set<const std::string*> lists;
  for (FakeConnection* c : all)
    for (const SharedBytes& list : c->shared) lists.insert(list.get());
  EXPECT_EQ(lists.size(), 2u);
  EXPECT_EQ(all[5]->sent.back(), all[0]->sent.back());
}

// With a post for the lists, the logins of one pass cost one list, sent when
// the posted call comes; a relay or a departure sends a pending list first,
// so that everybody gets the same messages in the same order, less the lists
// that a later one replaces.
TEST_F(ChatServerTest, ListsOfAPassAreGathered) {
  int posts = 0;
  server.SetListPost([&posts] { ++posts; });
  FakeConnection& sky = Accept("192.168.0.5");
  FakeConnection& sea = Accept("192.168.0.7");
  FakeConnection& lurker = Accept();
  Login(sky, "sky");
  Login(sea, "sea");
  EXPECT_EQ(posts, 1);
  EXPECT_TRUE(lurker.sent.empty());
  server.SendPendingList();
  const Bytes both = ListOf({{"sky", "192.168.0.5"}, {"sea", "192.168.0.7"}});
  for (FakeConnection* c : {&sky, &sea, &lurker}) EXPECT_EQ(c->sent, Sent{both});
  server.SendPendingList();
  EXPECT_EQ(lurker.sent.size(), 1u);

  ClearSent({&sky, &sea, &lurker});
  FakeConnection& moon = Accept("192.168.0.8");
  Read(moon,
       "1001\rmoon\r\x1B"
       "1002\rmoon\rhi\r\x1B"
       "1003\r\x1B");
  const Bytes with_moon =
      ListOf({{"sky", "192.168.0.5"}, {"sea", "192.168.0.7"}, {"moon", "192.168.0.8"}});
  EXPECT_EQ(moon.sent, (Sent{with_moon, LineOf("moon", "hi")}));
  EXPECT_EQ(lurker.sent, (Sent{with_moon, LineOf("moon", "hi")}));
  EXPECT_EQ(posts, 3);
  server.SendPendingList();
  EXPECT_EQ(lurker.sent.back(), both);
  EXPECT_EQ(port.late_uses, 0);
}

// The observer hears of every login and of every departure of a member, with
// its reason; connections that never logged in go unheard.
struct DepartureCase {
  const char* name;
  std::function<void(World&, FakeConnection&)> depart;
  std::string reason;
};

void PrintTo(const DepartureCase& c, std::ostream* out) { *out << c.name; }

class EventsTest : public ::testing::TestWithParam<DepartureCase> {};

TEST_P(EventsTest, JoinedAndDepartedWithTheReason) {
  World w;
  FakeConnection& lurker = w.Accept();
  FakeConnection& sky = w.Accept("192.168.0.5");
  w.Read(lurker, "1002\rx\ry\r\x1B");
  w.Login(sky, "sky");
  w.Login(sky, "sky2");
  GetParam().depart(w, sky);
  const std::string h = std::to_string(sky.Id());
  EXPECT_EQ(w.events.lines,
            (std::vector<std::string>{"joined " + h + " sky 192.168.0.5",
                                      "joined " + h + " sky2 192.168.0.5",
                                      "departed " + h + " sky2 " + GetParam().reason}));
  w.server.ServerSocket1ClientDisconnect(lurker);
  EXPECT_EQ(w.events.lines.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, EventsTest,
    ::testing::Values(
        DepartureCase{"leave", [](World& w, FakeConnection& c) { w.Read(c, kLeave); }, "leave"},
        DepartureCase{
            "closed",
            [](World& w, FakeConnection& c) { w.server.ServerSocket1ClientDisconnect(c); },
            "closed"},
        DepartureCase{"reset",
                      [](World& w, FakeConnection& c) {
                        w.port.RaiseError(c, TErrorEvent::eeDisconnect, 104, FailureCause::kReset);
                      },
                      "reset"},
        DepartureCase{"slow_consumer",
                      [](World& w, FakeConnection& c) {
                        w.port.RaiseError(c, TErrorEvent::eeSend, 105, FailureCause::kSlowConsumer);
                      },
                      "slow consumer"},
        DepartureCase{"timeout",
                      [](World& w, FakeConnection& c) {
                        w.port.RaiseError(c, TErrorEvent::eeReceive, 110, FailureCause::kTimeout);
                      },
                      "timeout"},
        DepartureCase{
            "other_error",
            [](World& w, FakeConnection& c) { w.port.RaiseError(c, TErrorEvent::eeReceive, 5); },
            "error"}),
    [](const auto& info) { return std::string(info.param.name); });

// Private messages: a room of our clients that take them, an older client of
// ours, a legacy peer, one that said hello without logging in, and one gone.
struct PrivateRoom : World {
  PrivateRoom() {
    server.SetHistory(&history, HistoryOptions{});
    sea = &Said("sea", "192.168.0.7", kPrivateVersion);
    sun = &Said("sun", "192.168.0.8", kMemberChangesVersion);
    old = &Member("old", "192.168.0.10");
    lurker = &Accept("192.168.0.11");
    Read(*lurker, HelloMessage({"", std::nullopt, kPrivateVersion}));
    gone = &Said("gone", "192.168.0.12", kPrivateVersion);
    Read(*gone, kLeave);
  }
  // A connection that said hello of `version` and logged in as `nickname`.
  FakeConnection& Said(std::string_view nickname, std::string address, std::uint64_t version,
                       bool host = false) {
    FakeConnection& connection = Accept(std::move(address));
    connection.host = host;
    Read(connection, HelloMessage({"", std::nullopt, version}) + LoginMessage(nickname));
    return connection;
  }
  std::vector<FakeConnection*> Everyone() { return {sea, sun, old, lurker}; }

  MemoryHistory history{100};
  FakeConnection* sea = nullptr;
  FakeConnection* sun = nullptr;
  FakeConnection* old = nullptr;
  FakeConnection* lurker = nullptr;
  FakeConnection* gone = nullptr;
};

struct PrivateCase {
  const char* name;
  bool host;                        // the sender is the host's own connection
  std::vector<std::string> logins;  // the sender's, after its hello (version 3)
  std::string target;               // "sea", "sun", "old", "lurker", "gone", "self", or an id
  std::string text;
  std::string tail;  // bytes after the text's field, before the ESC
  // What the sender is told; nullopt: nothing at all happens.
  std::optional<PrivateOutcome> outcome;
  std::string from;  // the name the recipient is shown, when delivered
};

void PrintTo(const PrivateCase& c, std::ostream* out) { *out << c.name; }

class PrivateMessageTest : public ::testing::TestWithParam<PrivateCase> {};

// The message goes to the one connection named, under the name the server
// holds for the sender; the sender is told what became of it; nobody else
// gets a byte, and the room's history holds nothing of it.
TEST_P(PrivateMessageTest, ReachesTheNamedMemberAloneUnderTheSendersLogin) {
  const PrivateCase& c = GetParam();
  PrivateRoom w;
  FakeConnection& sender = w.Accept("192.168.0.5");
  sender.host = c.host;
  w.Read(sender, HelloMessage({"", std::nullopt, kPrivateVersion}));
  for (const std::string& nickname : c.logins) w.Login(sender, nickname);
  const std::map<std::string, FakeConnection*> named{{"sea", w.sea},   {"sun", w.sun},
                                                     {"old", w.old},   {"lurker", w.lurker},
                                                     {"gone", w.gone}, {"self", &sender}};
  const auto it = named.find(c.target);
  FakeConnection* const recipient = it != named.end() ? it->second : nullptr;
  const std::string id = recipient ? std::to_string(recipient->Id()) : c.target;
  std::vector<FakeConnection*> all = w.Everyone();
  all.push_back(&sender);
  w.ClearSent(all);

  w.Read(sender, "1104\r" + id + "\r" + c.text + "\r" + c.tail + "\x1B");
  Sent to_sender;
  if (c.outcome == PrivateOutcome::kDelivered) {
    const Bytes delivered(PrivateDeliveredMessage({c.from, sender.Id(), c.text}));
    EXPECT_EQ(recipient->sent.empty() ? Bytes() : recipient->sent.front(), delivered);
    if (recipient == &sender) to_sender.push_back(delivered);
  }
  if (c.outcome) to_sender.push_back(Bytes(PrivateAnswerMessage({*ParseCount(id), *c.outcome})));
  EXPECT_EQ(sender.sent, to_sender);
  for (FakeConnection* other : w.Everyone()) {
    if (other == recipient && c.outcome == PrivateOutcome::kDelivered) {
      EXPECT_EQ(other->sent.size(), 1u);
    } else {
      EXPECT_EQ(other->sent, Sent{}) << "a byte reached " << other->Id();
    }
  }
  EXPECT_EQ(w.history.LastId(), 0u);
  EXPECT_TRUE(w.notices.error_boxes.empty());
}

const std::string kLongest(kPrivateMessageBound - std::string_view("6108\rsky\r7\r\r").size(), 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateMessageTest,
    ::testing::Values(
        PrivateCase{
            "delivered", false, {"sky"}, "sea", "coming?", "", PrivateOutcome::kDelivered, "sky"},
        PrivateCase{"big5_text",
                    false,
                    {"sky"},
                    "sea",
                    "\xA7\x41\xA6\x6E",
                    "",
                    PrivateOutcome::kDelivered,
                    "sky"},
        PrivateCase{
            "to_itself", false, {"sky"}, "self", "note", "", PrivateOutcome::kDelivered, "sky"},
        PrivateCase{"a_name_in_the_text_or_after_it",
                    false,
                    {"sky"},
                    "sea",
                    "[" + kHost.substr(1, kHost.size() - 2) + "]",
                    "sea\r" + kHost + "\r",
                    PrivateOutcome::kDelivered,
                    "sky"},
        PrivateCase{"latest_login_counts",
                    false,
                    {"sky", "moon"},
                    "sea",
                    "hi",
                    "",
                    PrivateOutcome::kDelivered,
                    "moon"},
        PrivateCase{"host", true, {"boss"}, "sea", "hi", "", PrivateOutcome::kDelivered, kHost},
        PrivateCase{"member_left", false, {"sky"}, "gone", "hi", "", PrivateOutcome::kGone, ""},
        PrivateCase{"never_was", false, {"sky"}, "999", "hi", "", PrivateOutcome::kGone, ""},
        PrivateCase{"past_every_handle",
                    false,
                    {"sky"},
                    "99999999999",
                    "hi",
                    "",
                    PrivateOutcome::kGone,
                    ""},
        PrivateCase{
            "said_hello_but_not_in", false, {"sky"}, "lurker", "hi", "", PrivateOutcome::kGone, ""},
        PrivateCase{"older_client_of_ours",
                    false,
                    {"sky"},
                    "sun",
                    "hi",
                    "",
                    PrivateOutcome::kCannotReceive,
                    ""},
        PrivateCase{
            "legacy_peer", false, {"sky"}, "old", "hi", "", PrivateOutcome::kCannotReceive, ""},
        PrivateCase{
            "longest", false, {"sky"}, "sea", kLongest, "", PrivateOutcome::kDelivered, "sky"},
        PrivateCase{
            "too_long", false, {"sky"}, "sea", kLongest + "a", "", PrivateOutcome::kTooLong, ""},
        PrivateCase{"sender_not_logged_in", false, {}, "sea", "hi", "", std::nullopt, ""},
        PrivateCase{"host_not_in_the_list", true, {}, "sea", "hi", "", std::nullopt, ""},
        PrivateCase{"id_not_a_number", false, {"sky"}, "sea!", "hi", "", std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A recipient whose queue overflows with the message is ended by it: the
// sender is told it is gone, not that it was delivered.
TEST_F(ChatServerTest, ARecipientEndedByTheDeliveryIsGone) {
  PrivateRoom w;
  FakeConnection& sky = w.Said("sky", "192.168.0.5", kPrivateVersion);
  w.ClearSent({w.sea, &sky});
  w.sea->fail_after_sends = 0;

  w.Read(sky, PrivateSendMessage({w.sea->Id(), "hi"}));
  EXPECT_TRUE(w.sea->Failed());
  EXPECT_EQ(sky.sent.back(), Bytes(PrivateAnswerMessage({w.sea->Id(), PrivateOutcome::kGone})));
  EXPECT_EQ(w.port.late_uses, 0);
}

// The codes of `sent`, in order.
std::vector<std::string> CodesOf(const Sent& sent) {
  std::vector<std::string> codes;
  for (const Bytes& message : sent) codes.push_back(message.data.substr(0, 4));
  return codes;
}

// Our clients of version 3 learn who can receive: everyone that can at their
// login, and each one that logs in later. Older clients and legacy peers
// never see a byte of it.
TEST_F(ChatServerTest, ThoseThatCanReceiveAreToldWhoElseCan) {
  PrivateRoom w;
  Sent told;
  for (const Bytes& message : w.sea->sent) {
    if (message.data.starts_with("6107")) told.push_back(message);
  }
  EXPECT_EQ(told, (Sent{Bytes(PrivateReceiversMessage({w.sea->Id()})),
                        Bytes(PrivateReceiversMessage({w.gone->Id()}))}));
  w.ClearSent(w.Everyone());

  FakeConnection& sky = w.Said("sky", "192.168.0.5", kPrivateVersion);
  const std::vector<std::uint64_t> both{w.sea->Id(), sky.Id()};
  EXPECT_EQ(sky.sent.back(), Bytes(PrivateReceiversMessage(both)));
  EXPECT_EQ(w.sea->sent.back(), Bytes(PrivateReceiversMessage({sky.Id()})));
  for (FakeConnection* c : {w.sun, w.old, w.lurker}) {
    for (const std::string& code : CodesOf(c->sent)) EXPECT_NE(code, "6107");
  }
  // The legacy peer got the lists it always got, nothing else.
  EXPECT_EQ(CodesOf(w.old->sent), std::vector<std::string>{"6001"});
}

// A hello that comes after the login counts from then on: the member is
// told who can receive, and the others of it.
TEST_F(ChatServerTest, AHelloAfterTheLoginMakesAReceiver) {
  PrivateRoom w;
  FakeConnection& sky = w.Member("sky", "192.168.0.5");
  w.ClearSent({w.sea, &sky});
  w.Read(sky, HelloMessage({"", std::nullopt, kPrivateVersion}));
  EXPECT_EQ(sky.sent.back(), Bytes(PrivateReceiversMessage({w.sea->Id(), sky.Id()})));
  EXPECT_EQ(w.sea->sent, Sent{Bytes(PrivateReceiversMessage({sky.Id()}))});
  w.Read(*w.sea, PrivateSendMessage({sky.Id(), "hi"}));
  EXPECT_EQ(w.sea->sent.back(),
            Bytes(PrivateAnswerMessage({sky.Id(), PrivateOutcome::kDelivered})));
}

// A private message costs the sender's flood bound like a chat line: a burst
// of them to one member is read at the bound's pace.
TEST_F(ChatServerTest, PrivateMessagesSpendTheFloodBound) {
  PrivateRoom w;
  ServerLimits limits;
  limits.flood_limit = 10;
  limits.flood_burst_seconds = 1;
  w.server.SetLimits(limits);
  FakeConnection& sky = w.Said("sky", "192.168.0.5", kPrivateVersion);
  w.ClearSent({w.sea, &sky});

  std::string flood;
  for (int i = 0; i < 40; ++i) flood += PrivateSendMessage({w.sea->Id(), std::to_string(i)});
  w.Read(sky, flood);
  // The hello and the login took two tokens of ten.
  EXPECT_EQ(w.sea->sent.size(), 8u);
  ASSERT_EQ(sky.pauses.size(), 1u);
  EXPECT_EQ(sky.pauses[0], std::chrono::milliseconds(100));
}

// The same traffic cut into two reads at every position gives what one read
// gives.
TEST(ReassemblyTest, MessageCutAtEveryPositionArrivesWhole) {
  const std::string stream =
      std::string(kSkyLogin) + std::string(kSkySaysHi) + "1002\rsky\r\r\x1B" + std::string(kLeave);
  const Sent expected{ListOf({{"sky", "192.168.0.5"}}), kSkyHiLine,
                      FromHex("36 30 30 32 0D 73 6B 79 BB A1 3A 20 0D 1B"), kEmptyList};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    World w;
    FakeConnection& sky = w.Accept("192.168.0.5");
    FakeConnection& observer = w.Accept();
    w.Read(sky, stream.substr(0, cut));
    if (!sky.Released()) w.Read(sky, stream.substr(cut));
    EXPECT_EQ(observer.sent, expected);
    EXPECT_TRUE(w.notices.error_boxes.empty());
    EXPECT_EQ(w.port.late_uses, 0);
  }
}

}  // namespace
}  // namespace chat::test
