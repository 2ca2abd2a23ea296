// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "protocol/fields.h"
#include "protocol/vocabulary.h"

namespace chat {

// The client connection, as the client's handlers see it.
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;

  // True from the connected event until the connection closes.
  virtual bool Connected() const = 0;
  // Queues a whole message; it goes out in order, at the latest when the event
  // loop next waits. Not connected: nothing is sent, no event, no error.
  virtual void SendText(std::string_view bytes) = 0;
  // The handle under which the connection's errors reach the shared error handler.
  virtual Handle SocketHandle() const = 0;

 protected:
  ClientConnection() = default;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;
};

// The window services the client's handlers use. Texts are bytes (Big5); the
// implementation converts where a person reads or types them.
class ClientView {
 public:
  virtual ~ClientView() = default;

  // Active of the server socket: this instance is the host.
  virtual bool ServerActive() const = 0;
  // Text of NAME in the connection dialog, read afresh at each call.
  virtual std::string Nickname() const = 0;
  // ModalResult of the connection dialog := OK.
  virtual void CloseDialog() = 0;
  // Text of TALK, and clearing it.
  virtual std::string TalkText() const = 0;
  virtual void ClearTalk() = 0;
  // Memo1: append one line at the end.
  virtual void AppendChatLine(std::string_view line) = 0;
  // ListBox1: replace every row.
  virtual void SetMembers(const StringList& rows) = 0;

 protected:
  ClientView() = default;
  ClientView(const ClientView&) = delete;
  ClientView& operator=(const ClientView&) = delete;
};

}  // namespace chat
