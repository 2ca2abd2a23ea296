// SPDX-License-Identifier: MIT
#include "server/server_events.h"

namespace chat {

// Maps a socket error's cause to a departure reason, and a reason to its log word; neither switch
// has a default label, so a compiler can warn about an enumerator left out, and whatever is not
// matched ends as the general error.
std::string_view DepartReasonName(DepartReason reason) {
  switch (reason) {
    case DepartReason::kLeave:
      return "leave";
    case DepartReason::kClosed:
      return "closed";
    case DepartReason::kReset:
      return "reset";
    case DepartReason::kSlowConsumer:
      return "slow consumer";
    case DepartReason::kTimeout:
      return "timeout";
    case DepartReason::kError:
      break;
  }
  return "error";
}

// Never gives kLeave, which stands for a message the member sent, not a socket failure.
DepartReason DepartReasonOf(FailureCause cause) {
  switch (cause) {
    case FailureCause::kReset:
      return DepartReason::kReset;
    case FailureCause::kSlowConsumer:
      return DepartReason::kSlowConsumer;
    case FailureCause::kTimeout:
      return DepartReason::kTimeout;
    case FailureCause::kClosed:
      return DepartReason::kClosed;
    case FailureCause::kRefused:
    case FailureCause::kUnreachable:
    case FailureCause::kOther:
      break;
  }
  return DepartReason::kError;
}

}  // namespace chat
