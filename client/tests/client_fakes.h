// SPDX-License-Identifier: MIT
#pragma once

// An in-memory window for the client's tests (the boxes: testsupport).

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_port.h"
#include "testsupport/bytes.h"
#include "testsupport/fake_notices.h"

namespace chat::test {

// The chat window and the connection dialog, as plain fields.
class FakeView : public ClientView {
 public:
  bool ServerActive() const override { return server_active; }
  std::string Nickname() const override { return nickname; }
  void CloseDialog() override { ++dialog_closed; }
  std::string TalkText() const override { return talk; }
  void ClearTalk() override { talk.clear(); }
  void AppendChatLine(std::string_view line) override { memo.emplace_back(line); }
  void SetMembers(const StringList& rows) override {
    members = rows;
    member_lists.push_back(rows);
  }

  bool server_active = false;
  std::string nickname = "sky";
  int dialog_closed = 0;
  std::string talk;
  std::vector<std::string> memo;
  StringList members;
  std::vector<StringList> member_lists;  // every SetMembers, in order
};

}  // namespace chat::test
