// SPDX-License-Identifier: MIT
#pragma once

// In-memory windows and boxes for the client's tests, and a hex view of bytes.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_port.h"
#include "server/ports.h"
#include "testsupport/bytes.h"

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
  void AppendReplayedLine(std::string_view line, std::int64_t time) override {
    replayed.push_back(std::to_string(time) + " " + std::string(line));
  }
  void ReplayDone(std::uint64_t gone) override { replay_ends.push_back(gone); }
  void SetHostRow(std::optional<std::size_t> row) override { host_row = row; }

  bool server_active = false;
  std::string nickname = "sky";
  int dialog_closed = 0;
  std::string talk;
  std::vector<std::string> memo;
  StringList members;
  std::vector<StringList> member_lists;    // every SetMembers, in order
  std::vector<std::string> replayed;       // "TIME LINE" of every replayed line
  std::vector<std::uint64_t> replay_ends;  // the gone count of every end of a replay
  std::optional<std::size_t> host_row;
};

// Records every box; `on_error_box` runs once inside the next error box, as a
// nested event loop would.
class FakeNotices : public Notices {
 public:
  void MessageBox(std::string_view text) override { message_boxes.emplace_back(text); }
  void ErrorBox(std::string_view message) override {
    error_boxes.emplace_back(message);
    if (on_error_box) {
      auto hook = std::move(on_error_box);
      on_error_box = nullptr;
      hook();
    }
  }

  std::vector<std::string> message_boxes;
  std::vector<std::string> error_boxes;
  std::function<void()> on_error_box;
};

}  // namespace chat::test
