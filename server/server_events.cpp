// SPDX-License-Identifier: MIT
#include "server/server_events.h"

namespace chat {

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
