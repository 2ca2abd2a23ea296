// SPDX-License-Identifier: MIT
#include "platform/server_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <sys/epoll.h>

#include <QTimer>

#include "platform/client_socket.h"
#include "platform/fanout.h"
#include "platform/flusher.h"
#include "platform/handles.h"
#include "platform/poller.h"
#include "platform/server_connection.h"
#include "platform/socket_stream.h"
#include "protocol/errors.h"

namespace chat {

namespace {

using Clock = std::chrono::steady_clock;

// How long accepting pauses when the process is out of descriptors, so that a
// listening socket that stays readable does not spin the loop.
constexpr int kAcceptPauseMs = 100;
// Connections taken per readiness of the listening socket.
constexpr int kAcceptBatch = 64;
// Descriptors kept free of connections once the limits are set: the
// listening socket, the event loop's own, the log, a file the program opens.
constexpr std::size_t kReservedDescriptors = 32;
// A dead peer is found within about two minutes: the first probe after a
// minute of silence, then one every ten seconds, six unanswered ones end it.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;
// Keepalive sends no probe while data waits for its acknowledgement; then
// only the retransmissions would end the connection, after a quarter of an
// hour. The same two minutes bound how long sent data may stay
// unacknowledged, so that a member whose machine vanished just after a line
// was sent to it leaves as soon as an idle one does.
constexpr unsigned kUserTimeoutMs =
    (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes) * 1000;
// At most one notice of refused connections per this span, so that a flood
// of connects cannot flood the log.
constexpr auto kRefusedNoticeInterval = std::chrono::seconds(10);
// How often unfinished messages are checked, as a part of the timeout (and
// within these bounds): a timeout is met within a quarter of itself.
constexpr int kPartialChecksPerTimeout = 4;
constexpr auto kPartialCheckMin = std::chrono::milliseconds(100);
constexpr auto kPartialCheckMax = std::chrono::milliseconds(1000);

// Without SetLimits nothing is capped.
ServerLimits NoCaps() {
  ServerLimits limits;
  limits.max_queued = static_cast<std::size_t>(-1);
  limits.max_connections = static_cast<std::size_t>(-1);
  limits.max_per_address = 0;
  limits.partial_timeout = std::chrono::seconds(0);
  return limits;
}

// The fan-out threads asked for, or one per core up to the default's cap;
// within 1 and the most.
std::size_t FanoutThreads(std::size_t asked) {
  const std::size_t threads =
      asked != 0
          ? asked
          : std::min<std::size_t>(std::thread::hardware_concurrency(), kDefaultFanoutThreads);
  return std::clamp<std::size_t>(threads, 1, kMostFanoutThreads);
}

std::size_t SoftDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return static_cast<std::size_t>(-1);
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

// --- TServerSocket ------------------------------------------------------------

struct TServerSocket::Impl final : detail::ConnectionOwner, detail::Poller::Watcher {
  explicit Impl(TServerSocket& owner) : self(owner) {
    QObject::connect(&partial_timer, &QTimer::timeout, &self, [this] { CheckUnfinished(); });
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Listen();
  void StopListening();
  void Accept();
  void PauseAccepting();
  // Why a connection from `ipv4` may not be taken now; empty when it may.
  std::string OverCap(std::uint32_t ipv4) const;
  void Refuse(int fd, const std::string& address, const std::string& reason);
  void ScheduleSweep();
  void Sweep();
  void ReleaseConnection(TCustomWinSocket& connection);
  void Uncount(TCustomWinSocket& connection);
  void WatchUnfinished();
  void CheckUnfinished();
  // Calls `visit` for every connection listed when the walk starts, in
  // order, unless it has been released by then. A visit may release
  // connections (its own, an earlier or a later one): that neither skips
  // nor repeats another.
  template <typename Visit>
  void ForEachListed(Visit&& visit);

  void OnEvents(std::uint32_t /*events*/) override { Accept(); }
  void ConnectionRead(TCustomWinSocket& connection, std::string_view bytes) override;
  void ConnectionUnfinished() override { WatchUnfinished(); }
  void ConnectionPeerClosed(TCustomWinSocket& connection) override;
  void ConnectionError(Handle handle, TErrorEvent kind, FailureCause cause, int& code) override;
  void ConnectionClosed(TCustomWinSocket& connection) override;

  TServerSocket& self;
  int port = 0;
  std::string bind_address;
  int listen_fd = -1;
  int local_port = 0;
  detail::Poller::Interest listen_interest;  // the listening socket in the epoll set
  std::uint64_t listen_generation = 0;       // tells a pause of an earlier listen from this one
  // In the order of acceptance.
  std::vector<std::shared_ptr<TCustomWinSocket>> connections;
  // Taken out of the list, kept in memory until the loop runs the sweep.
  std::vector<std::shared_ptr<TCustomWinSocket>> released;
  bool sweep_scheduled = false;
  bool sweep_waits = false;  // a sweep came during a walk: the walk's end runs it
  // Where each walk under way stands in `connections`: a release moves
  // every later connection down a place, and the walks with them.
  struct Walk {
    std::size_t next = 0;
    std::size_t end = 0;
  };
  std::vector<Walk*> walks;
  const TClientSocket* self_client = nullptr;  // not owned

  ServerLimits limits = NoCaps();
  std::size_t connection_cap = static_cast<std::size_t>(-1);  // max_connections and descriptors
  std::size_t open_connections = 0;
  std::unordered_map<std::uint32_t, std::size_t> per_address;  // open connections per peer
  detail::QueueLedger ledger;  // every send queue of the connections, without a fan-out
  // The connections' queues split into shards filled on several threads;
  // null when one thread fills them all.
  std::unique_ptr<detail::Fanout> fanout;
  std::optional<Clock::time_point> last_refused_notice;
  QTimer partial_timer;  // runs while a message may stand unfinished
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
  // The system's largest queue of connects: a login storm is taken in as fast
  // as the loop accepts, without dropped SYNs and their retries.
  if (::listen(fd, SOMAXCONN) != 0) fail("listen", errno);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  local_port = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0
                   ? ntohs(bound.sin_port)
                   : (port & 0xFFFF);
  try {
    detail::Poller::ForThisThread().Watch(listen_interest, fd, EPOLLIN, this);
  } catch (const ESocketError&) {
    ::close(fd);
    throw;
  }
  listen_fd = fd;
  ++listen_generation;
}

void TServerSocket::Impl::StopListening() {
  if (listen_fd >= 0) {
    detail::Poller::ForThisThread().Forget(listen_interest, listen_fd);
    ::close(listen_fd);
  }
  listen_fd = -1;
  local_port = 0;
}

std::string TServerSocket::Impl::OverCap(std::uint32_t ipv4) const {
  if (open_connections >= connection_cap) {
    return "too many connections (" + std::to_string(connection_cap) + ")";
  }
  if (limits.max_per_address != 0) {
    const auto it = per_address.find(ipv4);
    if (it != per_address.end() && it->second >= limits.max_per_address) {
      return "too many connections from one address (" + std::to_string(limits.max_per_address) +
             ")";
    }
  }
  return std::string();
}

void TServerSocket::Impl::Refuse(int fd, const std::string& address, const std::string& reason) {
  ::close(fd);  // nothing was queued: it never reached the core
  const Clock::time_point now = Clock::now();
  if (last_refused_notice && now - *last_refused_notice < kRefusedNoticeInterval) return;
  last_refused_notice = now;
  if (!self.OnRefused) return;
  detail::Guarded([&] { self.OnRefused(address, reason); });
}

void TServerSocket::Impl::Accept() {
  // A bounded batch per readiness: what is left raises the notifier again on
  // the next pass, so neither a flood of connections nor an error that keeps
  // coming can hold the loop.
  for (int attempt = 0; attempt < kAcceptBatch && listen_fd >= 0; ++attempt) {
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
    const std::string address = detail::DottedIPv4(peer.sin_addr.s_addr);
    if (const std::string reason = OverCap(peer.sin_addr.s_addr); !reason.empty()) {
      Refuse(fd, address, reason);
      continue;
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
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
    std::shared_ptr<TCustomWinSocket> connection(
        new TCustomWinSocket(std::make_unique<TCustomWinSocket::Impl>(
            this, address, peer.sin_addr.s_addr, ntohs(peer.sin_port))));
    TCustomWinSocket::Impl& link = *connection->impl_;
    link.stream = detail::Stream::Create(&self, fd, handle, detail::Stream::Lifecycle::kOpen, &link,
                                         connection);
    if (fanout) {
      fanout->Add(link.stream);
      link.fanout = fanout.get();
    } else {
      link.stream->SetLedger(&ledger);
    }
    ++open_connections;
    ++per_address[peer.sin_addr.s_addr];
    connections.push_back(connection);
    link.stream->WatchReads();
    if (self.OnClientConnect) detail::Guarded([&] { self.OnClientConnect(*connection); });
  }
}

void TServerSocket::Impl::PauseAccepting() {
  detail::Poller::ForThisThread().Watch(listen_interest, listen_fd, 0, this);
  QTimer::singleShot(kAcceptPauseMs, &self, [this, generation = listen_generation] {
    if (listen_fd < 0 || generation != listen_generation) return;
    detail::Poller::ForThisThread().Watch(listen_interest, listen_fd, EPOLLIN, this);
  });
}

void TServerSocket::Impl::ScheduleSweep() {
  if (sweep_scheduled) return;
  sweep_scheduled = true;
  detail::Defer(&self, [this] { Sweep(); });
}

void TServerSocket::Impl::Sweep() {
  sweep_scheduled = false;
  // Not under a walk: its end schedules the sweep again.
  if (!walks.empty()) {
    sweep_waits = true;
    return;
  }
  // Destroyed at the end of this step, after the list is consistent again.
  std::vector<std::shared_ptr<TCustomWinSocket>> gone;
  gone.swap(released);
  const auto first = std::stable_partition(connections.begin(), connections.end(),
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
  // What is owed to the peer (its own leave's answer) goes before the close.
  detail::Guarded([&] { connection.FlushNow(); });
  connection.Close();
  Uncount(connection);
  const auto place = static_cast<std::size_t>(it - connections.begin());
  for (Walk* walk : walks) {
    if (place < walk->next) --walk->next;
    if (place < walk->end) --walk->end;
  }
  released.push_back(std::move(*it));
  connections.erase(it);
  ScheduleSweep();
}

void TServerSocket::Impl::Uncount(TCustomWinSocket& connection) {
  TCustomWinSocket::Impl& link = *connection.impl_;
  if (!link.counted) return;
  link.counted = false;
  --open_connections;
  const auto it = per_address.find(link.peer_ipv4);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
}

void TServerSocket::Impl::WatchUnfinished() {
  if (limits.partial_timeout.count() <= 0 || partial_timer.isActive()) return;
  const auto interval =
      std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(limits.partial_timeout) /
                     kPartialChecksPerTimeout,
                 kPartialCheckMin, kPartialCheckMax);
  partial_timer.start(interval);
}

template <typename Visit>
void TServerSocket::Impl::ForEachListed(Visit&& visit) {
  Walk walk{0, connections.size()};
  walks.push_back(&walk);
  struct EndWalk {
    Impl& impl;
    ~EndWalk() {
      impl.walks.pop_back();
      if (impl.walks.empty() && std::exchange(impl.sweep_waits, false)) impl.ScheduleSweep();
    }
  } end_walk{*this};
  while (walk.next < walk.end) {
    // A connection released during its visit stays in memory, in
    // `released`: the sweep waits for the walks to end.
    visit(*connections[walk.next++]);
  }
}

void TServerSocket::Impl::CheckUnfinished() {
  const Clock::time_point now = Clock::now();
  bool any = false;
  // A timeout's error event may close and release connections.
  ForEachListed([&](TCustomWinSocket& connection) {
    TCustomWinSocket::Impl& link = *connection.impl_;
    // Its rest may wait unread while the handler holds the connection back:
    // the time counts once it is read again.
    if (link.stream->ReadsPaused()) link.partial.Restart(now);
    const auto since = link.partial.Since();
    if (!since || !link.stream->Sending()) return;
    if (now - *since < limits.partial_timeout) {
      any = true;
      return;
    }
    link.partial.Stop();
    detail::Guarded([&] {
      connection.FlushNow();  // what it is owed goes before the close
      link.stream->RaiseError(TErrorEvent::eeReceive, ETIMEDOUT, "recv");
    });
  });
  if (!any) partial_timer.stop();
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
  // Queues the release unless the handler has released it; what the handler
  // queued goes first.
  if (connection.impl_->stream->Sending()) connection.FlushNow();
  connection.Close();
}

void TServerSocket::Impl::ConnectionError(Handle handle, TErrorEvent kind, FailureCause cause,
                                          int& code) {
  if (self.OnClientError) self.OnClientError(handle, kind, cause, code);
}

void TServerSocket::Impl::ConnectionClosed(TCustomWinSocket& connection) {
  Uncount(connection);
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

void TServerSocket::SetLimits(const ServerLimits& limits) {
  impl_->limits = limits;
  const std::size_t descriptors = SoftDescriptorLimit();
  const std::size_t usable =
      descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 1;
  impl_->connection_cap = std::min(limits.max_connections, usable);
  impl_->ledger.SetBudget(limits.max_queued);
  const std::size_t threads = FanoutThreads(limits.threads);
  const std::size_t shards = impl_->fanout ? impl_->fanout->Shards() : 1;
  if (threads != shards && impl_->connections.empty() && impl_->released.empty()) {
    impl_->fanout.reset();
    if (threads > 1) {
      impl_->fanout = std::make_unique<detail::Fanout>(threads, kSendQueueLimit);
      detail::Flusher::ForThisThread().UseThreads(threads);
    }
  }
  if (impl_->fanout) impl_->fanout->Ledgers().SetBudget(limits.max_queued);
  if (limits.partial_timeout.count() <= 0) impl_->partial_timer.stop();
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
    impl_->Uncount(*connection);
    impl_->released.push_back(connection);
  }
  impl_->connections.clear();
  for (Impl::Walk* walk : impl_->walks) *walk = Impl::Walk{};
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
  // A nested error event closes connections but leaves them listed (until
  // the sweep); a release takes one out of the list, and out of the walk.
  impl_->ForEachListed([&](TCustomWinSocket& connection) { visit(connection); });
}

void TServerSocket::SendToEach(const SharedBytes& plain, const SharedBytes& extended) {
  if (impl_->fanout && impl_->fanout->Spreads()) {
    impl_->fanout->SendToEach(plain, extended);
    return;
  }
  ServerPort::SendToEach(plain, extended);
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

std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1)
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace chat
