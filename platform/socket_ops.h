// SPDX-License-Identifier: MIT
#pragma once

// Private to platform/: what every socket of the layer shares — the texts of
// system failures, address text, and the one route by which a failure raised
// from the event loop reaches the application. (Connection handles come from
// handles.h.)

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include <QObject>

#include "protocol/vocabulary.h"

namespace chat::detail {

// "Windows socket error: <strerror> (<err>), on API '<api>'", as CP950.
std::string SocketErrorText(int err, const char* api);

// What the failure `err` of a socket operation of `kind` means.
FailureCause CauseOf(TErrorEvent kind, int err);

// "a.b.c.d" for an IPv4 address in network byte order.
std::string DottedIPv4(std::uint32_t network_order);

// Hands a failure that escaped an event raised from the event loop to the
// handler set with SetEventFailureHandler (or prints its FailureText).
void ReportEventFailure(const std::exception& failure);

// Runs `step` of an event raised from the event loop, where there is no
// caller to throw to: what escapes it goes to ReportEventFailure.
template <typename Step>
void Guarded(Step&& step) {
  try {
    std::forward<Step>(step)();
  } catch (const std::exception& failure) {
    ReportEventFailure(failure);
  }
}

// Posts `step` to run from the event loop of `context`'s thread; dropped when
// `context` is destroyed first.
template <typename Step>
void Defer(QObject* context, Step step) {
  QMetaObject::invokeMethod(context, std::move(step), Qt::QueuedConnection);
}

}  // namespace chat::detail
