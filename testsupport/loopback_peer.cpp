// SPDX-License-Identifier: MIT
#include "testsupport/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace chat::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait for ever". Fractions are cut off:
// with 0.9 ms left the result is 0, and poll only looks without waiting.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is readable or the deadline passes.
bool WaitReadable(int fd, Clock::time_point deadline) {
  // Each pass works out the time left anew, so a signal that interrupts poll does not lengthen the
  // wait.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

LoopbackPeer::LoopbackPeer(int port, const std::string& from)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!from.empty()) {
    // The port stays 0, so the kernel picks a free one; only the source address is fixed. The bind
    // has to come before the connect, which would otherwise choose the address itself.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1) {
      // inet_pton returns 0 for malformed text and leaves errno alone, so the reason is given
      // here.
      connect_error_ = EINVAL;
      return;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      connect_error_ = errno;
      return;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!connected_) connect_error_ = errno;
}

int LoopbackPeer::LocalPort() const {
  // Zeroed first, so a failed getsockname gives port 0.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
  return ntohs(local.sin_port);
}

bool LoopbackPeer::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an EPIPE error; without it SIGPIPE would end the test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string LoopbackPeer::Read(std::size_t want, int wait_ms) {
  // Bytes that Fill left behind come first, so Read can follow Next without losing any. The result
  // may be longer than `want`, since one recv takes up to 64 KiB.
  std::string got = std::move(buffer_);
  buffer_.clear();
  const auto end = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (got.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string LoopbackPeer::ReadNow() {
  std::string got = std::move(buffer_);
  buffer_.clear();
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string LoopbackPeer::Next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Only one message is taken: with "ab ESC cd" buffered, "ab ESC" is returned and "cd" stays
    // for the next call. A message without its ESC also stays buffered when the time runs out.
    if (const auto end = buffer_.find('\x1B'); end != std::string::npos) {
      std::string message = buffer_.substr(0, end + 1);
      buffer_.erase(0, end + 1);
      return message;
    }
    if (!Fill(deadline)) return std::string();
  }
}

bool LoopbackPeer::ClosedByServer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Bytes that arrive meanwhile stay in buffer_ and make the answer false, as do bytes left there
  // earlier. Fill also fails on a timeout, so eof_ is what tells a close from silence.
  while (Fill(deadline)) {
  }
  return eof_ && buffer_.empty();
}

bool LoopbackPeer::Fill(Clock::time_point deadline) {
  if (eof_ || !WaitReadable(fd_, deadline)) return false;
  char chunk[4096];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    // A recv error, such as a reset, counts as the end too.
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

void LoopbackPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close() do nothing; the destructor calls it again after an explicit Close() or
  // Reset().
  fd_ = -1;
}

void LoopbackPeer::Reset() {
  // Must be set before the close: on, with zero seconds, makes close drop unsent data and send RST
  // instead of FIN.
  const linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Close();
}

void LoopbackPeer::SetReceiveBuffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace chat::test
