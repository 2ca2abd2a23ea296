// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/client_port.h"
#include "protocol/extension.h"
#include "protocol/members.h"
#include "protocol/vocabulary.h"
#include "session/client_session.h"

namespace chat {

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
  // One chat line for the log, as ClientView::AppendChatLine tells it:
  // from the host (shown in the host's style), or replayed (said before this
  // login: nobody is to be notified of it).
  virtual void AppendChatLine(const ChatLine& line) = 0;
  // The rows of the members list that went and came, as
  // ClientView::EditMembers tells them; a row `is_me` is this instance's own
  // while it hosts, under its nickname as the server records it.
  virtual void EditMembers(const MemberEdits& change) = 0;

  // What a server of ours adds for a client that said hello; a legacy server
  // sends none of it, and a window may ignore it (this does nothing).
  //
  // The replayed lines are over; `gone` lines after the last one this client
  // had are no longer kept by the server.
  virtual void ReplayDone(std::uint64_t /*gone*/) {}

  // Private messages, when the server offered them (ClientView has the
  // details); a window may ignore them.
  virtual void SetPrivateTargets(const std::vector<PrivateTarget>& /*rows*/) {}
  virtual void AppendPrivateMessage(const PrivateDelivered& /*message*/) {}
  virtual void PrivateAnswered(const PrivateAnswer& /*answer*/) {}
};

}  // namespace chat
