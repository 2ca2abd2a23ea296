// SPDX-License-Identifier: MIT
#pragma once

// Another program's write transaction on an SQLite file, for the tests of
// what a lock does to the room: the sqlite3 command-line tool opens the file
// and holds BEGIN EXCLUSIVE until Release() (or the end of this object).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace chat::test {

class HeldDatabase {
 public:
  // Blocks until the tool holds the file, or has failed to (held() false).
  explicit HeldDatabase(const std::string& path) {
    // A tool that has ended must not end the test when it is written to.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execlp("sqlite3", "sqlite3", "-batch", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // Stops at the first statement that fails: then no "held" comes.
    Say(".bail on\nBEGIN EXCLUSIVE;\nINSERT INTO meta(key, value) VALUES('holder', 1);\n"
        ".print held\n");
    std::string line;
    char c;
    while (line.size() < 16 && ::read(from_, &c, 1) == 1 && c != '\n') line.push_back(c);
    held_ = line == "held";
  }
  ~HeldDatabase() { Release(); }
  HeldDatabase(const HeldDatabase&) = delete;
  HeldDatabase& operator=(const HeldDatabase&) = delete;

  bool held() const { return held_; }

  // Rolls the transaction back and waits for the tool to end.
  void Release() {
    if (pid_ <= 0) return;
    Say("ROLLBACK;\n.quit\n");
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    held_ = false;
  }

 private:
  void Say(const std::string& text) {
    if (::write(to_, text.data(), text.size()) < 0) held_ = false;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool held_ = false;
};

}  // namespace chat::test
