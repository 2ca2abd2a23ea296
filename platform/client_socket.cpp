// SPDX-License-Identifier: MIT
#include "platform/client_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "platform/handles.h"
#include "platform/local_host.h"
#include "platform/socket_stream.h"
#include "protocol/errors.h"
#include "protocol/messages.h"

namespace chat {

namespace {

// Bound on the client connection's unsent bytes: the wire's shared bound, as
// on the server side.
constexpr std::size_t kClientSendQueueLimit = kSendQueueBound;

// One attempt of the client connection, and the connection it becomes.
class ClientLink final : public detail::StreamHooks {
 public:
  explicit ClientLink(TClientSocket* owner) : owner_(owner) {}
  ~ClientLink() {
    if (stream) stream->Abandon();
  }

  std::shared_ptr<detail::Stream> stream;
  std::string local_address;  // this end, from right after connect() started
  int local_port = 0;

 private:
  void ReadEvent(bool /*resumed*/) override {
    const std::string bytes = stream->Receive();
    if (!bytes.empty() && owner_->OnRead) owner_->OnRead(bytes);
  }
  // The peer's orderly close: not connected any more; OnDisconnect tells.
  void PeerClosed() override {
    stream->Close();
    if (owner_->OnDisconnect) owner_->OnDisconnect();
  }
  void ConnectDone(int so_error) override {
    if (so_error != 0) {
      stream->RaiseError(TErrorEvent::eeConnect, so_error, "connect");
      return;
    }
    stream->SetOpen();
    stream->WatchReads();
    if (owner_->OnConnect) owner_->OnConnect();
  }
  void ErrorEvent(Handle handle, TErrorEvent kind, FailureCause cause, int& code) override {
    if (owner_->OnError) owner_->OnError(handle, kind, cause, code);
  }

  TClientSocket* const owner_;  // outlives the link: it abandons the stream first
};

}  // namespace

struct TClientSocket::Impl {
  std::string address;
  int port = 0;
  std::shared_ptr<ClientLink> link;

  detail::Stream* OpenStream() const {
    return link && link->stream->State() == detail::Stream::Lifecycle::kOpen ? link->stream.get()
                                                                             : nullptr;
  }
  void Abandon() {
    if (link) link->stream->Abandon();
    link.reset();
  }
};

TClientSocket::TClientSocket(QObject* parent) : QObject(parent), impl_(new Impl) {}

TClientSocket::~TClientSocket() { impl_->Abandon(); }

void TClientSocket::SetAddress(const std::string& address) { impl_->address = address; }

void TClientSocket::SetPort(int port) { impl_->port = port; }

void TClientSocket::Open() {
  // One client connection per run: whatever came before goes without a word.
  impl_->Abandon();
  const std::string& address = impl_->address;
  if (address.empty()) {
    int code = kEmptyAddressError;
    // A handle for the report alone: no connection keeps it.
    const Handle handle = detail::NextHandle();
    try {
      if (OnError) OnError(handle, TErrorEvent::eeLookup, FailureCause::kOther, code);
    } catch (...) {
      detail::ReleaseHandle(handle);
      throw;
    }
    detail::ReleaseHandle(handle);
    if (code != 0) throw ESocketError(detail::SocketErrorText(code, "connect"));
    return;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(impl_->port & 0xFFFF));
  if (!IsDottedIPv4(address) || ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    throw ESocketError("'" + address + "' is not a valid IPv4 address");
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ESocketError("Can't create new socket");
  const Handle handle = detail::NextHandle();  // given back by the stream
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto link = std::make_shared<ClientLink>(this);
  link->stream = detail::Stream::Create(this, fd, handle, detail::Stream::Lifecycle::kConnecting,
                                        link.get(), link);
  detail::Stream* const stream = link->stream.get();

  int err = 0;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    err = errno;
    if (err != EINTR) break;
  }
  switch (err) {
    case 0:
    case EINPROGRESS:
      stream->WatchConnect();  // writability ends the attempt either way
      break;
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ETIMEDOUT:
      // Known at once (loopback), reported like a later failure.
      stream->RaiseErrorLater(TErrorEvent::eeConnect, err, "connect");
      break;
    default:
      throw ESocketError(detail::SocketErrorText(err, "connect"));  // the stream closes fd
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    link->local_address = detail::DottedIPv4(local.sin_addr.s_addr);
    link->local_port = ntohs(local.sin_port);
  }
  impl_->link = std::move(link);
}

void TClientSocket::Close() { impl_->Abandon(); }

void TClientSocket::Flush() {
  if (detail::Stream* stream = impl_->OpenStream()) stream->TrySend();
}

std::string TClientSocket::LocalAddress() const {
  return impl_->link ? impl_->link->local_address : std::string();
}

int TClientSocket::LocalPort() const { return impl_->link ? impl_->link->local_port : 0; }

bool TClientSocket::Connected() const { return impl_->OpenStream() != nullptr; }

void TClientSocket::SendText(std::string_view bytes) {
  if (detail::Stream* stream = impl_->OpenStream()) stream->Queue(bytes, kClientSendQueueLimit);
}

Handle TClientSocket::SocketHandle() const {
  return impl_->link ? impl_->link->stream->StreamHandle() : kInvalidHandle;
}

}  // namespace chat
