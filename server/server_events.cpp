// SPDX-License-Identifier: MIT
#include "server/server_events.h"

namespace chat {

namespace {

// The errno values (Linux) by which the socket layer tells these causes.
constexpr int kConnectionReset = 104;  // ECONNRESET
constexpr int kNoBufferSpace = 105;    // ENOBUFS: a send queue past its bound
constexpr int kTimedOut = 110;         // ETIMEDOUT
constexpr int kBrokenPipe = 32;        // EPIPE: the peer is gone

}  // namespace

DepartReason DepartReasonOf(TErrorEvent kind, int code) {
  switch (code) {
    case kConnectionReset:
    case kBrokenPipe:
      return DepartReason::kReset;
    case kNoBufferSpace:
      return kind == TErrorEvent::eeSend ? DepartReason::kSlowConsumer : DepartReason::kError;
    case kTimedOut:
      return DepartReason::kTimeout;
    default:
      return kind == TErrorEvent::eeDisconnect ? DepartReason::kReset : DepartReason::kError;
  }
}

}  // namespace chat
