// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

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
  // One chat line for the log.
  virtual void AppendChatLine(std::string_view line) = 0;
  // Every row of the members list; `own_row` is the index of this instance's
  // own row while it hosts, else kNoOwnRow.
  virtual void SetMembers(const StringList& rows, int own_row) = 0;
};

}  // namespace chat
