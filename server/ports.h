#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace chat {

// A connection's socket handle: distinct among open connections, never 0, never
// reused within a run; a closed connection reports kInvalidHandle.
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

// ErrorCode of the error raised when the client connection is opened without an address.
inline constexpr int kEmptyAddressError = 1110;

// One server-side connection, as the server's handlers see it. Owned by the
// server port; valid until the port releases it.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;

  // kInvalidHandle once the connection is closed.
  virtual Handle SocketHandle() const = 0;
  // The peer's IPv4 address as dotted decimal text; empty once closed. Throws
  // ESocketError ("... on API 'getpeername'") when the system cannot tell it.
  virtual std::string RemoteAddress() const = 0;
  // Every byte waiting now; empty when closed or when nothing waits. When the
  // read meets the peer's close or an error, the bytes got before it are still
  // returned; the close or the error is reported by its own event once the
  // read handler has returned, never nested inside this call.
  virtual std::string ReceiveAll() = 0;
  // Queues a whole message; it goes out in order, at the latest when the event
  // loop next waits. Does nothing on a closed connection or on one whose error
  // event has been raised. A queue past its bound raises the error event (send
  // kind), nested inside this call.
  virtual void SendText(std::string_view bytes) = 0;
  // Closes the socket at once: invalid handle from now on, no more events.
  virtual void Close() = 0;

 protected:
  ServerConnection() = default;
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
};

// The listening side, as the server's handlers see it.
class ServerPort {
 public:
  virtual ~ServerPort() = default;

  // The connections in the order they were accepted; closed ones stay listed
  // (with kInvalidHandle) until released.
  virtual std::size_t ConnectionCount() const = 0;
  virtual ServerConnection& Connection(std::size_t index) = 0;
  // Closes `connection` if it is open and takes it out of the list at once;
  // the reference is dangling afterwards.
  virtual void Release(ServerConnection& connection) = 0;
  // True when `connection` is this instance's own client connection (the host).
  virtual bool IsHostConnection(const ServerConnection& connection) const = 0;

 protected:
  ServerPort() = default;
  ServerPort(const ServerPort&) = delete;
  ServerPort& operator=(const ServerPort&) = delete;
};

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
