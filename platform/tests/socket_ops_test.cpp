// SPDX-License-Identifier: MIT
// The one reading of the system's error numbers, and address text.

#include "platform/socket_ops.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>

namespace chat::detail {
namespace {

// Checks how CauseOf turns an event kind and an errno value into a FailureCause, and how
// DottedIPv4 prints an address. The number alone does not decide the cause: ENOBUFS means a slow
// consumer on a send but kOther on a receive, and EIO is a reset on a disconnect but kOther on a
// receive.
TEST(SocketOpsTest, EachFailureHasItsCause) {
  struct Row {
    const char* name;
    TErrorEvent kind;
    int err;
    FailureCause cause;
  };
  const Row rows[] = {
      {"reset", TErrorEvent::eeDisconnect, ECONNRESET, FailureCause::kReset},
      {"broken_pipe", TErrorEvent::eeSend, EPIPE, FailureCause::kReset},
      {"refused", TErrorEvent::eeConnect, ECONNREFUSED, FailureCause::kRefused},
      {"host_unreachable", TErrorEvent::eeConnect, EHOSTUNREACH, FailureCause::kUnreachable},
      {"net_unreachable", TErrorEvent::eeConnect, ENETUNREACH, FailureCause::kUnreachable},
      {"timeout", TErrorEvent::eeReceive, ETIMEDOUT, FailureCause::kTimeout},
      {"queue_past_its_bound", TErrorEvent::eeSend, ENOBUFS, FailureCause::kSlowConsumer},
      {"no_buffers_elsewhere", TErrorEvent::eeReceive, ENOBUFS, FailureCause::kOther},
      {"disconnect_of_another_kind", TErrorEvent::eeDisconnect, EIO, FailureCause::kReset},
      {"anything_else", TErrorEvent::eeReceive, EIO, FailureCause::kOther},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CauseOf(row.kind, row.err), row.cause);
  }
}

TEST(SocketOpsTest, DottedIPv4ReadsNetworkByteOrder) {
  // htonl puts 0xC0 first in memory on any host, so the bytes read 192, 168, 0, 5.
  EXPECT_EQ(DottedIPv4(htonl(0xC0A80005u)), "192.168.0.5");
  EXPECT_EQ(DottedIPv4(htonl(0xFFFFFFFFu)), "255.255.255.255");
}

}  // namespace
}  // namespace chat::detail
