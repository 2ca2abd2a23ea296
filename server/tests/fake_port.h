// SPDX-License-Identifier: MIT
#pragma once

// In-memory stand-ins for the socket layer and the boxes, for tests of the
// server core. They behave like the real port where the core relies on it:
// a handle is never that of a connection not yet gone (here none is given
// twice), a closed connection reports kInvalidHandle and stays listed until
// released, and a failing send raises the error event nested inside SendText,
// marks the connection failed first (so the handler's own broadcast cannot
// fail it again) and closes it once the handler returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/errors.h"
#include "server/ports.h"
#include "testsupport/bytes.h"
#include "testsupport/fake_notices.h"

namespace chat::test {

using Sent = std::vector<Bytes>;

class FakePort;

class FakeConnection : public ServerConnection {
 public:
  FakeConnection(FakePort& port, Handle handle, std::string address)
      : port_(port), handle_(handle), address_(std::move(address)) {}

  Handle SocketHandle() const override {
    Touch();
    return closed_ ? kInvalidHandle : handle_;
  }
  std::string RemoteAddress() const override {
    Touch();
    return closed_ ? std::string() : address_;
  }
  // What SendShared and SendList record: a copy of the bytes, as sent.
  void SendText(std::string_view bytes);
  void SendShared(const SharedBytes& message) override {
    shared.push_back(message);
    SendText(*message);
  }
  void SendList(const SharedBytes& list) override {
    shared.push_back(list);
    SendText(*list);
  }
  void PauseReads(std::chrono::milliseconds delay) override {
    Touch();
    pauses.push_back(delay);
  }
  void NoteUnfinished(MessageReader::Unfinished state) override {
    Touch();
    unfinished.push_back(state);
  }
  void FlushNow() override;
  void Close() override {
    Touch();
    closed_ = true;
  }

  // The handle it was given, whatever its state.
  Handle Id() const { return handle_; }
  bool Closed() const { return closed_; }
  bool Released() const { return released_; }
  bool Failed() const { return failed_; }

  Sent sent;                                          // every message it was sent, in order
  std::vector<SharedBytes> shared;                    // every SendShared and SendList, in order
  std::vector<std::chrono::milliseconds> pauses;      // every PauseReads, in order
  std::vector<MessageReader::Unfinished> unfinished;  // every NoteUnfinished, in order
  bool host = false;                                  // the host's own client connection
  int fail_after_sends = -1;  // sends it takes before its next one fails; -1: never
  int error_code = 105;       // the code of its send failure (ENOBUFS)

 private:
  friend class FakePort;
  void Touch() const;

  FakePort& port_;
  const Handle handle_;
  const std::string address_;
  bool closed_ = false;
  bool failed_ = false;
  bool released_ = false;
};

class FakePort : public ServerPort {
 public:
  using ErrorHandler = std::function<void(Handle, TErrorEvent, FailureCause, int&)>;

  FakeConnection& Accept(std::string address = "192.168.0.9") {
    auto connection = std::make_unique<FakeConnection>(*this, next_handle_++, std::move(address));
    FakeConnection& result = *connection;
    list_.push_back(connection.get());
    owned_.push_back(std::move(connection));
    return result;
  }

  // Raises `connection`'s error event as the socket layer does: marked
  // failed, the handler, then closed.
  void RaiseError(FakeConnection& connection, TErrorEvent kind, int code,
                  FailureCause cause = FailureCause::kOther) {
    connection.failed_ = true;
    int error_code = code;
    on_error(connection.handle_, kind, cause, error_code);
    codes_left.push_back(error_code);
    connection.closed_ = true;
  }

  std::size_t ConnectionCount() const { return list_.size(); }
  // Over the connections listed at the start; one released meanwhile is
  // skipped (the fakes stay in memory), and no other with it.
  void ForEachConnection(const ConnectionVisitor& visit) override {
    const std::vector<FakeConnection*> walk = list_;
    for (FakeConnection* connection : walk) {
      if (!connection->released_) visit(*connection);
    }
  }
  void Release(ServerConnection& connection) override {
    auto& fake = static_cast<FakeConnection&>(connection);
    fake.Touch();
    std::erase(list_, &fake);
    fake.closed_ = true;
    fake.released_ = true;  // kept in memory, so that a late use is seen
    log.push_back("release " + std::to_string(fake.handle_));
  }
  bool IsHostConnection(const ServerConnection& connection) const override {
    return static_cast<const FakeConnection&>(connection).host;
  }

  ErrorHandler on_error;
  std::vector<std::string> log;  // releases, flushes and sends, in order
  std::vector<int> codes_left;   // error_code after each handler returned
  int late_uses = 0;             // calls on a connection after its release

 private:
  friend class FakeConnection;
  Handle next_handle_ = 1;
  std::vector<FakeConnection*> list_;
  std::vector<std::unique_ptr<FakeConnection>> owned_;
};

inline void FakeConnection::Touch() const {
  if (released_) ++port_.late_uses;
}

inline void FakeConnection::FlushNow() {
  Touch();
  port_.log.push_back("flush " + std::to_string(handle_));
}

inline void FakeConnection::SendText(std::string_view bytes) {
  Touch();
  if (closed_ || failed_) return;
  if (fail_after_sends == 0) {
    fail_after_sends = -1;
    port_.RaiseError(*this, TErrorEvent::eeSend, error_code, FailureCause::kSlowConsumer);
    return;
  }
  if (fail_after_sends > 0) --fail_after_sends;
  sent.push_back(Bytes{std::string(bytes)});
  port_.log.push_back("send " + std::to_string(handle_));
}

}  // namespace chat::test
