// SPDX-License-Identifier: MIT
// A client of ours that applies the list's changes shows, after every step
// of a churn of logins and leaves, the same rows as a legacy peer's latest
// whole list, and the host's row a client of the first version is told.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/chat_client.h"
#include "client/tests/client_fakes.h"
#include "protocol/extension.h"
#include "protocol/messages.h"
#include "protocol/online_list.h"
#include "server/chat_server.h"
#include "server/tests/fake_port.h"

namespace chat::test {
namespace {

// Our client's end of a server-side fake connection.
class ClientEnd : public ClientConnection {
 public:
  bool Connected() const override { return true; }
  void SendText(std::string_view) override {}
  Handle SocketHandle() const override { return 1; }
};

// The latest whole list among what `c` was sent: its rows and its host row.
struct WholeList {
  StringList rows;
  std::optional<std::size_t> host_row;
};

WholeList LatestList(const FakeConnection& c) {
  for (auto it = c.sent.rbegin(); it != c.sent.rend(); ++it) {
    const std::optional<Message> m = ParseMessage(it->data.substr(0, it->data.size() - 1));
    if (m && m->code == kOnlineList) return {DecodeOnlineList(m->Field(1)), ParseHostRow(*m)};
  }
  return {};
}

struct ChurnCase {
  const char* name;
  int changes_per_pass;  // changes gathered into one pass of lists
};

void PrintTo(const ChurnCase& c, std::ostream* out) { *out << c.name; }

class ListAgreementTest : public ::testing::TestWithParam<ChurnCase> {};

TEST_P(ListAgreementTest, ChangesAndWholeListsAgreeAfterEveryStepOfAChurn) {
  FakePort port;
  std::vector<std::string> log;
  FakeNotices notices{log};
  ChatServer server(port, notices);
  port.on_error = [&](Handle handle, TErrorEvent kind, FailureCause cause, int& code) {
    server.ServerSocket1ClientError(handle, kind, cause, code);
  };
  bool pending = false;
  if (GetParam().changes_per_pass > 1) server.SetListPost([&] { pending = true; });

  FakeConnection& legacy = port.Accept("10.0.0.1");
  server.ServerSocket1ClientRead(legacy, LoginMessage("old"));
  FakeConnection& first_version = port.Accept("10.0.0.2");
  server.ServerSocket1ClientRead(first_version,
                                 HelloMessage({"", std::nullopt, 1}) + LoginMessage("v1"));
  FakeConnection& ours = port.Accept("10.0.0.3");
  ClientEnd end;
  FakeView view;
  FakeNotices client_notices;
  ChatClient client(end, view, client_notices);
  server.ServerSocket1ClientRead(ours, HelloMessage({}) + LoginMessage("ours"));
  std::size_t delivered = 0;

  std::mt19937 random(20261225);
  std::vector<FakeConnection*> members;
  FakeConnection* host = nullptr;
  int logins = 0;
  int leaves = 0;
  for (int step = 0; logins < 1000 || leaves < 1000; ++step) {
    const bool join = leaves >= 1000 || (logins < 1000 && (members.empty() || random() % 2 == 0));
    if (join) {
      FakeConnection& c = port.Accept("192.168.1." + std::to_string(random() % 4));
      // Some share a name and an address: rows alike are told apart by id.
      const std::string name = "m" + std::to_string(random() % 600);
      if (host == nullptr && logins == 300) {
        c.host = true;
        host = &c;
      }
      server.ServerSocket1ClientRead(c, LoginMessage(name));
      members.push_back(&c);
      ++logins;
    } else {
      const std::size_t at = random() % members.size();
      FakeConnection& c = *members[at];
      switch (random() % 4) {
        case 0:
          server.ServerSocket1ClientRead(c, LeaveMessage());
          break;
        case 1:
          server.ServerSocket1ClientDisconnect(c);
          break;
        case 2:
          port.RaiseError(c, TErrorEvent::eeDisconnect, 104, FailureCause::kReset);
          port.Release(c);
          break;
        default:
          // A second login on the connection: its row moves to the end.
          server.ServerSocket1ClientRead(c, LoginMessage("again" + std::to_string(step)));
          ++leaves;
          continue;
      }
      if (&c == host) host = nullptr;
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(at));
      ++leaves;
    }
    if (pending && (step + 1) % GetParam().changes_per_pass != 0) continue;
    pending = false;
    server.SendPendingList();
    std::string bytes;
    for (; delivered < ours.sent.size(); ++delivered) bytes += ours.sent[delivered].data;
    client.ClientSocket1Read(bytes);

    const WholeList whole = LatestList(legacy);
    ASSERT_EQ(view.members, whole.rows) << "step " << step;
    ASSERT_EQ(view.host_row, LatestList(first_version).host_row) << "step " << step;
  }
  EXPECT_TRUE(client_notices.error_boxes.empty());
  // Our client got one whole list, and changes after it.
  std::size_t whole_lists = 0;
  for (const Bytes& b : ours.sent) whole_lists += b.data.starts_with("6001\r");
  EXPECT_EQ(whole_lists, 1u);
}

INSTANTIATE_TEST_SUITE_P(Passes, ListAgreementTest,
                         ::testing::Values(ChurnCase{"each_change", 1},
                                           ChurnCase{"gathered_passes", 7}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chat::test
