// SPDX-License-Identifier: MIT
#pragma once

// A program (chatroom-server, or a test's helper) as a child process, for the
// tests and the benchmarks alike: started with any arguments, its output read
// line by line or passed on, ended by a signal. It knows no test framework:
// what fails comes back as a return value, and Error() says why.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace chat::test {

class ServerProcess {
 public:
  // Where the child's standard error goes: to a pipe of ours (read with
  // ReadErrorLine and Stderr), or to our own standard error.
  enum class ErrorOutput { kPipe, kShared };

  // Generous: the program may run under the sanitizers on a busy machine.
  static constexpr std::chrono::milliseconds kTimeout{10'000};

  explicit ServerProcess(std::string path, ErrorOutput error_output = ErrorOutput::kPipe);
  // Stop(), if the child still runs.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the program with `args`, its standard output on a pipe. The child
  // gets SIGTERM should we die first. False, with Error() set, when it could
  // not be run.
  bool Start(const std::vector<std::string>& args);

  // Starts `--port 0 --bind 127.0.0.1 --no-announce` (a room on loopback is
  // for nobody else, and its standard error then tells only of the room) and
  // then `extra`, and waits for its first line, "listening on
  // 127.0.0.1:PORT". Returns the port, or 0 with Error() set.
  int StartListening(const std::vector<std::string>& extra = {},
                     std::chrono::milliseconds timeout = kTimeout);

  // From now on a small thread copies the child's standard output to our
  // standard error, so that the child never blocks on it.
  void ForwardOutput();

  // The next line of standard output (or standard error), without its
  // newline; nothing on a timeout or at the end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kTimeout);
  std::optional<std::string> ReadErrorLine(std::chrono::milliseconds timeout = kTimeout);

  // Everything still to come on standard output (or standard error), up to
  // its end: call once the child has exited.
  std::string Stdout();
  std::string Stderr();
  // Closes our end of the standard error pipe, as a reader that has gone away does.
  void CloseStderr();

  void Signal(int signal);

  // The exit status once the child has exited; -1 after a death by signal,
  // or when it still ran after `timeout` (it is killed then, and Error() says so).
  int Wait(std::chrono::milliseconds timeout = kTimeout);

  // SIGTERM, up to two seconds to exit, then SIGKILL. Returns how it ended
  // ("exit 0", "signal 15", ...). Safe to call twice.
  std::string Stop();

  pid_t Pid() const { return pid_; }
  // The child's own XDG_STATE_HOME, made for this object and removed with it.
  const std::string& StateFolder() const { return state_folder_; }
  const std::string& Error() const { return error_; }

 private:
  // One of the child's output pipes, with what has been read of it but not
  // yet taken.
  struct Stream {
    int fd = -1;
    std::string buffer;
    bool ended = false;
  };
  std::optional<std::string> ReadLineFrom(Stream& stream, std::chrono::milliseconds timeout);
  static std::string ReadToEnd(Stream& stream);
  void Ended(int status);

  const std::string path_;
  const ErrorOutput error_output_;
  pid_t pid_ = -1;
  Stream out_;
  Stream err_;
  std::thread forwarder_;
  std::atomic<bool> forwarder_stop_{false};
  std::string ended_;
  std::string error_;
  std::string state_folder_;
};

// utime + stime of process `pid` in seconds, from /proc/<pid>/stat; nothing if
// it cannot be read.
std::optional<double> ProcessCpuSeconds(pid_t pid);

// A field "KEY: N kB" of /proc/<pid>/status (VmRSS, VmHWM, ...) in kB;
// nothing if it cannot be read.
std::optional<long> ProcessStatusKb(pid_t pid, std::string_view key);

}  // namespace chat::test
