// SPDX-License-Identifier: MIT
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/vocabulary.h"

namespace chat {

class TCustomWinSocket;

// The callbacks the socket components raise, on the event loop's thread. A
// callback may close or release the socket it is given.
using TSocketNotifyEvent = std::function<void(TCustomWinSocket& socket)>;
using TClientNotifyEvent = std::function<void()>;
// The bytes of one read, pushed with the connection they arrived on; valid
// for the call only.
using TSocketReadEvent = std::function<void(TCustomWinSocket& socket, std::string_view bytes)>;
using TClientReadEvent = std::function<void(std::string_view bytes)>;
// `socket` is the handle of the connection that failed (still valid while the
// callback runs). `cause` is what the failure means; `error_code` is the
// system's errno, or kEmptyAddressError; a handler sets it to 0 to keep the
// component from raising an ESocketError of its own.
using TSocketErrorEvent = std::function<void(Handle socket, TErrorEvent error_event,
                                             FailureCause cause, int& error_code)>;
// A connection the server closed at once because it was over a cap: the
// peer's dotted IPv4 address and why (plain ASCII). Rate-limited.
using TRefusedEvent = std::function<void(const std::string& address, std::string_view reason)>;

// Receives a failure that escapes a callback the socket components raise from
// the event loop (where there is no caller to throw to), and the ESocketError
// a component raises there when an error handler left a non-zero code. The
// application shows it in its error box. Unset: the text goes to stderr.
using EventFailureHandler = std::function<void(const std::exception& failure)>;
void SetEventFailureHandler(EventFailureHandler handler);

}  // namespace chat
