#include "server/chat_server.h"

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "protocol/online_list.h"
#include "server/tests/fake_port.h"

namespace chat::test {
namespace {

constexpr std::string_view kSkyLogin = "1001\rsky\r\x1B";
constexpr std::string_view kSkySaysHi = "1002\rsky\rhi\r\x1B";
constexpr std::string_view kLeave = "1003\r\x1B";

// 6002 "sky說: hi"
const Bytes kSkyHiLine = Hex("36 30 30 32 0D 73 6B 79 BB A1 3A 20 68 69 0D 1B");
// 6001 with the empty list
const Bytes kEmptyList = Hex("36 30 30 31 0D 0D 1B");

Bytes ListOf(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  StringList lines;
  for (const auto& [name, ip] : members)
    lines.push_back(std::string(name).append(kFrom).append(ip));
  return B(OnlineListMessage(EncodeOnlineList(lines)));
}

Bytes LineOf(std::string_view name, std::string_view text) {
  return B(ChatLineMessage(std::string(name).append(kSays).append(text)));
}

// A server on an in-memory port, with its error events wired like the program.
struct World {
  World() {
    port.on_error = [this](Handle handle, TErrorEvent kind, int& code) {
      server.ServerSocket1ClientError(handle, kind, code);
    };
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
  // Forgets what was sent so far.
  void ClearSent(std::initializer_list<FakeConnection*> connections) {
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
  ChatServer server{port, notices};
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
  const Bytes list = Hex(
      "36 30 30 31 0D 22 73 6B 79 20 20 A8 D3 A6 DB 3A 31 39 32 2E 31 36 38 2E 30 2E 35 22 0D 1B");
  EXPECT_EQ(sky.sent, Sent{list});
  EXPECT_EQ(other.sent, Sent{list});
  EXPECT_TRUE(notices.error_boxes.empty());
}

TEST_F(ChatServerTest, RelayGoesToEveryConnectionTheSendersIncluded) {
  FakeConnection& sky = Accept("192.168.0.5");
  FakeConnection& lurker = Accept();
  FakeConnection& sea = Accept("192.168.0.7");
  Login(sky, "sky");
  Login(sea, "sea");
  ClearSent({&sky, &lurker, &sea});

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
                   Hex("36 30 30 32 0D 73 6B 79 BB A1 3A 20 68 69 0D 1B")},
        SenderCase{"empty_text",
                   false,
                   {"sky"},
                   "1002\rsky\r\r\x1B",
                   Hex("36 30 30 32 0D 73 6B 79 BB A1 3A 20 0D 1B")},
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
                   Hex("36 30 30 32 0D 5B AF B8 AA F8 5D 3A BB A1 3A 20 68 69 0D 1B")},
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
  FakeConnection& sky = Accept("192.168.0.5");
  FakeConnection& sea = Accept("192.168.0.7");
  FakeConnection& lurker = Accept();
  Login(sky, "sky");
  Login(sea, "sea");
  ClearSent({&sky, &sea, &lurker});
  const Handle sky_handle = sky.Id();

  Read(sky, kLeave);
  EXPECT_TRUE(sky.Released());
  EXPECT_TRUE(sky.sent.empty());
  EXPECT_EQ(port.ConnectionCount(), 2u);
  const Bytes without_sky = ListOf({{"sea", "192.168.0.7"}});
  EXPECT_EQ(sea.sent, Sent{without_sky});
  EXPECT_EQ(lurker.sent, Sent{without_sky});
  EXPECT_EQ(port.log, (std::vector<std::string>{"release " + std::to_string(sky_handle),
                                                "send " + std::to_string(sea.Id()),
                                                "send " + std::to_string(lurker.Id())}));
  EXPECT_EQ(server.Members().ClientTable()[0].SocketHandle, 0u);

  Read(sea, kLeave);
  EXPECT_EQ(lurker.sent, (Sent{without_sky, kEmptyList}));
  EXPECT_EQ(server.Members().ClientCount(), 2u);
}

// After a leave, the rest of the same read: a chat line still goes out under
// the name recorded before; a login and a second leave are dropped.
TEST_F(ChatServerTest, MessagesAfterALeaveInTheSameRead) {
  FakeConnection& sky = Accept("192.168.0.5");
  FakeConnection& sea = Accept("192.168.0.7");
  Login(sky, "sky");
  Login(sea, "sea");
  ClearSent({&sky, &sea});

  Read(sky,
       std::string(kLeave) + std::string(kSkySaysHi) + "1001\rsky\r\x1B" + std::string(kLeave));
  EXPECT_EQ(sea.sent, (Sent{ListOf({{"sea", "192.168.0.7"}}), kSkyHiLine}));
  EXPECT_EQ(Names(), (StringList{"sky", "sea"}));
  EXPECT_EQ(port.log.front(), "release " + std::to_string(sky.Id()));
  EXPECT_EQ(std::count(port.log.begin(), port.log.end(), port.log.front()), 1);
}

TEST_F(ChatServerTest, TwoLoginsOnOneConnectionAreBothListedAndBothEndedByItsLeave) {
  FakeConnection& sky = Accept("192.168.0.5");
  FakeConnection& lurker = Accept();
  Read(sky, std::string(kSkyLogin) + "1001\rsky2\r\x1B");
  EXPECT_EQ(Names(), (StringList{"sky", "sky2"}));
  EXPECT_EQ(lurker.sent, (Sent{ListOf({{"sky", "192.168.0.5"}}),
                               ListOf({{"sky", "192.168.0.5"}, {"sky2", "192.168.0.5"}})}));
  Read(sky, kLeave);
  EXPECT_EQ(lurker.sent.back(), kEmptyList);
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
  FakeConnection& sky = w.Accept("192.168.0.5");
  FakeConnection& sea = w.Accept("192.168.0.7");
  w.Login(sky, "sky");
  w.Login(sea, "sea");
  w.ClearSent({&sky, &sea});

  w.port.RaiseError(sky, c.kind, c.code);
  EXPECT_EQ(w.port.codes_left, std::vector<int>{0});
  EXPECT_TRUE(sky.sent.empty());
  EXPECT_EQ(sea.sent, Sent{ListOf({{"sea", "192.168.0.7"}})});
  EXPECT_EQ(w.server.Members().ClientTable()[0].SocketHandle, 0u);
  EXPECT_EQ(w.notices.boxes, c.box ? Sent{B(kCannotConnect)} : Sent{});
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

TEST_F(ChatServerTest, ErrorOfTheHostsClientConnectionBroadcastsToEveryConnection) {
  FakeConnection& sky = Accept("192.168.0.5");
  Login(sky, "sky");
  ClearSent({&sky});
  int code = kEmptyAddressError;
  server.ServerSocket1ClientError(999, TErrorEvent::eeLookup, code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(notices.boxes, Sent{B(kCannotConnect)});
  EXPECT_EQ(sky.sent, Sent{ListOf({{"sky", "192.168.0.5"}})});
  EXPECT_EQ(port.log,
            (std::vector<std::string>{"message box", "send " + std::to_string(sky.Id())}));
}

// A send that fails inside a broadcast: its error is handled at once; the
// nested broadcast reaches everybody else; the rest of the outer broadcast
// gets the list without the failed member as well.
TEST_F(ChatServerTest, ErrorNestedInABroadcast) {
  FakeConnection& sky = Accept("192.168.0.5");
  FakeConnection& sea = Accept("192.168.0.7");
  FakeConnection& lurker = Accept();
  FakeConnection& moon = Accept("192.168.0.8");
  Login(sky, "sky");
  Login(sea, "sea");
  ClearSent({&sky, &sea, &lurker, &moon});

  sea.fail_after_sends = 0;
  Login(moon, "moon");
  const Bytes all =
      ListOf({{"sky", "192.168.0.5"}, {"sea", "192.168.0.7"}, {"moon", "192.168.0.8"}});
  const Bytes without_sea = ListOf({{"sky", "192.168.0.5"}, {"moon", "192.168.0.8"}});
  EXPECT_EQ(sky.sent, (Sent{all, without_sea}));
  EXPECT_TRUE(sea.sent.empty());
  EXPECT_EQ(lurker.sent, (Sent{without_sea, without_sea}));
  EXPECT_EQ(moon.sent, (Sent{without_sea, without_sea}));
  EXPECT_EQ(port.codes_left, std::vector<int>{0});
  EXPECT_TRUE(sea.Closed());
}

// Two slow consumers fail in the same broadcast; each error is handled once.
TEST_F(ChatServerTest, ErrorsNestedInsideANestedBroadcast) {
  FakeConnection& sky = Accept("192.168.0.5");
  FakeConnection& sea = Accept("192.168.0.7");
  FakeConnection& moon = Accept("192.168.0.8");
  Login(sky, "sky");
  Login(sea, "sea");
  Login(moon, "moon");
  ClearSent({&sky, &sea, &moon});

  sea.fail_after_sends = 0;
  moon.fail_after_sends = 0;
  server.BoardCast();
  EXPECT_EQ(port.codes_left, (std::vector<int>{0, 0}));
  EXPECT_EQ(sky.sent.back(), ListOf({{"sky", "192.168.0.5"}}));
  EXPECT_TRUE(sea.sent.empty());
  EXPECT_TRUE(moon.sent.empty());
  EXPECT_EQ(Names(), (StringList{"sky", "sea", "moon"}));
}

// A slow consumer met by a relay: the relay goes on with the next
// connection, which has meanwhile had the new list.
TEST_F(ChatServerTest, SlowConsumerDuringARelay) {
  FakeConnection& sky = Accept("192.168.0.5");
  FakeConnection& sea = Accept("192.168.0.7");
  FakeConnection& moon = Accept("192.168.0.8");
  Login(sky, "sky");
  Login(sea, "sea");
  Login(moon, "moon");
  ClearSent({&sky, &sea, &moon});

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
  FakeConnection& sky = Accept("192.168.0.5");
  FakeConnection& sea = Accept("192.168.0.7");
  Login(sky, "sky");
  Login(sea, "sea");
  ClearSent({&sky, &sea});

  sky.fail_after_sends = 0;
  Read(sky,
       std::string(kSkySaysHi) + "1002\rsky\rho\r\x1B" + "1001\rsky\r\x1B" + std::string(kLeave));
  EXPECT_EQ(sea.sent, (Sent{ListOf({{"sea", "192.168.0.7"}}), kSkyHiLine, LineOf("sky", "ho")}));
  EXPECT_EQ(Names(), (StringList{"sky", "sea"}));
  EXPECT_FALSE(sky.Released());
}

// The peer's orderly close is handled like a leave, whether the connection
// still tells its handle by then or not.
class OrderlyCloseTest : public ::testing::TestWithParam<bool> {};

TEST_P(OrderlyCloseTest, EndsTheMemberReleasesAndBroadcasts) {
  const bool closed_first = GetParam();
  World w;
  FakeConnection& sky = w.Accept("192.168.0.5");
  FakeConnection& sea = w.Accept("192.168.0.7");
  w.Login(sky, "sky");
  w.Login(sea, "sea");
  w.ClearSent({&sky, &sea});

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
  EXPECT_EQ(sky.sent, Sent{ListOf({{"sky", "192.168.0.5"}})});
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

// A failure ends the handling of its read: what came before stays done, the
// rest of that read is dropped, the partial tail is kept, and the connection
// stays open.
struct FailureCase {
  const char* name;
  std::string bad;  // the failing message, or "getpeername" for a failing address query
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
  if (c.bad == "getpeername") {
    w.Read(sky, kSkyLogin);
    sky.address_error = c.box;
  }
  const std::string bad = c.bad == "getpeername" ? std::string(kSkyLogin) : c.bad;
  w.ClearSent({&sky, &other});

  w.Read(sky, bad + "1001\rmoon\r\x1B" + "100");
  EXPECT_EQ(w.notices.error_boxes, std::vector<std::string>{c.box});
  EXPECT_TRUE(other.sent.empty());
  EXPECT_FALSE(sky.Closed());

  sky.address_error.clear();
  w.Read(sky, "1\rstar\r\x1B");
  const StringList names = w.Names();
  EXPECT_EQ(names.back(), "star");
  EXPECT_EQ(std::count(names.begin(), names.end(), "moon"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFailureTest,
    ::testing::Values(
        FailureCase{"bad_code", "abc\rx\r\x1B", "'abc' is not a valid integer value"},
        FailureCase{"big5_code", "\xA8\xD3\rx\r\x1B", "'\xA8\xD3' is not a valid integer value"},
        FailureCase{"code_with_trailing_space", "1001 \rx\r\x1B",
                    "'1001 ' is not a valid integer value"},
        FailureCase{"getpeername", "getpeername",
                    "Windows socket error: Transport endpoint is not connected (107), on API "
                    "'getpeername'"}),
    [](const auto& info) { return std::string(info.param.name); });

// A message past the reader's bound is dropped with a word, and the
// connection goes on.
TEST_F(ChatServerTest, OversizedMessageIsReportedAndTheConnectionGoesOn) {
  FakeConnection& sky = Accept("192.168.0.5");
  Read(sky, std::string(MessageReader::kDefaultLimit + 1, 'a'));
  Read(sky, "aaa\x1B");
  EXPECT_EQ(notices.error_boxes, std::vector<std::string>{"Message over 1048576 bytes dropped"});
  EXPECT_FALSE(sky.Closed());
  Read(sky, kSkyLogin);
  EXPECT_EQ(Names(), StringList{"sky"});
  EXPECT_EQ(notices.error_boxes.size(), 1u);
}

// The same traffic cut into two reads at every position gives what one read
// gives.
TEST(ReassemblyTest, MessageCutAtEveryPositionArrivesWhole) {
  const std::string stream =
      std::string(kSkyLogin) + std::string(kSkySaysHi) + "1002\rsky\r\r\x1B" + std::string(kLeave);
  const Sent expected{ListOf({{"sky", "192.168.0.5"}}), kSkyHiLine,
                      Hex("36 30 30 32 0D 73 6B 79 BB A1 3A 20 0D 1B"), kEmptyList};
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
