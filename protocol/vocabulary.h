// SPDX-License-Identifier: MIT
#pragma once

// The words both ends of the chat room share: connection handles, the kinds of
// socket error, and the boxes through which a failure reaches the user.

#include <cstdint>
#include <string_view>

namespace chat {

// A connection's socket handle: distinct among open connections, never 0, never
// the handle of a connection not yet gone; counted up, so that a value comes
// back only after 2^32 - 2 more connections. A closed connection reports
// kInvalidHandle.
using Handle = std::uint32_t;
inline constexpr Handle kInvalidHandle = 0xFFFFFFFFu;

// The kinds of socket error, in the order of their values 0 to 6.
enum class TErrorEvent : int {
  eeGeneral,
  eeSend,
  eeReceive,
  eeConnect,
  eeDisconnect,
  eeAccept,
  eeLookup,
};

// Why a connection failed or ended, as the socket layer tells both ends: the
// one reading of the system's error numbers.
enum class FailureCause {
  kReset,         // the peer reset the connection, or it broke under a send
  kRefused,       // nothing listens there
  kUnreachable,   // no route to the host or its network
  kTimeout,       // the peer stopped answering (or a message stayed unfinished)
  kSlowConsumer,  // the peer did not take what it was sent (its queue's bound)
  kClosed,        // the peer closed the connection in order
  kOther,         // any other failure; its code tells more
};

// ErrorCode of the error raised when the client connection is opened without an address.
inline constexpr int kEmptyAddressError = 1110;

// What the user is shown: a message box and the application error box. Texts are
// bytes (Big5). Either may run a nested event loop until the user closes it.
class Notices {
 public:
  virtual ~Notices() = default;
  virtual void MessageBox(std::string_view text) = 0;
  // `message` is the failure's text; the box adds the period (ErrorBoxText).
  virtual void ErrorBox(std::string_view message) = 0;
};

}  // namespace chat
