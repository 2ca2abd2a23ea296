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
#include "platform/socket_stream.h"
#include "protocol/errors.h"

namespace chat {

namespace {

// How long accepting pauses when the process is out of descriptors, so that a
// listening socket that stays readable does not spin the loop.
constexpr int kAcceptPauseMs = 100;
// Connections taken per readiness of the listening socket.
constexpr int kAcceptBatch = 64;

}  // namespace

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

// --- TCustomWinSocket ---------------------------------------------------------

// Where a connection stands in its owner's list.
enum class Listing {
  kListed,          // in the owner's connection list
  kReleasePending,  // closed; a deferred sweep takes it out of the list
  kUnlisted,        // out of the list (released, or the owner stopped listening)
};

struct TCustomWinSocket::Impl final : detail::StreamHooks {
  Impl(detail::ConnectionOwner* owner, std::string peer_address, int peer_port)
      : owner(owner), peer_address(std::move(peer_address)), peer_port(peer_port) {}

  void ReadEvent() override {
    const std::string bytes = stream->Receive();
    if (!bytes.empty()) owner->ConnectionRead(*self, bytes);
  }
  void PeerClosed() override { owner->ConnectionPeerClosed(*self); }
  void ErrorEvent(Handle handle, TErrorEvent kind, int& code) override {
    owner->ConnectionError(handle, kind, code);
  }
  void StreamClosed() override { owner->ConnectionClosed(*self); }

  TCustomWinSocket* self = nullptr;
  std::shared_ptr<detail::Stream> stream;
  detail::ConnectionOwner* const owner;  // not owned; abandons the stream before it goes
  const std::string peer_address;        // the peer's endpoint when it was accepted
  const int peer_port;
  Listing listing = Listing::kListed;
};

TCustomWinSocket::TCustomWinSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->self = this;
}

TCustomWinSocket::~TCustomWinSocket() {
  if (impl_->stream) impl_->stream->Abandon();
}

Handle TCustomWinSocket::SocketHandle() const { return impl_->stream->StreamHandle(); }

std::string TCustomWinSocket::RemoteAddress() const {
  if (impl_->stream->State() == detail::Stream::Lifecycle::kClosed) return std::string();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(Descriptor(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    throw ESocketError(detail::SocketErrorText(errno, "getpeername"));
  }
  return detail::DottedIPv4(peer.sin_addr.s_addr);
}

void TCustomWinSocket::SendText(std::string_view bytes) {
  impl_->stream->Queue(bytes, TServerSocket::kSendQueueLimit);
}

void TCustomWinSocket::SendShared(const SharedBytes& message) { SendText(*message); }

void TCustomWinSocket::SendList(const SharedBytes& list) { SendText(*list); }

void TCustomWinSocket::PauseReads(std::chrono::milliseconds /*delay*/) {}

void TCustomWinSocket::FlushNow() { impl_->stream->TrySend(); }

void TCustomWinSocket::Close() { impl_->stream->Close(); }

int TCustomWinSocket::Descriptor() const { return impl_->stream->Descriptor(); }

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
        std::make_unique<TCustomWinSocket::Impl>(this, detail::DottedIPv4(peer.sin_addr.s_addr),
                                                 ntohs(peer.sin_port))));
    TCustomWinSocket::Impl& link = *connection->impl_;
    link.stream = detail::Stream::Create(&self, fd, handle, detail::Stream::Lifecycle::kOpen,
                                         &link, connection);
    connections.push_back(connection);
    link.stream->WatchReads();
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
      [](const std::shared_ptr<TCustomWinSocket>& c) {
        return c->impl_->listing != Listing::kReleasePending;
      });
  for (auto it = first; it != connections.end(); ++it) {
    (*it)->impl_->listing = Listing::kUnlisted;
    gone.push_back(std::move(*it));
  }
  connections.erase(first, connections.end());
}

void TServerSocket::Impl::ReleaseConnection(TCustomWinSocket& connection) {
  const auto it = std::find_if(
      connections.begin(), connections.end(),
      [&connection](const std::shared_ptr<TCustomWinSocket>& c) { return c.get() == &connection; });
  if (it == connections.end()) return;
  connection.impl_->listing = Listing::kUnlisted;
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
  if (connection.impl_->listing != Listing::kListed) return;
  connection.impl_->listing = Listing::kReleasePending;
  ScheduleSweep();
}

TServerSocket::TServerSocket(QObject* parent) : QObject(parent), impl_(new Impl(*this)) {}

TServerSocket::~TServerSocket() {
  impl_->StopListening();
  for (auto* list : {&impl_->connections, &impl_->released}) {
    for (const auto& connection : *list) connection->impl_->stream->Abandon();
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
    connection->impl_->listing = Listing::kUnlisted;
    connection->impl_->stream->Abandon();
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
  if (!ours || !client || ours->impl_->stream->State() == detail::Stream::Lifecycle::kClosed) {
    return false;
  }
  const std::string local = client->LocalAddress();
  return !local.empty() && ours->impl_->peer_address == local &&
         ours->impl_->peer_port == client->LocalPort();
}

}  // namespace chat
