// SPDX-License-Identifier: MIT
#pragma once

// The head the socket tests share: an error a socket reported, and a
// listening server socket on an ephemeral loopback port that records the
// errors of its connections.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/server_socket.h"
#include "platform/tests/loop_helpers.h"

namespace chat::test {

// One OnError or OnClientError call.
struct ErrorReport {
  Handle handle;
  TErrorEvent kind;
  int code;
  bool inside_open = false;  // a client's: whether it came while Open() ran
  bool operator==(const ErrorReport&) const = default;
};

// Queues `bytes` on a server-side connection as one message of its own.
inline void Send(ServerConnection& connection, std::string_view bytes) {
  connection.SendShared(std::make_shared<const std::string>(bytes));
}

class ListeningServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    server_.SetBindAddress("127.0.0.1");
    server_.SetPort(0);
    server_.SetActive(true);
    server_.OnClientError = [this](Handle handle, TErrorEvent kind, FailureCause, int& code) {
      errors_.push_back({handle, kind, code});
      code = 0;
    };
  }
  // A test may have set a handler of its own.
  void TearDown() override { SetEventFailureHandler(nullptr); }

  // A peer, once the server has accepted it.
  std::unique_ptr<Peer> Connect() {
    const std::size_t before = server_.ConnectionCount();
    auto peer = std::make_unique<Peer>(server_.LocalPort());
    EXPECT_TRUE(peer->connected());
    EXPECT_TRUE(RunUntil([&] { return server_.ConnectionCount() == before + 1; }));
    return peer;
  }

  TServerSocket server_;
  std::vector<ErrorReport> errors_;
};

}  // namespace chat::test
