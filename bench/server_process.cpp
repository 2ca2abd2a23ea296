// SPDX-License-Identifier: MIT
#include "bench/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace chat::bench {

namespace {

// Runs a chat server as a child process and reads a process's CPU time. Start forks and execs the
// server with standard output on a pipe, reads that pipe itself until the listening line gives the
// port, then hands it to a Forward thread. Stop ends and reaps the child, raises this flag, joins
// the thread and closes the pipe, in that order; the destructor calls it too. After a failed
// Start, pid_ and out_fd_ may still be set, and the same Stop clears them. NowNs is the clock for
// both the deadline and the grace period.
std::atomic<bool> forwarder_stop{false};

// write may take only part of the data, so the loop moves on by n until nothing is left. An error
// other than EINTR drops the rest silently.
void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies the child's later output to our standard error until it closes or we stop.
void Forward(int fd) {
  char buf[4096];
  while (!forwarder_stop.load()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout bounds the wait in Stop's join: while the child is quiet, r is 0 and the
    // loop looks at the flag again.
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    WriteAll(STDERR_FILENO, buf, static_cast<std::size_t>(n));
  }
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

std::int64_t NowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

ServerProcess::~ServerProcess() { Stop(); }

std::optional<int> ServerProcess::Start(const std::string& path, std::int64_t deadline_ns,
                                        std::string& error) {
  int fds[2];
  // Both ends close on exec, but the copy dup2 makes on standard output does not carry that flag
  // and stays open in the server.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Taken before the fork for the child to compare with getppid. If the parent died before prctl
  // ran, no death signal would come, so the child exits by itself.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(126);
    ::dup2(fds[1], STDOUT_FILENO);
    // Every load comes from 127.0.0.1 and sends as fast as it can: the
    // server's bounds for a room of people are lifted, and its log of each
    // login is kept off the measurement.
    const char* argv[] = {path.c_str(),      "--port",          "0",
                          "--bind",          "127.0.0.1",       "--flood-limit",
                          "0",               "--max-per-address", "0",
                          "--max-connections", "1000000",     "--quiet",
                          nullptr};
    ::execv(path.c_str(), const_cast<char* const*>(argv));
    const std::string text = "chat-bench: cannot run " + path + ": " + std::strerror(errno) + "\n";
    WriteAll(STDERR_FILENO, text.data(), text.size());
    ::_exit(127);
  }
  pid_ = pid;
  ::close(fds[1]);
  out_fd_ = fds[0];

  std::string seen;
  for (;;) {
    const std::size_t eol = seen.find('\n');
    if (eol != std::string::npos) {
      const std::string line = seen.substr(0, eol);
      seen.erase(0, eol + 1);
      static constexpr std::string_view kPrefix = "listening on ";
      if (line.compare(0, kPrefix.size(), kPrefix) != 0) {
        std::fprintf(stderr, "%s\n", line.c_str());
        continue;
      }
      const std::size_t colon = line.rfind(':');
      const std::string address = line.substr(kPrefix.size(), colon - kPrefix.size());
      int port = 0;
      if (colon == std::string::npos || std::sscanf(line.c_str() + colon + 1, "%d", &port) != 1 ||
          port <= 0 || port > 65535) {
        error = "cannot read the port in \"" + line + "\"";
        return std::nullopt;
      }
      if (address.compare(0, 4, "127.") != 0) {
        error = "server listens on " + address + ", not on loopback";
        return std::nullopt;
      }
      // The last read may have brought bytes past the listening line. The thread sees only what is
      // still in the pipe, so they go out here, before it starts.
      if (!seen.empty()) WriteAll(STDERR_FILENO, seen.data(), seen.size());
      forwarder_stop = false;
      forwarder_ = std::thread(Forward, out_fd_);
      return port;
    }
    // Rounds down: with less than a millisecond left this is 0 and Start gives up.
    const std::int64_t left_ms = (deadline_ns - NowNs()) / 1'000'000;
    if (left_ms <= 0) {
      error = "no \"listening on\" line from " + path + " in time";
      return std::nullopt;
    }
    pollfd p{out_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left_ms));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error = std::string("poll: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (r == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file means the child has closed its output; Stop reaps it and its description goes
    // into the error.
    if (n <= 0) {
      error = path + " ended before it listened (" + Stop() + ")";
      return std::nullopt;
    }
    seen.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ServerProcess::Stop() {
  if (pid_ > 0) {
    int status = 0;
    // A child that has already exited is reaped here without a signal. waitpid gives 0 while it
    // still runs.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) {
      ::kill(pid_, SIGTERM);
      const std::int64_t until = NowNs() + 2'000'000'000;
      while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && NowNs() < until) ::usleep(10'000);
      if (r == 0) {
        ::kill(pid_, SIGKILL);
        r = ::waitpid(pid_, &status, 0);
        ended_ = "killed after SIGTERM was ignored";
      }
    }
    // The SIGKILL text set above is kept. "lost" means waitpid failed, so there is no status to
    // describe.
    if (ended_.empty()) ended_ = r == pid_ ? Describe(status) : "lost";
    pid_ = -1;
  }
  if (forwarder_.joinable()) {
    forwarder_stop = true;
    forwarder_.join();
  }
  // Closed only after the join, since the thread polls and reads this descriptor.
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
  return ended_;
}

std::optional<double> ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields after it do not.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  // After the name: state(3) ppid pgrp session tty_nr tpgid flags minflt cminflt
  // majflt cmajflt utime(14) stime(15).
  std::string skip;
  // Skips the 11 fields from 3 to 13, so the next two read are utime and stime.
  for (int i = 3; i <= 13; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  // Both are in clock ticks: 150 + 50 at 100 ticks per second gives 2.0.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace chat::bench
