// SPDX-License-Identifier: MIT
#pragma once

// What the server core tells an observer about its members: who logged in
// and who went, and why. The headless server logs these; the desktop host
// has no observer.

#include <string_view>

#include "protocol/vocabulary.h"

namespace chat {

// Why a member's connection went.
enum class DepartReason {
  kLeave,         // it sent 1003
  kClosed,        // the peer closed the connection in order
  kReset,         // the peer reset the connection
  kSlowConsumer,  // it did not take what it was sent (its send queue's bound)
  kTimeout,       // the socket layer gave up waiting on it
  kError,         // any other socket error
};

// The word of a departure in a log: "leave", "closed", "reset", "slow
// consumer", "timeout" or "error".
std::string_view DepartReasonName(DepartReason reason);

// The reason of a departure by the cause of its socket error.
DepartReason DepartReasonOf(FailureCause cause);

// Observer of the members. Called from inside the server's handlers, after
// the member table has changed; must not call back into the server.
class ServerEvents {
 public:
  virtual ~ServerEvents() = default;
  // A login was recorded for `handle` under `nickname` (as recorded: cut to
  // its bound) from `address`.
  virtual void Joined(Handle handle, std::string_view nickname, std::string_view address) = 0;
  // The connection `handle`, whose latest login was `nickname`, went.
  virtual void Departed(Handle handle, std::string_view nickname, DepartReason reason) = 0;
  // The socket layer closed a connection from `address` at once, before it
  // reached the server, for `reason` (over a cap). Rate-limited by the layer.
  virtual void Refused(std::string_view address, std::string_view reason) = 0;
};

}  // namespace chat
