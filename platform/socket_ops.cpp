// SPDX-License-Identifier: MIT
#include "platform/socket_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/socket_events.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"

namespace chat {

namespace {

EventFailureHandler& FailureHandler() {
  static EventFailureHandler handler;
  return handler;
}

}  // namespace

void SetEventFailureHandler(EventFailureHandler handler) { FailureHandler() = std::move(handler); }

namespace detail {

std::string SocketErrorText(int err, const char* api) {
  // strerror speaks the user's language in the locale's character set; the
  // program's texts are CP950.
  return "Windows socket error: " + LocaleToCp950(std::strerror(err)) + " (" + std::to_string(err) +
         "), on API '" + api + "'";
}

FailureCause CauseOf(TErrorEvent kind, int err) {
  switch (err) {
    case ECONNRESET:
    case EPIPE:
      return FailureCause::kReset;
    case ECONNREFUSED:
      return FailureCause::kRefused;
    case EHOSTUNREACH:
    case ENETUNREACH:
      return FailureCause::kUnreachable;
    case ETIMEDOUT:
      return FailureCause::kTimeout;
    case ENOBUFS:
      // Past its bound a send queue fails with ENOBUFS; elsewhere it is the
      // system's own shortage.
      return kind == TErrorEvent::eeSend ? FailureCause::kSlowConsumer : FailureCause::kOther;
    default:
      return kind == TErrorEvent::eeDisconnect ? FailureCause::kReset : FailureCause::kOther;
  }
}

std::string DottedIPv4(std::uint32_t network_order) {
  const auto* b = reinterpret_cast<const unsigned char*>(&network_order);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

void ReportEventFailure(const std::exception& failure) {
  if (FailureHandler()) {
    FailureHandler()(failure);
  } else {
    // No one to show it: the log gets the text any handler would show.
    std::fprintf(stderr, "%s\n", FailureText(failure).c_str());
  }
}

}  // namespace detail
}  // namespace chat
