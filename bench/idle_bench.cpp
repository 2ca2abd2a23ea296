// SPDX-License-Identifier: MIT
// idle-bench: holds many idle connections to chatroom-server and reports what
// they cost it: CPU while nothing happens, and memory. Then one member logs in
// and says one line, which must reach every connection (so every one is held).
//
//   idle-bench [--connections N] [--window SECONDS] [--server PATH]
//
// The server is started as `PATH --port 0 --bind 127.0.0.1 --no-announce` with
// its bounds lifted (see bench_server.h; default: the
// build's chatroom-server). Both processes need N descriptors and more: raise
// the soft limit first (`ulimit -n`). Prints a table row and one
// `RESULT key=value ...` line; exit status 1 when a connection was lost or the
// line did not reach everyone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"

namespace {

using chat::bench::NowNs;

// Connects in flight at once: below the listen backlog of most systems.
constexpr int kConnectWindow = 256;
// How long the whole run may take before it is called a failure.
constexpr std::int64_t kDeadlineNs = 300'000'000'000;
// Settling time after the last connect, before the idle window starts.
constexpr std::int64_t kSettleNs = 1'000'000'000;

struct Options {
  int connections = 10000;
  double window_s = 5;
  std::string server = CHAT_BENCH_DEFAULT_SERVER;
};

// "VmRSS" or "VmHWM" of `pid` in MB (1024 kB), from /proc.
double MemoryMb(pid_t pid, const std::string& key) {
  const std::optional<long> kb = chat::test::ProcessStatusKb(pid, key);
  return kb ? static_cast<double>(*kb) / 1024.0 : -1;
}

int ConnectOne(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads whatever waits on `fd`; false when the server closed it.
bool Drain(int fd, std::string* keep) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (keep) keep->append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: idle-bench [--connections N] [--window SECONDS] [--server PATH]\n"
               "  Starts PATH --port 0 --bind 127.0.0.1 --no-announce (default %s),\n"
               "  holds N idle connections to it (default 10000), measures its CPU over\n"
               "  the window (default 5 s) and its memory, then sends one line to all.\n",
               CHAT_BENCH_DEFAULT_SERVER);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg != "--connections" && arg != "--window" && arg != "--server") {
      std::fprintf(stderr, "idle-bench: unknown argument '%s'\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
    if (i + 1 == argc) {
      std::fprintf(stderr, "idle-bench: %s needs a value\n", arg.c_str());
      return 2;
    }
    const char* value = argv[++i];
    if (arg == "--connections") {
      options.connections = std::atoi(value);
    } else if (arg == "--window") {
      options.window_s = std::atof(value);
    } else {
      options.server = value;
    }
  }
  const std::int64_t deadline = NowNs() + kDeadlineNs;
  chat::bench::ServerProcess server(options.server,
                                    chat::bench::ServerProcess::ErrorOutput::kShared);
  const int port = chat::bench::StartBenchServer(server, deadline);
  if (port == 0) {
    std::fprintf(stderr, "idle-bench: %s\n", server.Error().c_str());
    return 1;
  }
  const pid_t pid = server.Pid();
  const double rss_start = MemoryMb(pid, "VmRSS");

  // Connect, a window at a time, waiting for each to complete.
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(options.connections));
  const std::int64_t connect_start = NowNs();
  int pending = 0;
  int connected = 0;
  while (connected < options.connections && NowNs() < deadline) {
    while (pending < kConnectWindow && static_cast<int>(fds.size()) < options.connections) {
      const int fd = ConnectOne(port);
      if (fd < 0) {
        std::fprintf(stderr, "idle-bench: connect %zu: %s\n", fds.size(), std::strerror(errno));
        return 1;
      }
      epoll_event event{};
      event.events = EPOLLOUT;
      event.data.fd = fd;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
      fds.push_back(fd);
      ++pending;
    }
    epoll_event ready[256];
    const int n = ::epoll_wait(epoll_fd, ready, 256, 1000);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0) {
        std::fprintf(stderr, "idle-bench: connect: %s\n", std::strerror(so_error));
        return 1;
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event);
      --pending;
      ++connected;
    }
  }
  const double connect_s = static_cast<double>(NowNs() - connect_start) / 1e9;

  // Idle: nothing is sent; the server's CPU over the window.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kSettleNs));
  const double rss_held = MemoryMb(pid, "VmRSS");
  const std::optional<double> cpu_before = chat::bench::ProcessCpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(options.window_s));
  const std::optional<double> cpu_after = chat::bench::ProcessCpuSeconds(pid);
  const double idle_cpu = cpu_before && cpu_after ? *cpu_after - *cpu_before : -1;

  // One login and one line: both go to every connection.
  const std::string login = std::string("1001\ridle\r\x1B");
  const std::string line = std::string("1002\ridle\rall here\r\x1B");
  const std::string wanted = "all here";
  ::send(fds[0], login.data(), login.size(), MSG_NOSIGNAL);
  ::send(fds[0], line.data(), line.size(), MSG_NOSIGNAL);
  std::vector<std::string> got(fds.size());
  std::vector<bool> reached(fds.size(), false);
  std::vector<int> index_of_fd;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (static_cast<std::size_t>(fds[i]) >= index_of_fd.size()) index_of_fd.resize(fds[i] + 1, -1);
    index_of_fd[fds[i]] = static_cast<int>(i);
  }
  int reached_count = 0;
  int lost = 0;
  const std::int64_t line_start = NowNs();
  while (reached_count + lost < static_cast<int>(fds.size()) && NowNs() < deadline) {
    epoll_event ready[256];
    const int n = ::epoll_wait(epoll_fd, ready, 256, 1000);
    if (n == 0 && NowNs() - line_start > 30'000'000'000) break;
    for (int i = 0; i < n; ++i) {
      const int at = index_of_fd[ready[i].data.fd];
      if (at < 0) continue;
      std::string& bytes = got[static_cast<std::size_t>(at)];
      if (!Drain(ready[i].data.fd, &bytes)) {
        ++lost;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, ready[i].data.fd, nullptr);
        continue;
      }
      if (!reached[at] && bytes.find(wanted) != std::string::npos) {
        reached[at] = true;
        ++reached_count;
        bytes.clear();
        bytes.shrink_to_fit();
      } else if (!reached[at] && bytes.size() > 8) {
        bytes.erase(0, bytes.size() - 8);  // only the tail can still hold the start of it
      }
    }
  }
  const double line_s = static_cast<double>(NowNs() - line_start) / 1e9;
  const double rss_after = MemoryMb(pid, "VmRSS");
  const double hwm = MemoryMb(pid, "VmHWM");

  std::printf(
      "| connections | held | connect s | idle CPU s / %.0f s | RSS start MB | RSS held MB "
      "| line to all s | RSS after MB | peak MB |\n",
      options.window_s);
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::printf("| %d | %d | %.2f | %.3f | %.1f | %.1f | %.2f | %.1f | %.1f |\n", options.connections,
              reached_count, connect_s, idle_cpu, rss_start, rss_held, line_s, rss_after, hwm);
  std::printf(
      "RESULT connections=%d held=%d lost=%d connect_s=%.3f idle_cpu_s=%.3f window_s=%.1f "
      "rss_start_mb=%.1f rss_held_mb=%.1f line_s=%.3f rss_after_mb=%.1f peak_mb=%.1f\n",
      options.connections, reached_count, lost, connect_s, idle_cpu, options.window_s, rss_start,
      rss_held, line_s, rss_after, hwm);
  for (const int fd : fds) ::close(fd);
  ::close(epoll_fd);
  server.Stop();
  return reached_count == options.connections ? 0 : 1;
}
