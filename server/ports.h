#pragma once

// The socket layer as the server's handlers see it. platform/ implements these
// on real sockets; the tests implement them in memory.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/vocabulary.h"

namespace chat {

// One server-side connection. Owned by the server port; valid until the port
// releases it. The bytes a connection receives are pushed to
// ChatServer::ServerSocket1ClientRead with it.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;

  // kInvalidHandle once the connection is closed.
  virtual Handle SocketHandle() const = 0;
  // The peer's IPv4 address as dotted decimal text; empty once closed. Throws
  // ESocketError ("... on API 'getpeername'") when the system cannot tell it.
  virtual std::string RemoteAddress() const = 0;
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

// Called once per connection of a walk.
using ConnectionVisitor = std::function<void(ServerConnection& connection)>;

// The listening side, as the server's handlers see it.
class ServerPort {
 public:
  virtual ~ServerPort() = default;

  // Visits the listed connections in the order they were accepted; closed
  // ones stay listed (with kInvalidHandle) until released. The walk covers
  // the connections listed when it starts: a visit may raise error events
  // nested (which close connections, not release them), and a connection
  // released meanwhile is skipped.
  virtual void ForEachConnection(const ConnectionVisitor& visit) = 0;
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

}  // namespace chat
