#include "platform/server_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <utility>

#include <QSocketNotifier>
#include <QTimer>

#include "platform/client_socket.h"
#include "protocol/errors.h"

namespace chat {

namespace {

// How long accepting pauses when the process is out of descriptors, so that a
// listening socket that stays readable does not spin the loop.
constexpr int kAcceptPauseMs = 100;
// Connections taken per readiness of the listening socket.
constexpr int kAcceptBatch = 64;

}  // namespace

// --- TCustomWinSocket ---------------------------------------------------------

TCustomWinSocket::TCustomWinSocket(QObject* context, detail::ConnectionOwner* owner, int fd,
                                   Handle handle, std::string peer_address, int peer_port)
    : detail::Stream(context, fd, handle, State::kOpen),
      owner_(owner),
      peer_address_(std::move(peer_address)),
      peer_port_(peer_port) {}

Handle TCustomWinSocket::SocketHandle() const { return StreamHandle(); }

std::string TCustomWinSocket::RemoteAddress() const {
  if (StreamState() == State::kClosed) return std::string();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(Descriptor(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    throw ESocketError(detail::SocketErrorText(errno, "getpeername"));
  }
  return detail::DottedIPv4(peer.sin_addr.s_addr);
}

void TCustomWinSocket::SendText(std::string_view bytes) {
  Queue(bytes, TServerSocket::kSendQueueLimit);
}

void TCustomWinSocket::SendShared(const SharedBytes& message) { SendText(*message); }

void TCustomWinSocket::SendList(const SharedBytes& list) { SendText(*list); }

void TCustomWinSocket::PauseReads(std::chrono::milliseconds /*delay*/) {}

void TCustomWinSocket::FlushNow() { TrySend(); }

void TCustomWinSocket::Close() { detail::Stream::Close(); }

void TCustomWinSocket::ReadEvent() {
  const std::string bytes = Receive();
  if (!bytes.empty()) owner_->ConnectionRead(*this, bytes);
}

void TCustomWinSocket::PeerClosed() { owner_->ConnectionPeerClosed(*this); }

void TCustomWinSocket::ErrorEvent(Handle handle, TErrorEvent kind, int& code) {
  owner_->ConnectionError(handle, kind, code);
}

void TCustomWinSocket::StreamClosed() { owner_->ConnectionClosed(*this); }

// --- TServerSocket ------------------------------------------------------------

struct TServerSocket::Impl final : detail::ConnectionOwner {
  explicit Impl(TServerSocket& owner) : self(owner) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Listen();
  void StopListening();
  void Accept();
  void PauseAccepting();
  void ScheduleSweep();
  void Sweep();
  void ReleaseConnection(TCustomWinSocket& connection);

  void ConnectionRead(TCustomWinSocket& connection, std::string_view bytes) override;
  void ConnectionPeerClosed(TCustomWinSocket& connection) override;
  void ConnectionError(Handle handle, TErrorEvent kind, int& code) override;
  void ConnectionClosed(TCustomWinSocket& connection) override;

  TServerSocket& self;
  int port = 0;
  std::string bind_address;
  int listen_fd = -1;
  int local_port = 0;
  QSocketNotifier* accept_notifier = nullptr;  // child of self while listening
  // In the order of acceptance.
  std::vector<std::shared_ptr<TCustomWinSocket>> connections;
  // Taken out of the list, kept in memory until the loop runs the sweep.
  std::vector<std::shared_ptr<TCustomWinSocket>> released;
  bool sweep_scheduled = false;
  const TClientSocket* self_client = nullptr;  // not owned
};

void TServerSocket::Impl::Listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ESocketError("Can't create new socket");
  const auto fail = [fd](const char* api, int err) {
    ::close(fd);
    throw ESocketError(detail::SocketErrorText(err, api));
  };
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!bind_address.empty() && ::inet_pton(AF_INET, bind_address.c_str(), &address.sin_addr) != 1) {
    fail("bind", EINVAL);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail("bind", errno);
  }
  if (::listen(fd, 5) != 0) fail("listen", errno);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  local_port = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0
                   ? ntohs(bound.sin_port)
                   : (port & 0xFFFF);
  listen_fd = fd;
  accept_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &self);
  QObject::connect(accept_notifier, &QSocketNotifier::activated, &self, [this] { Accept(); });
}

void TServerSocket::Impl::StopListening() {
  delete accept_notifier;
  accept_notifier = nullptr;
  if (listen_fd >= 0) ::close(listen_fd);
  listen_fd = -1;
  local_port = 0;
}

void TServerSocket::Impl::Accept() {
  // A bounded batch per readiness: what is left raises the notifier again on
  // the next pass, so neither a flood of connections nor an error that keeps
  // coming can hold the loop.
  for (int attempt = 0; attempt < kAcceptBatch; ++attempt) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        PauseAccepting();
        return;
      }
      continue;  // a connection that failed before its accept is dropped
    }
    Handle handle;
    try {
      handle = detail::NextHandle();
    } catch (const ESocketError&) {
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::shared_ptr<TCustomWinSocket> connection(new TCustomWinSocket(
        &self, this, fd, handle, detail::DottedIPv4(peer.sin_addr.s_addr), ntohs(peer.sin_port)));
    connections.push_back(connection);
    connection->WatchReads();
  }
}

void TServerSocket::Impl::PauseAccepting() {
  accept_notifier->setEnabled(false);
  QTimer::singleShot(kAcceptPauseMs, accept_notifier,
                     [notifier = accept_notifier] { notifier->setEnabled(true); });
}

void TServerSocket::Impl::ScheduleSweep() {
  if (sweep_scheduled) return;
  sweep_scheduled = true;
  detail::Defer(&self, [this] { Sweep(); });
}

void TServerSocket::Impl::Sweep() {
  sweep_scheduled = false;
  // Destroyed at the end of this step, after the list is consistent again.
  std::vector<std::shared_ptr<TCustomWinSocket>> gone;
  gone.swap(released);
  const auto first = std::stable_partition(
      connections.begin(), connections.end(),
      [](const std::shared_ptr<TCustomWinSocket>& c) { return !c->release_pending_; });
  for (auto it = first; it != connections.end(); ++it) {
    (*it)->listed_ = false;
    gone.push_back(std::move(*it));
  }
  connections.erase(first, connections.end());
}

void TServerSocket::Impl::ReleaseConnection(TCustomWinSocket& connection) {
  const auto it = std::find_if(
      connections.begin(), connections.end(),
      [&connection](const std::shared_ptr<TCustomWinSocket>& c) { return c.get() == &connection; });
  if (it == connections.end()) return;
  connection.listed_ = false;
  connection.Close();
  released.push_back(std::move(*it));
  connections.erase(it);
  ScheduleSweep();
}

void TServerSocket::Impl::ConnectionRead(TCustomWinSocket& connection, std::string_view bytes) {
  if (self.OnClientRead) self.OnClientRead(connection, bytes);
}

void TServerSocket::Impl::ConnectionPeerClosed(TCustomWinSocket& connection) {
  if (!self.OnClientDisconnect) {
    ReleaseConnection(connection);
    return;
  }
  self.OnClientDisconnect(connection);
  connection.Close();  // queues the release unless the handler has released it
}

void TServerSocket::Impl::ConnectionError(Handle handle, TErrorEvent kind, int& code) {
  if (self.OnClientError) self.OnClientError(handle, kind, code);
}

void TServerSocket::Impl::ConnectionClosed(TCustomWinSocket& connection) {
  if (!connection.listed_ || connection.release_pending_) return;
  connection.release_pending_ = true;
  ScheduleSweep();
}

TServerSocket::TServerSocket(QObject* parent) : QObject(parent), impl_(new Impl(*this)) {}

TServerSocket::~TServerSocket() {
  impl_->StopListening();
  for (auto* list : {&impl_->connections, &impl_->released}) {
    for (const auto& connection : *list) connection->Abandon();
    list->clear();
  }
}

void TServerSocket::SetPort(int port) {
  if (port == impl_->port) return;
  if (Active()) throw ESocketError("Can't change value while socket is active");
  impl_->port = port;
}

int TServerSocket::Port() const { return impl_->port; }

void TServerSocket::SetBindAddress(const std::string& address) {
  if (address == impl_->bind_address) return;
  if (Active()) throw ESocketError("Can't change value while socket is active");
  impl_->bind_address = address;
}

void TServerSocket::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    impl_->Listen();
    return;
  }
  impl_->StopListening();
  // Closed without events; kept in memory until the loop runs again, since a
  // caller's frame may still hold one of them.
  for (const auto& connection : impl_->connections) {
    connection->listed_ = false;
    connection->Abandon();
    impl_->released.push_back(connection);
  }
  impl_->connections.clear();
  impl_->ScheduleSweep();
}

bool TServerSocket::Active() const { return impl_->listen_fd >= 0; }

int TServerSocket::LocalPort() const { return impl_->local_port; }

void TServerSocket::SetSelfClient(const TClientSocket* client) { impl_->self_client = client; }

std::size_t TServerSocket::ConnectionCount() const { return impl_->connections.size(); }

ServerConnection& TServerSocket::Connection(std::size_t index) {
  return *impl_->connections.at(index);
}

void TServerSocket::ForEachConnection(const ConnectionVisitor& visit) {
  // By index over the count taken now: a nested error event closes
  // connections but leaves them listed; a release takes one out of the list,
  // and the walk then steps over its index.
  const std::size_t count = impl_->connections.size();
  for (std::size_t i = 0; i < count && i < impl_->connections.size(); ++i) {
    visit(*impl_->connections[i]);
  }
}

void TServerSocket::Release(ServerConnection& connection) {
  if (auto* ours = dynamic_cast<TCustomWinSocket*>(&connection)) impl_->ReleaseConnection(*ours);
}

bool TServerSocket::IsHostConnection(const ServerConnection& connection) const {
  const auto* ours = dynamic_cast<const TCustomWinSocket*>(&connection);
  const TClientSocket* client = impl_->self_client;
  if (!ours || !client || ours->StreamState() == detail::Stream::State::kClosed) return false;
  const std::string local = client->LocalAddress();
  return !local.empty() && ours->peer_address_ == local && ours->peer_port_ == client->LocalPort();
}

}  // namespace chat
