// SPDX-License-Identifier: MIT
#pragma once

// An in-memory window for the client's tests (the boxes: testsupport).

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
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
  void AppendChatLine(std::string_view line, bool from_host) override {
    memo.emplace_back(line);
    host_lines.push_back(from_host);
  }
  void SetMembers(const StringList& rows) override {
    members = rows;
    member_lists.push_back(rows);
  }
  void AppendReplayedLine(std::string_view line, std::int64_t time) override {
    replayed.push_back(std::to_string(time) + " " + std::string(line));
  }
  void ReplayDone(std::uint64_t gone) override { replay_ends.push_back(gone); }
  void SetHostRow(std::optional<std::size_t> row) override { host_row = row; }
  void SetPrivateTargets(const std::vector<PrivateTarget>& rows) override { targets = rows; }
  void AppendPrivateMessage(const PrivateDelivered& message) override {
    privates.push_back(message);
  }
  void PrivateAnswered(const PrivateAnswer& answer) override { answers.push_back(answer); }

  bool server_active = false;
  std::string nickname = "sky";
  int dialog_closed = 0;
  std::string talk;
  std::vector<std::string> memo;
  std::vector<bool> host_lines;  // of each line of memo: shown as the host's
  StringList members;
  std::vector<StringList> member_lists;    // every SetMembers, in order
  std::vector<std::string> replayed;       // "TIME LINE" of every replayed line
  std::vector<std::uint64_t> replay_ends;  // the gone count of every end of a replay
  std::optional<std::size_t> host_row;
  std::vector<PrivateTarget> targets;  // of the latest SetPrivateTargets
  std::vector<PrivateDelivered> privates;
  std::vector<PrivateAnswer> answers;
};

}  // namespace chat::test
