// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "platform/socket_events.h"
#include "server/limits.h"
#include "server/ports.h"

namespace chat {

class TClientSocket;
class TServerSocket;

// One accepted TCP connection of the server socket. Non-blocking; reports
// through the Qt event loop. Owned by the TServerSocket that accepted it.
class TCustomWinSocket final : public ServerConnection,
                               public std::enable_shared_from_this<TCustomWinSocket> {
 public:
  ~TCustomWinSocket() override;  // closes the socket without events

  // ServerConnection: see server/ports.h for the contract.
  Handle SocketHandle() const override;
  std::string RemoteAddress() const override;
  void SendShared(const SharedBytes& message) override;
  void SendList(const SharedBytes& list) override;
  void PauseReads(std::chrono::milliseconds delay) override;
  void NoteUnfinished(MessageReader::Unfinished unfinished) override;
  void FlushNow() override;
  void Close() override;
  void SetExtended(bool extended) override;

  // The socket's descriptor (for socket options), -1 once closed.
  int Descriptor() const;

 private:
  friend class TServerSocket;
  struct Impl;
  explicit TCustomWinSocket(std::unique_ptr<Impl> impl);

  const std::unique_ptr<Impl> impl_;
};

// The listening socket and its accepted connections. Implements the server
// port; raises OnClientRead, OnClientError and OnClientDisconnect.
class TServerSocket : public QObject, public ServerPort {
  Q_OBJECT
 public:
  static constexpr std::size_t kSendQueueLimit = chat::kSendQueueLimit;
  // What a read hands OnClientRead at a time: a few hundred chat lines. A
  // handler that holds messages back pauses the connection, and then nothing
  // more is read (ServerConnection::PauseReads), so what a flooding
  // connection costs stays this much beyond its unfinished message.
  static constexpr std::size_t kReadStep = std::size_t{16} << 10;

  explicit TServerSocket(QObject* parent = nullptr);
  ~TServerSocket() override;  // closes every socket without events or sending

  // Only the low 16 bits are used. Throws ESocketError
  // "Can't change value while socket is active" while listening.
  void SetPort(int port);
  int Port() const;
  // Dotted IPv4 address to bind; empty binds every local IPv4 address.
  void SetBindAddress(const std::string& address);
  // The bounds of the room (server/limits.h): connections at once, per
  // address, all send queues together, how long a message may stay
  // unfinished, and the threads of the fan-out. Until it is called nothing is
  // capped (beyond each queue's kSendQueueLimit) and the loop's thread fills
  // every queue; from then on max_connections is also held below what the
  // process's descriptors allow. May be called while listening; the budget
  // of the queues counts the connections accepted after it, and the threads
  // change only while no connection is open.
  void SetLimits(const ServerLimits& limits);
  // true: create, bind (SO_REUSEADDR), listen with a backlog of SOMAXCONN. Throws
  // ESocketError "Can't create new socket" or
  // "Windows socket error: <strerror> (<errno>), on API 'bind'|'listen'".
  void SetActive(bool active);
  bool Active() const;
  // The port actually bound (useful with port 0).
  int LocalPort() const;

  // The host's own client connection, recognised among the accepted ones by
  // its endpoint. Not owned; may be null.
  void SetSelfClient(const TClientSocket* client);

  // The listed connections, in the order of acceptance.
  std::size_t ConnectionCount() const;
  ServerConnection& Connection(std::size_t index);

  // ServerPort
  void ForEachConnection(const ConnectionVisitor& visit) override;
  void SendToEach(const SharedBytes& plain, const SharedBytes& extended) override;
  void Release(ServerConnection& connection) override;
  bool IsHostConnection(const ServerConnection& connection) const override;

  TSocketReadEvent OnClientRead;
  TSocketErrorEvent OnClientError;
  TSocketNotifyEvent OnClientConnect;     // a connection accepted, before any of its reads
  TSocketNotifyEvent OnClientDisconnect;  // the peer's orderly close
  TRefusedEvent OnRefused;                // a connection over a cap was closed

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the process's soft limit of open descriptors to its hard limit (a
// room of thousands holds one per member); returns the limit now in force.
// Call once, at start.
std::size_t RaiseDescriptorLimit();

}  // namespace chat
