#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "platform/socket_events.h"
#include "platform/socket_stream.h"
#include "server/limits.h"
#include "server/ports.h"

namespace chat {

class TClientSocket;
class TCustomWinSocket;

namespace detail {
// What a server-side connection reports to the server socket that accepted it.
class ConnectionOwner {
 public:
  virtual void ConnectionRead(TCustomWinSocket& connection, std::string_view bytes) = 0;
  virtual void ConnectionPeerClosed(TCustomWinSocket& connection) = 0;
  virtual void ConnectionError(Handle handle, TErrorEvent kind, int& code) = 0;
  virtual void ConnectionClosed(TCustomWinSocket& connection) = 0;

 protected:
  ~ConnectionOwner() = default;
};
}  // namespace detail

// One TCP connection of the socket layer (server side, and the base of the
// client connection). Non-blocking; reports through the Qt event loop.
class TCustomWinSocket : public ServerConnection, public detail::Stream {
 public:
  // ServerConnection: see server/ports.h for the contract.
  Handle SocketHandle() const override;
  std::string RemoteAddress() const override;
  void SendText(std::string_view bytes) override;
  void SendShared(const SharedBytes& message) override;
  void SendList(const SharedBytes& list) override;
  void PauseReads(std::chrono::milliseconds delay) override;
  void FlushNow() override;
  void Close() override;

 private:
  friend class TServerSocket;
  // `owner` (not owned) must Abandon() the connection before it goes away.
  TCustomWinSocket(QObject* context, detail::ConnectionOwner* owner, int fd, Handle handle,
                   std::string peer_address, int peer_port);

  void ReadEvent() override;
  void PeerClosed() override;
  void ErrorEvent(Handle handle, TErrorEvent kind, int& code) override;
  void StreamClosed() override;

  detail::ConnectionOwner* const owner_;
  const std::string peer_address_;  // the peer's endpoint when it was accepted
  const int peer_port_;
  bool listed_ = true;            // still in the owner's connection list
  bool release_pending_ = false;  // a deferred release is on its way
};

// The listening socket and its accepted connections. Implements the server
// port; raises OnClientRead, OnClientError and OnClientDisconnect.
class TServerSocket : public QObject, public ServerPort {
  Q_OBJECT
 public:
  static constexpr std::size_t kSendQueueLimit = chat::kSendQueueLimit;

  explicit TServerSocket(QObject* parent = nullptr);
  ~TServerSocket() override;  // closes every socket without events or sending

  // Only the low 16 bits are used. Throws ESocketError
  // "Can't change value while socket is active" while listening.
  void SetPort(int port);
  int Port() const;
  // Dotted IPv4 address to bind; empty binds every local IPv4 address.
  void SetBindAddress(const std::string& address);
  // true: create, bind (SO_REUSEADDR), listen with a backlog of 5. Throws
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
  void Release(ServerConnection& connection) override;
  bool IsHostConnection(const ServerConnection& connection) const override;

  TSocketReadEvent OnClientRead;
  TSocketErrorEvent OnClientError;
  TSocketNotifyEvent OnClientDisconnect;  // the peer's orderly close

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace chat
