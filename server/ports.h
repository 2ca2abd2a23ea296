// SPDX-License-Identifier: MIT
#pragma once

// The socket layer as the server's handlers see it. platform/ implements these
// on real sockets; the tests implement them in memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/errors.h"
#include "protocol/message_reader.h"
#include "protocol/vocabulary.h"

namespace chat {

// One message queued for many connections: a single immutable copy, shared.
using SharedBytes = std::shared_ptr<const std::string>;

// What the server keeps with one connection, for as long as the connection
// exists: its reader, its bounds, its member state.
class ConnectionContext {
 public:
  virtual ~ConnectionContext() = default;

 protected:
  ConnectionContext() = default;
  ConnectionContext(const ConnectionContext&) = delete;
  ConnectionContext& operator=(const ConnectionContext&) = delete;
};

// One server-side connection. Owned by the server port; valid until the port
// releases it. The bytes a connection receives are pushed to
// ChatServer::ServerSocket1ClientRead with it.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;

  // kInvalidHandle once the connection is closed.
  virtual Handle SocketHandle() const = 0;
  // The peer's IPv4 address as dotted decimal text, as it was at the
  // connection's accept; empty once closed.
  virtual std::string RemoteAddress() const = 0;
  // Queues a whole message; it goes out in order, at the latest when the event
  // loop next waits. Does nothing on a closed connection or on one whose error
  // event has been raised. A queue past its bound raises the error event (send
  // kind), nested inside this call. The queue keeps a reference to a long
  // message (one copy for every connection it goes to) and copies a short one.
  virtual void SendShared(const SharedBytes& message) = 0;
  // As SendShared, for an online list (6001): a list still waiting whole in
  // the queue is replaced by this one, since a client replaces its list whole.
  virtual void SendList(const SharedBytes& list) = 0;
  // Leaves the connection unread for `delay` (TCP then pushes back on the
  // peer); once it is over the read handler runs again, with no bytes, before
  // the socket is read again, so that messages held back meanwhile are
  // handled. A handler that still holds messages back then pauses again, and
  // nothing more is read: what a flooding connection costs stays what it
  // had sent when its first pause began.
  virtual void PauseReads(std::chrono::milliseconds delay) = 0;
  // Tells, after each read, whether a message of the peer stands unfinished
  // (as the connection's reader sees it). A message left unfinished past the
  // partial-message timeout raises the error event (receive kind, timeout):
  // a peer that begins a message and never ends it holds its memory and its
  // place. Its time runs from the read it began in; bytes trickled into it
  // do not restart it.
  virtual void NoteUnfinished(MessageReader::Unfinished unfinished) = 0;
  // Hands the socket what is queued as far as it takes it now, without
  // waiting (before a close, so that nothing owed is thrown away).
  virtual void FlushNow() = 0;
  // Closes the socket at once: invalid handle from now on, no more events.
  virtual void Close() = 0;
  // Whether a message sent to each connection (ServerPort::SendToEach) gives
  // this one its extended form; false until set.
  bool TakesExtended() const { return extended_; }
  virtual void SetExtended(bool extended) { extended_ = extended; }
  // The server's context of this connection; null until set. Owned by the
  // connection and destroyed with it (at its release at the latest).
  ConnectionContext* Context() const { return context_.get(); }
  void SetContext(std::unique_ptr<ConnectionContext> context) { context_ = std::move(context); }

 protected:
  ServerConnection() = default;
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

 private:
  std::unique_ptr<ConnectionContext> context_;
  bool extended_ = false;
};

// Called once per connection of a walk.
using ConnectionVisitor = std::function<void(ServerConnection& connection)>;

// One send of a walk over many connections: a connection's failure never
// stops the others (it raises that connection's error event).
template <class Send>
void SendOne(Send&& send) {
  try {
    send();
  } catch (const Exception&) {
  }
}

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
  // One message for every listed connection: `extended` to those that take
  // it (when not null), else `plain`; each in order with what else it is
  // sent, with the failures of SendShared. As a walk that sends to each;
  // a port may hand the walk to several threads, and then a queue past its
  // bound raises its error event at the end of the loop's pass (or at the
  // next FlushNow or Release), not nested in this call.
  virtual void SendToEach(const SharedBytes& plain, const SharedBytes& extended) {
    ForEachConnection([&](ServerConnection& connection) {
      SendOne([&] {
        connection.SendShared(extended && connection.TakesExtended() ? extended : plain);
      });
    });
  }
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
