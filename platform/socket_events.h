#pragma once

#include <functional>

#include "server/ports.h"

namespace chat {

class TCustomWinSocket;

// The callbacks the socket components raise, on the event loop's thread. A
// callback may close or release the socket it is given.
using TSocketNotifyEvent = std::function<void(TCustomWinSocket& socket)>;
using TClientNotifyEvent = std::function<void()>;
// `socket` is the handle of the connection that failed (still valid while the
// callback runs). `error_code` is the system's errno, or kEmptyAddressError; a
// handler sets it to 0 to keep the component from raising an ESocketError of
// its own.
using TSocketErrorEvent =
    std::function<void(Handle socket, TErrorEvent error_event, int& error_code)>;

}  // namespace chat
