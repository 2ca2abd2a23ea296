// SPDX-License-Identifier: MIT
#include "platform/client_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/server_socket.h"
#include "platform/tests/server_fixture.h"
#include "protocol/errors.h"

namespace chat {
namespace {

using test::ErrorReport;
using test::RunFor;
using test::RunUntil;
using namespace std::chrono_literals;

// Builds the text expected of ESocketError. The system's words come from strerror in the same
// process, so the comparison does not depend on the wording of one platform.
std::string SystemText(int err, const char* api) {
  return "Windows socket error: " + std::string(std::strerror(err)) + " (" + std::to_string(err) +
         "), on API '" + api + "'";
}

// A port on 127.0.0.1 where nothing listens.
int UnusedPort() {
  TServerSocket probe;
  probe.SetBindAddress("127.0.0.1");
  probe.SetActive(true);
  return probe.LocalPort();
}

// A client socket and a loopback server for it, recording the client's events.
class ClientSocketTest : public ::testing::Test {
 protected:
  // The server is made active before the client is set up, because the client's port is read from
  // the listening server. Tests that need other behaviour replace a handler afterwards.
  void SetUp() override {
    test::App();
    server_.SetBindAddress("127.0.0.1");
    server_.SetActive(true);
    // Appends, since a stream may deliver one message in several pieces; tests wait for a size or
    // for the disconnect before they compare.
    server_.OnClientRead = [this](TCustomWinSocket&, std::string_view bytes) {
      server_got_ += bytes;
    };
    server_.OnClientDisconnect = [this](TCustomWinSocket& socket) {
      ++server_disconnects_;
      server_.Release(socket);
    };
    client_.SetAddress("127.0.0.1");
    client_.SetPort(server_.LocalPort());
    client_.OnConnect = [this] {
      ++connects_;
      // Sampled inside the event, so a test can tell whether the state was already set when the
      // handler ran.
      connected_in_event_ = client_.Connected();
    };
    client_.OnRead = [this](std::string_view bytes) { client_got_ += bytes; };
    client_.OnError = [this](Handle handle, TErrorEvent kind, FailureCause, int& code) {
      // The code is copied before it is cleared, and in_open_ records whether the report came
      // nested in Open() or later from the loop.
      errors_.push_back({handle, kind, code, in_open_});
      // Zero marks the error as handled. Left set, Open() throws ESocketError, as the test with
      // its own handler shows.
      code = 0;
    };
  }

  // If client_.Open() throws, in_open_ stays true, so the tests that expect an exception call
  // client_.Open() directly.
  void Open() {
    in_open_ = true;
    client_.Open();
    in_open_ = false;
  }
  bool OpenAndWait() {
    Open();
    // Both ends are awaited, because the client can be connected before the server has accepted;
    // server_.Connection(0) is usable only after that.
    return RunUntil([&] { return client_.Connected() && server_.ConnectionCount() == 1; });
  }

  TServerSocket server_;
  TClientSocket client_;
  std::string server_got_;
  std::string client_got_;
  int server_disconnects_ = 0;
  int connects_ = 0;
  bool connected_in_event_ = false;
  bool in_open_ = false;
  std::vector<ErrorReport> errors_;
};

TEST_F(ClientSocketTest, AnEmptyAddressReportsTheLookupErrorBeforeOpenReturns) {
  client_.SetAddress("");
  Open();
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].kind, TErrorEvent::eeLookup);
  EXPECT_EQ(errors_[0].code, kEmptyAddressError);
  EXPECT_TRUE(errors_[0].inside_open);
  // The failed attempt still has a handle of its own, neither zero nor the invalid one, though no
  // connection was made.
  EXPECT_NE(errors_[0].handle, 0u);
  EXPECT_NE(errors_[0].handle, kInvalidHandle);
  // Gives the loop time to bring a second, late report, which the last check rules out.
  RunFor(20ms);
  EXPECT_FALSE(client_.Connected());
  EXPECT_EQ(server_.ConnectionCount(), 0u);
  EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(ClientSocketTest, AnEmptyAddressWithTheCodeLeftSetFails) {
  client_.SetAddress("");
  // Leaves the code as it is, unlike the fixture's handler, which turns the report into an
  // exception.
  client_.OnError = [](Handle, TErrorEvent, FailureCause, int&) {};
  try {
    client_.Open();
    FAIL() << "no failure";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), SystemText(kEmptyAddressError, "connect"));
  }
}

TEST_F(ClientSocketTest, TextThatIsNotDottedIPv4IsRefusedAtOnce) {
  // Stricter than the classic inet_aton, which takes short forms such as "1.2.3" and hexadecimal
  // parts. Here four plain decimal parts are needed, with no spaces and no padded zeros.
  for (const std::string address : {"localhost", "1.2.3", "1.2.3.4.5", "256.1.1.1", " 127.0.0.1",
                                    "127.0.0.1 ", "0x7f.0.0.1", "127.000.0.1", "127..0.1"}) {
    SCOPED_TRACE(address);
    client_.SetAddress(address);
    try {
      client_.Open();
      ADD_FAILURE() << "no failure";
    } catch (const ESocketError& e) {
      EXPECT_EQ(e.Message(), "'" + address + "' is not a valid IPv4 address");
    }
  }
  RunFor(20ms);
  // A malformed address is told by the exception alone; OnError is not called for it.
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(server_.ConnectionCount(), 0u);
}

TEST_F(ClientSocketTest, ARefusedConnectIsReportedLaterNotInsideOpen) {
  client_.SetPort(UnusedPort());
  Open();
  EXPECT_TRUE(errors_.empty());
  // Taken while the attempt is pending, to show below that the later report names this same
  // attempt.
  const Handle handle = client_.SocketHandle();
  EXPECT_TRUE(RunUntil([&] { return !errors_.empty(); }));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].kind, TErrorEvent::eeConnect);
  EXPECT_EQ(errors_[0].code, ECONNREFUSED);
  EXPECT_FALSE(errors_[0].inside_open);
  EXPECT_EQ(errors_[0].handle, handle);
  EXPECT_FALSE(client_.Connected());
  EXPECT_EQ(connects_, 0);
  // A fresh attempt may follow, under a fresh handle.
  client_.SetPort(server_.LocalPort());
  ASSERT_TRUE(OpenAndWait());
  EXPECT_NE(client_.SocketHandle(), handle);
}

TEST_F(ClientSocketTest, ConnectedIsSetBeforeTheConnectEventAndBytesFlowBothWays) {
  client_.OnConnect = [this] {
    ++connects_;
    connected_in_event_ = client_.Connected();
    // Sending from inside the event must work, which holds only if the connected state is set
    // before OnConnect is called.
    client_.SendText("1001\rsky\r\x1B");
  };
  ASSERT_TRUE(OpenAndWait());
  EXPECT_EQ(connects_, 1);
  EXPECT_TRUE(connected_in_event_);
  // Ten bytes are the whole message: four digits, a return, three letters, a return and the
  // closing escape byte.
  EXPECT_TRUE(RunUntil([&] { return server_got_.size() >= 10; }));
  EXPECT_EQ(server_got_, "1001\rsky\r\x1B");
  test::Send(server_.Connection(0), "6002\r\xBB\xA1\x3A\x20hi\r\x1B");
  EXPECT_TRUE(RunUntil([&] { return client_got_.size() >= 11; }));
  EXPECT_EQ(client_got_, "6002\r\xBB\xA1\x3A\x20hi\r\x1B");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ClientSocketTest, TheLowSixteenBitsOfThePortAreUsed) {
  // With a server on port 40000 this sets 105536, whose low sixteen bits are 40000 again.
  client_.SetPort(0x10000 + server_.LocalPort());
  EXPECT_TRUE(OpenAndWait());
}

TEST_F(ClientSocketTest, ASecondOpenAbandonsTheFirst) {
  Open();
  const Handle first = client_.SocketHandle();
  Open();
  const Handle second = client_.SocketHandle();
  EXPECT_NE(first, second);
  EXPECT_TRUE(RunUntil([&] { return client_.Connected(); }));
  // The first connection reaches the server and is closed from this end.
  EXPECT_TRUE(RunUntil([&] { return server_disconnects_ == 1; }));
  RunFor(20ms);
  // Only the second attempt raises OnConnect; the abandoned one ends without a connect event or an
  // error.
  EXPECT_EQ(connects_, 1);
  EXPECT_EQ(server_.ConnectionCount(), 1u);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ClientSocketTest, SendingWhileNotConnectedDoesNothing) {
  client_.SendText("before open");
  client_.Flush();
  Open();
  client_.SendText("while connecting");
  ASSERT_TRUE(RunUntil([&] { return client_.Connected() && server_.ConnectionCount() == 1; }));
  RunFor(20ms);
  // Text sent before the connection stands is dropped, not queued: nothing of either call arrives
  // once connected.
  EXPECT_EQ(server_got_, "");
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ClientSocketTest, ThePeersOrderlyCloseEndsTheConnectionWithoutAnEvent) {
  ASSERT_TRUE(OpenAndWait());
  // Closes from the server's side in the ordinary way, in contrast to the reset in the next test.
  server_.Release(server_.Connection(0));
  EXPECT_TRUE(RunUntil([&] { return !client_.Connected(); }));
  RunFor(20ms);
  EXPECT_TRUE(errors_.empty());
  client_.SendText("after the end");  // nothing, no event
  RunFor(20ms);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ClientSocketTest, APeerResetRaisesTheDisconnectError) {
  ASSERT_TRUE(OpenAndWait());
  const Handle handle = client_.SocketHandle();
  auto& accepted = static_cast<TCustomWinSocket&>(server_.Connection(0));
  // Linger switched on with zero seconds makes the close send a reset instead of an orderly end,
  // which the client sees as ECONNRESET.
  linger option{1, 0};
  ::setsockopt(accepted.Descriptor(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
  accepted.Close();
  EXPECT_TRUE(RunUntil([&] { return !errors_.empty(); }));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].handle, handle);
  EXPECT_EQ(errors_[0].kind, TErrorEvent::eeDisconnect);
  EXPECT_EQ(errors_[0].code, ECONNRESET);
  EXPECT_FALSE(client_.Connected());
  // The client has already let go of its handle, so the report's own copy is what ties the error
  // to the connection.
  EXPECT_EQ(client_.SocketHandle(), kInvalidHandle);
}

TEST_F(ClientSocketTest, AMessagePastTheQueueBoundFailsTheConnection) {
  ASSERT_TRUE(OpenAndWait());
  // 9 << 20 is 9,437,184 bytes in one message, more than the send queue accepts.
  client_.SendText(std::string(std::size_t{9} << 20, 'x'));
  ASSERT_EQ(errors_.size(), 1u);  // at once, nested in the send
  EXPECT_EQ(errors_[0].kind, TErrorEvent::eeSend);
  EXPECT_EQ(errors_[0].code, ENOBUFS);
  EXPECT_FALSE(client_.Connected());
}

// What is queued goes with Flush() even when the loop never runs again; a
// plain close drops it.
TEST_F(ClientSocketTest, FlushHandsTheQueueToTheSystemBeforeAClose) {
  for (const bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flushed" : "not flushed");
    // Both rounds share one fixture, so the first round's bytes and disconnect must not count for
    // the second.
    server_got_.clear();
    server_disconnects_ = 0;
    ASSERT_TRUE(OpenAndWait());
    client_.SendText("1003\r\x1B");
    if (flush) client_.Flush();
    // The loop has not run since SendText, so only Flush() can have moved the bytes out of the
    // queue before this close.
    client_.Close();
    EXPECT_FALSE(client_.Connected());
    // The stream delivers its bytes before its end, so after the disconnect server_got_ is final,
    // even when it is expected to be empty.
    EXPECT_TRUE(RunUntil([&] { return server_disconnects_ == 1; }));
    EXPECT_EQ(server_got_, flush ? "1003\r\x1B" : "");
  }
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ClientSocketTest, DestroyingTheClientRaisesNothing) {
  // A client of its own rather than the fixture's, so that it can be destroyed in mid-attempt
  // while the loop goes on running.
  auto client = std::make_unique<TClientSocket>();
  int events = 0;
  client->OnConnect = [&] { ++events; };
  client->OnError = [&](Handle, TErrorEvent, FailureCause, int&) { ++events; };
  client->SetAddress("127.0.0.1");
  client->SetPort(server_.LocalPort());
  client->Open();
  client.reset();  // while the attempt is pending
  RunFor(50ms);
  EXPECT_EQ(events, 0);
}

TEST_F(ClientSocketTest, TheLocalEndpointIsKnownOnceTheAttemptHasStarted) {
  EXPECT_EQ(client_.LocalAddress(), "");
  Open();
  // Read straight after Open() without running the loop: the local end is known before the
  // connection is reported.
  EXPECT_EQ(client_.LocalAddress(), "127.0.0.1");
  EXPECT_NE(client_.LocalPort(), 0);
}

}  // namespace
}  // namespace chat
