// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>

#include <QObject>

#include "client/client_port.h"
#include "platform/socket_events.h"

namespace chat {

// The client connection: one non-blocking TCP connection to a dotted IPv4
// address. Implements ClientConnection; raises OnConnect, OnRead, OnError and
// OnDisconnect (the peer's orderly close, after the connection has closed).
class TClientSocket : public QObject, public ClientConnection {
  Q_OBJECT
 public:
  explicit TClientSocket(QObject* parent = nullptr);
  ~TClientSocket() override;  // closes without events and without sending

  void SetAddress(const std::string& address);  // dotted IPv4 text, not looked up
  void SetPort(int port);                       // low 16 bits used
  // Starts a connection attempt and returns at once; abandons an attempt still
  // pending. Empty address: OnError (eeLookup, 1110) before returning. Not
  // dotted IPv4: throws ESocketError. A connect that fails at once throws
  // "Windows socket error: ... on API 'connect'"; a later failure raises
  // OnError (eeConnect, errno).
  void Open();
  void Close();  // without events and without sending
  // Hands what is queued to the socket now, as far as it takes it without
  // waiting (used on the way out, so that the leave leaves before exit).
  void Flush();

  // This end's address and port once an attempt has started (for the host check).
  std::string LocalAddress() const;
  int LocalPort() const;

  // ClientConnection
  bool Connected() const override;
  void SendText(std::string_view bytes) override;
  Handle SocketHandle() const override;

  TClientNotifyEvent OnConnect;
  TClientReadEvent OnRead;
  TSocketErrorEvent OnError;
  TClientNotifyEvent OnDisconnect;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace chat
