// SPDX-License-Identifier: MIT
#pragma once

// A plain blocking TCP peer on 127.0.0.1, driven by the test itself: what it
// sends and reads are raw bytes, with no event loop and no test framework.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace chat::test {

class LoopbackPeer {
 public:
  // Connects to 127.0.0.1:`port` and waits for the connect to complete; from
  // the loopback address `from` (as 127.0.0.2: one of another machine's, to
  // the server) when it is given.
  explicit LoopbackPeer(int port, const std::string& from = std::string());
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;
  ~LoopbackPeer() { Close(); }

  bool connected() const { return connected_; }
  // The errno of a connect that failed.
  int connect_error() const { return connect_error_; }
  int fd() const { return fd_; }
  int LocalPort() const;

  // Sends all of `bytes`; false (errno set) when the socket will not take them.
  bool Send(std::string_view bytes);

  // What has arrived within `wait_ms` (stops early once `want` bytes are in).
  std::string Read(std::size_t want, int wait_ms = 2000);
  // Everything that has arrived now, without waiting.
  std::string ReadNow();
  // The next whole message, up to and with its ESC; empty on a timeout or at
  // the end.
  std::string Next(std::chrono::milliseconds timeout);
  // True when the other end closed the connection with nothing more sent.
  bool ClosedByServer(std::chrono::milliseconds timeout);

  // An orderly close (FIN).
  void Close();
  // A reset (RST): SO_LINGER with a zero timeout, then close.
  void Reset();
  void SetReceiveBuffer(int bytes);

 private:
  // Reads what arrives before the deadline into buffer_; false at the end or
  // on a timeout.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  int connect_error_ = 0;
  std::string buffer_;  // read but not yet taken
  bool eof_ = false;
};

}  // namespace chat::test
