// SPDX-License-Identifier: MIT
#pragma once

// Private to platform/: one accepted connection of the server socket, as the
// server socket that owns it sees it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fanout.h"
#include "platform/partial_clock.h"
#include "platform/server_socket.h"
#include "platform/socket_stream.h"

namespace chat {

namespace detail {
// What a server-side connection reports to the server socket that accepted it.
class ConnectionOwner {
 public:
  virtual void ConnectionRead(TCustomWinSocket& connection, std::string_view bytes) = 0;
  // A message of the connection stands unfinished: its timeout is watched.
  virtual void ConnectionUnfinished() = 0;
  virtual void ConnectionPeerClosed(TCustomWinSocket& connection) = 0;
  virtual void ConnectionError(Handle handle, TErrorEvent kind, FailureCause cause, int& code) = 0;
  virtual void ConnectionClosed(TCustomWinSocket& connection) = 0;

 protected:
  ~ConnectionOwner() = default;
};
}  // namespace detail

// Where a connection stands in its owner's list.
enum class Listing {
  kListed,          // in the owner's connection list
  kReleasePending,  // closed; a deferred sweep takes it out of the list
  kUnlisted,        // out of the list (released, or the owner stopped listening)
};

struct TCustomWinSocket::Impl final : detail::StreamHooks {
  Impl(detail::ConnectionOwner* owner, std::string peer_address, std::uint32_t peer_ipv4,
       int peer_port)
      : owner(owner),
        peer_address(std::move(peer_address)),
        peer_ipv4(peer_ipv4),
        peer_port(peer_port) {}

  // Once a pause is over the handler goes on with what it holds, and the
  // socket is read again only if it does not pause again; else a step
  // (TServerSocket::kReadStep) at a time, up to a bound per event.
  void ReadEvent(bool resumed) override;
  void PeerClosed() override { owner->ConnectionPeerClosed(*self); }
  void ErrorEvent(Handle handle, TErrorEvent kind, FailureCause cause, int& code) override {
    owner->ConnectionError(handle, kind, cause, code);
  }
  void StreamClosed() override { owner->ConnectionClosed(*self); }
  // Queues a message (a `list` replaces one that waits whole), behind what
  // waits in the fan-out's shards if anything does.
  void Queue(const SharedBytes& message, bool list);

  TCustomWinSocket* self = nullptr;
  std::shared_ptr<detail::Stream> stream;
  detail::ConnectionOwner* const owner;  // not owned; abandons the stream before it goes
  // The peer's endpoint, taken at accept.
  const std::string peer_address;
  const std::uint32_t peer_ipv4;  // network byte order, the key of the per-address count
  const int peer_port;
  Listing listing = Listing::kListed;
  bool counted = true;               // holds its place in the owner's connection counts
  detail::PartialClock partial;      // since when a message has stood unfinished
  detail::Fanout* fanout = nullptr;  // the server's, when its fan-out has shards
};

}  // namespace chat
