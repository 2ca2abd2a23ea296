// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_port.h"
#include "protocol/extension.h"

#include "protocol/fields.h"
#include "protocol/vocabulary.h"
#include "session/client_session.h"

namespace chat {

// The members list has no row of this instance's own (it does not host, or
// its row is not there).
inline constexpr int kNoOwnRow = -1;

// What a chat session reports to its window, and the one field of the window
// it reads. Texts are bytes (Big5); the window converts where a person reads
// or types them. The boxes (Notices) and the connection's state and notices
// (ConnectionListener) come through here too. Every call comes from the event
// loop or from inside a call into the session; none may destroy the session.
class SessionView : public Notices, public ConnectionListener {
 public:
  // The room is entered, once per Host() or Join(): the host listens, or the
  // member's first connection is made. The connection dialog's work is done.
  virtual void RoomEntered() = 0;
  // The input line, read when the user says it, and clearing it.
  virtual std::string TalkText() const = 0;
  virtual void ClearTalk() = 0;
  // One chat line for the log; `from_host`: the host said it, so it shows in
  // the host's style.
  virtual void AppendChatLine(std::string_view line, bool from_host) = 0;
  // Every row of the members list; `own_row` is the index of this instance's
  // own row while it hosts, else kNoOwnRow.
  virtual void SetMembers(const StringList& rows, int own_row) = 0;

  // What a server of ours adds for a client that said hello; a legacy server
  // sends none of it, and a window may ignore it (these do nothing).
  //
  // A line said before this login, at `time` (seconds since 1970 UTC): not a
  // new line, so nobody is to be notified of it.
  virtual void AppendReplayedLine(std::string_view /*line*/, std::int64_t /*time*/) {}
  // The replayed lines are over; `gone` lines after the last one this client
  // had are no longer kept by the server.
  virtual void ReplayDone(std::uint64_t /*gone*/) {}
  // The row of the latest members list that is the host's; nothing when the
  // list names none. Comes after each SetMembers.
  virtual void SetHostRow(std::optional<std::size_t> /*row*/) {}

  // Private messages, when the server offered them (ClientView has the
  // details); a window may ignore them.
  virtual void SetPrivateTargets(const std::vector<PrivateTarget>& /*rows*/) {}
  virtual void AppendPrivateMessage(const PrivateDelivered& /*message*/) {}
  virtual void PrivateAnswered(const PrivateAnswer& /*answer*/) {}
};

}  // namespace chat
