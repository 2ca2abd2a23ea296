// SPDX-License-Identifier: MIT
#include "testsupport/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace chat::test {

namespace {

using Clock = std::chrono::steady_clock;

// Loops because a write may take only part of the data. An error other than EINTR drops the rest
// silently. Start also calls this in the forked child, so it does nothing but write.
void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies what comes on `fd` to our standard error until it closes or `stop` is set.
void Forward(int fd, const std::atomic<bool>* stop) {
  char buf[4096];
  while (!stop->load()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit makes a quiet pipe return here often enough to notice `stop`; without it,
    // the join in Stop() could wait as long as the child stays silent.
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    WriteAll(STDERR_FILENO, buf, static_cast<std::size_t>(n));
  }
}

// Takes the raw status from waitpid, not an exit code: a child that called exit(3) gives "exit 3",
// one that died of SIGTERM gives "signal 15".
std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Sets the caller's variable to -1, so that closing twice is harmless and cannot hit a descriptor
// that has since been given the same number.
void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ServerProcess::ServerProcess(std::string path, ErrorOutput error_output)
    : path_(std::move(path)), error_output_(error_output) {
  // mkdtemp writes the final name over the X's, so this must be a writable array. If it fails,
  // state_folder_ stays empty, and both Start and the destructor then leave the folder out.
  char folder[] = "/tmp/chat-server-state-XXXXXX";
  if (::mkdtemp(folder) != nullptr) state_folder_ = folder;
}

ServerProcess::~ServerProcess() {
  // Comes first: the child must be gone before its folder is removed, and a thread still joinable
  // when its object is destroyed would end the whole program. Stop() leaves the standard error
  // pipe open, hence the separate close.
  Stop();
  Close(err_.fd);
  std::error_code ignored;
  if (!state_folder_.empty()) std::filesystem::remove_all(state_folder_, ignored);
}

bool ServerProcess::Start(const std::vector<std::string>& args) {
  if (pid_ > 0) {
    error_ = path_ + " runs already";
    return false;
  }
  // All that the child needs is made before the fork: after it, in a program
  // that may have threads, the child does no more than a signal handler may.
  std::vector<std::string> all{path_};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of `all`, which must therefore not change from here
  // until the exec.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's environment: ours, with a state folder of its own, so that
  // what it keeps by default is never another run's.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Both variables are dropped even when there is no folder to put in their place; the child
    // then sees neither.
    if (text.starts_with("XDG_STATE_HOME=") || text.starts_with("STATE_DIRECTORY=")) continue;
    environment.emplace_back(text);
  }
  if (!state_folder_.empty()) environment.push_back("XDG_STATE_HOME=" + state_folder_);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  // -1 marks a pipe that was not made. close_all skips it, and with kShared `err` stays that way
  // throughout.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  const auto close_all = [&] {
    for (int* pair : {out, err, report}) {
      Close(pair[0]);
      Close(pair[1]);
    }
  };
  // O_CLOEXEC keeps these descriptors out of the new program. The copies made by dup2 do not
  // inherit the flag, so standard output and error survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 ||
      (error_output_ == ErrorOutput::kPipe && ::pipe2(err, O_CLOEXEC) != 0) ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close_all();
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    close_all();
    return false;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come. A changed
    // parent pid shows that case, so the child ends itself.
    if (::getppid() != parent) ::_exit(126);
    ::dup2(out[1], STDOUT_FILENO);
    if (err[1] >= 0) ::dup2(err[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    // The report pipe closes on a successful exec; here it carries the reason.
    const int reason = errno;
    WriteAll(report[1], reinterpret_cast<const char*>(&reason), sizeof reason);
    ::_exit(127);
  }
  pid_ = pid;
  ended_.clear();
  // Our copies of the write ends must go, or the read below would never see the end of the report
  // pipe, nor later reads the end of the child's output.
  Close(out[1]);
  Close(err[1]);
  Close(report[1]);
  int reason = 0;
  ssize_t n;
  // Blocks until the report pipe closes (n is 0) or the child has written its errno (n is sizeof
  // reason).
  while ((n = ::read(report[0], &reason, sizeof reason)) < 0 && errno == EINTR) {
  }
  Close(report[0]);
  Close(err_.fd);
  out_ = Stream();
  out_.fd = out[0];
  err_ = Stream();
  err_.fd = err[0];
  if (n == static_cast<ssize_t>(sizeof reason)) {
    error_ = "cannot run " + path_ + ": " + std::strerror(reason);
    // Reaps the child that left with 127 and closes its output pipe; error_ keeps the reason.
    Stop();
    return false;
  }
  return true;
}

int ServerProcess::StartListening(const std::vector<std::string>& extra,
                                  std::chrono::milliseconds timeout) {
  // Port 0 lets the system pick a free port, so runs side by side do not collide; the real number
  // comes from the line read below.
  std::vector<std::string> args{"--port", "0", "--bind", "127.0.0.1", "--no-announce"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!Start(args)) return 0;
  const std::optional<std::string> line = ReadLine(timeout);
  if (!line) {
    // ReadLine returns nothing both at the end and on a timeout; `ended` tells them apart. After a
    // timeout the child is left running, until Stop() or the destructor.
    if (out_.ended) {
      error_ = path_ + " ended before it listened (" + Stop() + ")";
    } else {
      error_ = "no \"listening on\" line from " + path_ + " in time";
    }
    return 0;
  }
  static constexpr std::string_view kPrefix = "listening on ";
  if (!line->starts_with(kPrefix)) {
    error_ = "no listening line, got '" + *line + "'";
    return 0;
  }
  const std::size_t colon = line->rfind(':');
  int port = 0;
  if (colon == std::string::npos || colon < kPrefix.size() ||
      std::sscanf(line->c_str() + colon + 1, "%d", &port) != 1 || port <= 0 || port > 65535) {
    error_ = "cannot read the port in \"" + *line + "\"";
    return 0;
  }
  const std::string address = line->substr(kPrefix.size(), colon - kPrefix.size());
  if (address != "127.0.0.1") {
    error_ = "server listens on " + address + ", not on loopback";
    return 0;
  }
  return port;
}

void ServerProcess::ForwardOutput() {
  if (forwarder_.joinable() || out_.fd < 0) return;
  // What ReadLine took from the pipe beyond its last line goes out first, to keep the order. From
  // then on the thread reads the pipe.
  if (!out_.buffer.empty()) WriteAll(STDERR_FILENO, out_.buffer.data(), out_.buffer.size());
  out_.buffer.clear();
  forwarder_stop_ = false;
  forwarder_ = std::thread(Forward, out_.fd, &forwarder_stop_);
}

std::optional<std::string> ServerProcess::ReadLine(std::chrono::milliseconds timeout) {
  return ReadLineFrom(out_, timeout);
}

std::optional<std::string> ServerProcess::ReadErrorLine(std::chrono::milliseconds timeout) {
  return ReadLineFrom(err_, timeout);
}

std::optional<std::string> ServerProcess::ReadLineFrom(Stream& stream,
                                                       std::chrono::milliseconds timeout) {
  // One fixed deadline for the whole call: partial lines and interrupted polls do not extend the
  // wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the end or the deadline is looked at, so lines that arrived
    // together are still handed out after the pipe has closed.
    if (const std::size_t eol = stream.buffer.find('\n'); eol != std::string::npos) {
      std::string line = stream.buffer.substr(0, eol);
      stream.buffer.erase(0, eol + 1);
      return line;
    }
    if (stream.fd < 0 || stream.ended) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{stream.fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error_ = std::string("poll: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (r == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(stream.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Text without a final newline stays in the buffer, where ReadToEnd can still fetch it.
      stream.ended = true;
      return std::nullopt;
    }
    stream.buffer.append(buf, static_cast<std::size_t>(n));
  }
}

// Starts with what ReadLineFrom left over, then blocks until every write end of the pipe is
// closed. With a closed descriptor only the leftover comes back.
std::string ServerProcess::ReadToEnd(Stream& stream) {
  std::string text = std::move(stream.buffer);
  stream.buffer.clear();
  if (stream.fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(stream.fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  stream.ended = true;
  return text;
}

std::string ServerProcess::Stdout() { return ReadToEnd(out_); }
std::string ServerProcess::Stderr() { return ReadToEnd(err_); }
void ServerProcess::CloseStderr() { Close(err_.fd); }

void ServerProcess::Signal(int signal) {
  // The check matters: kill with pid -1 would signal every process we are allowed to signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

// Call only after waitpid has reaped the child: its pid may then be given to another process, so
// it must not be kept.
void ServerProcess::Ended(int status) {
  ended_ = Describe(status);
  pid_ = -1;
}

// Leaves the output pipes open, so Stdout() and Stderr() work afterwards. Stop() closes standard
// output, so read that before calling it.
int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) {
    error_ = path_ + " does not run";
    return -1;
  }
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      Ended(status);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  error_ = "still running; killed";
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ended_ = "killed after the wait";
  pid_ = -1;
  return -1;
}

std::string ServerProcess::Stop() {
  if (pid_ > 0) {
    int status = 0;
    // A child that has already exited is reaped here and reports its own status, with no signal
    // sent.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) {
      ::kill(pid_, SIGTERM);
      const auto until = Clock::now() + std::chrono::seconds(2);
      while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < until) {
        ::usleep(10'000);
      }
      if (r == 0) {
        ::kill(pid_, SIGKILL);
        r = ::waitpid(pid_, &status, 0);
        ended_ = "killed after SIGTERM was ignored";
      }
    }
    // Start cleared ended_, so it is set here only if the SIGKILL branch ran. "lost" means waitpid
    // could not give a status.
    if (ended_.empty()) ended_ = r == pid_ ? Describe(status) : "lost";
    pid_ = -1;
  }
  // Outside the block above, because Wait() may have reaped the child already. The join must
  // precede the close, as the thread still uses that descriptor.
  if (forwarder_.joinable()) {
    forwarder_stop_ = true;
    forwarder_.join();
  }
  Close(out_.fd);
  return ended_;
}

std::optional<double> ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields after it do not.
  const std::size_t close = text.rfind(')');
  // Also the way out when the process is gone: the file does not open and the text is empty.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  // After the name: state(3) ppid pgrp session tty_nr tpgid flags minflt cminflt
  // majflt cmajflt utime(14) stime(15).
  std::string skip;
  for (int i = 3; i <= 13; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  // The counts are in clock ticks: at 100 ticks a second, 250 + 50 gives 3.0 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<long> ProcessStatusKb(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The colon makes the key match whole: "VmRSS" finds "VmRSS: 5120 kB" and yields 5120, while
  // "Vm" finds nothing.
  const std::string start = std::string(key) + ":";
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(start)) continue;
    long kb = 0;
    if (std::sscanf(line.c_str() + start.size(), "%ld", &kb) != 1) return std::nullopt;
    return kb;
  }
  return std::nullopt;
}

}  // namespace chat::test
