// SPDX-License-Identifier: MIT
#pragma once

// Shared by the socket tests, over what every test has (testsupport: the
// application object, RunUntil and RunFor, a plain blocking loopback peer,
// a child process): an idle loop as a program runs it, a reader thread, the
// listen helper in a process of its own, and a connect not waited for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QEventLoop>
#include <QTimer>

#include "testsupport/event_loop.h"
#include "testsupport/loopback_peer.h"
#include "testsupport/server_process.h"

namespace chat::test {

using Peer = LoopbackPeer;

// Runs the event loop for `span` the way a program does, blocking until
// events come (RunUntil keeps polling): for measuring an idle loop.
inline void RunBlockingFor(std::chrono::milliseconds span) {
  App();
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

// Reads a socket in a thread of its own until `want` bytes have come, the
// peer closes, or `limit` passes: a reader that keeps reading whatever the
// event loop of the test does.
class Drain {
 public:
  Drain(int fd, std::size_t want, std::chrono::milliseconds limit = std::chrono::seconds(60))
      : thread_([this, fd, want, limit] {
          const auto end = std::chrono::steady_clock::now() + limit;
          char buffer[65536];
          while (got_ < want && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n > 0) got_ += static_cast<std::size_t>(n);
          }
          done_ = true;
        }) {}
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  ~Drain() { thread_.join(); }

  std::size_t got() const { return got_; }
  bool done() const { return done_; }

 private:
  std::atomic<std::size_t> got_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: starts once the counters exist
};

// A server socket in a process of its own (platform_listen_helper, whose
// path the test program gets as CHAT_LISTEN_HELPER).
class HelperProcess {
 public:
  HelperProcess(const char* path, const std::vector<std::string>& arguments)
      : process_(path, ServerProcess::ErrorOutput::kShared) {
    if (!process_.Start(arguments)) return;
    // The helper's one line: "port P limit L".
    const std::string line = process_.ReadLine().value_or("");
    unsigned long long limit = 0;
    if (std::sscanf(line.c_str(), "port %d limit %llu", &port_, &limit) == 2) limit_ = limit;
  }

  int port() const { return port_; }
  // The helper's next line after the first, if one comes in time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    return process_.ReadLine(timeout);
  }
  // The helper's soft descriptor limit once it had set it up.
  unsigned long long limit() const { return limit_; }
  // User and system CPU time the process has used, in seconds; -1 if unknown.
  double CpuSeconds() const { return ProcessCpuSeconds(process_.Pid()).value_or(-1); }

 private:
  ServerProcess process_;
  int port_ = 0;
  unsigned long long limit_ = 0;
};

// A connect that is not waited for: it may sit in the listen queue.
inline int ConnectWithoutWaiting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

}  // namespace chat::test
