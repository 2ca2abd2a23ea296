// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace chat::bench {

// A chatroom-server child process on 127.0.0.1 with a port of the system's
// choice. The child dies with the bench (parent-death signal); the destructor
// stops it (SIGTERM, then SIGKILL after a grace period) if Stop was not called.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `path --port 0 --bind 127.0.0.1` with the bounds for a room of people
  // lifted (--flood-limit 0 --max-per-address 0 --max-connections 1000000
  // --quiet) and waits, until `deadline_ns`
  // (CLOCK_MONOTONIC), for its line "listening on ADDR:PORT". Returns the port,
  // or nothing with `error` set. Later lines of its standard output are copied
  // to our standard error by a small thread, so the child never blocks on them.
  std::optional<int> Start(const std::string& path, std::int64_t deadline_ns, std::string& error);

  // SIGTERM, up to two seconds to exit, then SIGKILL. Returns a description of
  // how it ended ("exit 0", "signal 15", ...). Safe to call twice.
  std::string Stop();

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;  // read end of the child's standard output
  std::thread forwarder_;
  std::string ended_;
};

// utime + stime of process `pid` in seconds, from /proc/<pid>/stat; nothing if
// it cannot be read.
std::optional<double> ProcessCpuSeconds(pid_t pid);

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t NowNs();

}  // namespace chat::bench
