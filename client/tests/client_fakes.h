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

#include <gtest/gtest.h>

#include "client/client_port.h"
#include "protocol/members.h"
#include "testsupport/bytes.h"
#include "testsupport/fake_notices.h"

namespace chat::test {

// What a window shows of the room, as plain fields: the log's lines and the
// members list the edits made, for the fakes of the client's and the
// session's windows.
struct ShownRoom {
  void Append(const ChatLine& line) {
    lines.push_back(line);
    if (line.replayed) {
      replayed.push_back(std::to_string(line.said_at.value_or(-1)) + " " + ChatLineText(line));
      return;
    }
    memo.push_back(ChatLineText(line));
    host_lines.push_back(line.from_host);
  }
  // Applies the edits as the window does, once they are seen to fit the rows
  // held: runs in order, within the list, as many rows as inserted runs name.
  // Edits that do not fit would shift or crash the real list.
  void Edit(const MemberEdits& change) {
    std::size_t end = 0;
    std::size_t removed = 0;
    for (const RowRun& run : change.edits.removed) {
      ASSERT_TRUE(run.count > 0 && (end == 0 || run.first > end) &&
                  run.first + run.count <= rows.size())
          << "removed run " << run.first << "+" << run.count << " of " << rows.size() << " rows";
      end = run.first + run.count;
      removed += run.count;
    }
    std::size_t size = rows.size() - removed;
    end = 0;
    for (const RowRun& run : change.edits.inserted) {
      ASSERT_TRUE(run.count > 0 && (end == 0 || run.first > end) && run.first <= size)
          << "inserted run " << run.first << "+" << run.count << " into " << size << " rows";
      end = run.first + run.count;
      size += run.count;
    }
    ASSERT_EQ(size - (rows.size() - removed), change.rows.size())
        << "inserted runs and their rows disagree";
    ApplyRowEdits(rows, change.edits, change.rows);
    edits.push_back(change);
    members.clear();
    host_row.reset();
    own_row.reset();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      members.push_back(MemberRowText(rows[i]));
      if (rows[i].is_host) host_row = i;
      if (rows[i].is_me) own_row = i;
    }
    member_lists.push_back(members);
  }

  std::vector<std::string> memo;
  std::vector<bool> host_lines;          // of each line of memo: shown as the host's
  std::vector<ChatLine> lines;           // every line, live and replayed, as told
  std::vector<MemberRow> rows;           // the members list the edits made
  StringList members;                    // the text of each of rows
  std::vector<StringList> member_lists;  // members after every Edit, in order
  std::vector<MemberEdits> edits;        // every Edit, in order
  std::vector<std::string> replayed;     // "TIME LINE" of every replayed line
  std::optional<std::size_t> host_row;   // of rows: the last marked as the host's
  std::optional<std::size_t> own_row;    // of rows: the last marked as this instance's
};

// The chat window and the connection dialog, as plain fields.
class FakeView : public ClientView, public ShownRoom {
 public:
  bool ServerActive() const override { return server_active; }
  std::string Nickname() const override { return nickname; }
  void CloseDialog() override { ++dialog_closed; }
  std::string TalkText() const override { return talk; }
  void ClearTalk() override { talk.clear(); }
  std::string OwnRowNickname() const override { return own_row_nickname; }
  void AppendChatLine(const ChatLine& line) override { Append(line); }
  void EditMembers(const MemberEdits& change) override { Edit(change); }
  void ReplayDone(std::uint64_t gone) override { replay_ends.push_back(gone); }
  void SetPrivateTargets(const std::vector<PrivateTarget>& shown) override { targets = shown; }
  void AppendPrivateMessage(const PrivateDelivered& message) override {
    privates.push_back(message);
  }
  void PrivateAnswered(const PrivateAnswer& answer) override { answers.push_back(answer); }

  bool server_active = false;
  std::string nickname = "sky";
  std::string own_row_nickname;  // empty: no row is this instance's own
  int dialog_closed = 0;
  std::string talk;
  std::vector<std::uint64_t> replay_ends;  // the gone count of every end of a replay
  std::vector<PrivateTarget> targets;      // of the latest SetPrivateTargets
  std::vector<PrivateDelivered> privates;
  std::vector<PrivateAnswer> answers;
};

}  // namespace chat::test
