#pragma once

#include <functional>
#include <memory>
#include <string>

#include "protocol/vocabulary.h"

namespace chat {

class ClientView;
class TClientSocket;

// The member's side of a chat room: the client connection and the client
// core, with every event wired to its handler. A failure that escapes a
// handler goes to `notices`' error box. `view` and `notices` must outlive it.
class ClientSession {
 public:
  // Where the connection's errors go: the program's one error handler. It
  // sets `error_code` to 0 when it has handled the error.
  using ErrorHandler = std::function<void(Handle handle, TErrorEvent kind, int& error_code)>;

  ClientSession(ClientView& view, Notices& notices, ErrorHandler on_error);
  ~ClientSession();  // closes without events and without sending
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Opens the connection to dotted IPv4 `address` at `port`; the login goes
  // out once it is made. Throws ESocketError for an address that is not
  // dotted IPv4 or a connect that fails at once; an empty address raises the
  // error event (1110) instead.
  void Connect(const std::string& address, int port);
  // The SAY action: sends TALK when connected and clears it.
  void Say();
  // The way out: sends the leave when connected (once per connection) and
  // hands it to the system before returning, since the program ends next.
  void Leave();
  bool Connected() const;
  // This end's port once an attempt has started; 0 before.
  int LocalPort() const;

  // The connection itself, for the host side's recognition of its own.
  const TClientSocket& Socket() const;

 private:
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

}  // namespace chat
