// SPDX-License-Identifier: MIT
// chatroom-server as a process under a budget for its send queues: what the
// process holds in memory while members that never read are sent to, and
// who is dropped for it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/loopback_peer.h"
#include "testsupport/server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using chat::test::LoopbackPeer;

// The chat lines ("6002") and online lists ("6001") in a stream read in
// pieces of any size.
class LineCounter {
 public:
  void Feed(const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (bytes[i] == '\x1B') {
        if (head_ == "6002\r") ++lines_;
        if (head_ == "6001\r") ++lists_;
        head_.clear();
      } else if (head_.size() < 5) {
        head_ += bytes[i];
      }
    }
  }
  std::size_t lines() const { return lines_; }
  std::size_t lists() const { return lists_; }

 private:
  std::string head_;  // the first bytes of the message being read
  std::size_t lines_ = 0;
  std::size_t lists_ = 0;
};

#if defined(__SANITIZE_ADDRESS__)
#define CHAT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHAT_TEST_ASAN 1
#endif
#endif

// What AddressSanitizer's allocator costs beyond the one measured here: its
// redzones and shadow memory, with its quarantine off (measured at about
// 1.25 times what the process holds otherwise).
#ifdef CHAT_TEST_ASAN
constexpr double kAllocatorAllowance = 1.5;
#else
constexpr double kAllocatorAllowance = 1;
#endif

// Under AddressSanitizer, the server keeps no freed memory aside in a
// quarantine and hands what it frees back to the system at once, as the
// program's own allocator does.
void LetTheSanitizerGiveMemoryBack() {
#ifdef CHAT_TEST_ASAN
  const char* const options = std::getenv("ASAN_OPTIONS");
  std::string all = options ? options : "";
  all += std::string(all.empty() ? "" : ":") +
         "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_"
         "ms=0";
  ::setenv("ASAN_OPTIONS", all.c_str(), 1);
#endif
}

// A sender: a member that reads all it is sent and sends lines of one size.
struct Sender {
  std::unique_ptr<LoopbackPeer> peer;
  std::string name;
  std::size_t line_size = 0;  // bytes of each message sent, its ESC included
  int lines_left = 0;
  std::string line;  // being sent
  std::size_t at = 0;
  LineCounter seen;
  bool closed = false;
};

// The budget is 64 MiB; 300 members never read (each from an address of its
// own, as many machines) and 10 members send, half of them short lines (each
// queue takes its own copy) and half long ones (one chunk shared by every
// queue), much more than the budget together. The queues are bounded by what
// they allocate and give it back, so the server stays under the budget with
// a quarter more and 32 MB for the rest of the process; only members that
// never read are dropped, and every sender gets every line. The bounds in
// bytes per connection and per address, and in messages, are lifted so that
// the senders fill the budget in seconds rather than minutes.
TEST(ServerMemoryTest, NonReadersUnderABudgetKeepTheServerSmallAndAloneAreDropped) {
  constexpr std::size_t kBudget = std::size_t{64} << 20;
  constexpr long kMostKb = (kBudget + kBudget / 4) / 1024 + 32 * 1024;
  constexpr long kDrainedKb = kBudget / 4 / 1024 + 32 * 1024;
  constexpr int kNonReaders = 300;
  constexpr int kSenders = 10;
  constexpr std::size_t kShortLine = 100;
  constexpr std::size_t kLongLine = 8000;
  constexpr int kShortLines = 5000;  // each short sender's: copied into every queue
  // Each long sender's: together a quarter more than the budget.
  constexpr int kLongLines = static_cast<int>(kBudget * 5 / 4 / (kSenders / 2) / kLongLine);
  // Lines any sender may have sent beyond what every sender has seen: the
  // senders' own queues stay small beside those of the members that never read.
  constexpr std::size_t kWindow = 64;

  LetTheSanitizerGiveMemoryBack();
  chat::test::ServerProcess server(CHAT_SERVER_BIN);
  const int port =
      server.StartListening({"--max-queued", std::to_string(kBudget), "--flood-limit", "0",
                             "--flood-bytes", "0", "--flood-bytes-per-address", "0"});
  ASSERT_GT(port, 0) << server.Error();

  std::vector<std::unique_ptr<LoopbackPeer>> non_readers;
  for (int i = 0; i < kNonReaders; ++i) {
    const std::string from =
        "127.0." + std::to_string(2 + i / 200) + "." + std::to_string(1 + i % 200);
    auto peer = std::make_unique<LoopbackPeer>(port, from);
    ASSERT_TRUE(peer->connected()) << from << ": " << std::strerror(peer->connect_error());
    // The system holds little for it: what it does not read waits in the
    // server's queue.
    peer->SetReceiveBuffer(4096);
    ASSERT_TRUE(peer->Send("1001\rn" + std::to_string(i) + "\r\x1B"));
    non_readers.push_back(std::move(peer));
  }
  std::vector<Sender> senders(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    Sender& s = senders[i];
    s.peer = std::make_unique<LoopbackPeer>(port, "127.0.9." + std::to_string(i + 1));
    ASSERT_TRUE(s.peer->connected()) << std::strerror(s.peer->connect_error());
    s.name = std::to_string(i).insert(0, 1, 's');
    const bool long_lines = i % 2 == 1;
    s.line_size = long_lines ? kLongLine : kShortLine;
    s.lines_left = long_lines ? kLongLines : kShortLines;
    ASSERT_TRUE(s.peer->Send("1001\r" + s.name + "\r\x1B"));
  }
  std::size_t total_lines = 0;
  for (const Sender& s : senders) total_lines += static_cast<std::size_t>(s.lines_left);

  std::size_t sent = 0;  // lines sent whole, by every sender
  const auto least_seen = [&] {
    std::size_t least = total_lines;
    for (const Sender& s : senders) least = std::min(least, s.seen.lines());
    return least;
  };
  // A line goes to the connections the server has taken at the time: nobody
  // sends before every sender is in (has its first online list), or one taken
  // late under load would miss the first lines.
  const auto all_in = [&] {
    return std::all_of(senders.begin(), senders.end(),
                       [](const Sender& s) { return s.seen.lists() > 0; });
  };
  // Well inside the test's own time limit, so that a stall reports itself.
  const auto deadline = Clock::now() + 60s;
  while (least_seen() < total_lines && Clock::now() < deadline) {
    const bool in = all_in();
    std::vector<pollfd> fds;
    for (const Sender& s : senders) {
      const bool may_send = in && s.lines_left > 0 && sent < least_seen() + kWindow;
      fds.push_back({s.peer->fd(), static_cast<short>(POLLIN | (may_send ? POLLOUT : 0)), 0});
    }
    ::poll(fds.data(), fds.size(), 100);
    for (int i = 0; i < kSenders; ++i) {
      Sender& s = senders[i];
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char sink[65536];
        for (;;) {
          const ssize_t n = ::recv(s.peer->fd(), sink, sizeof sink, MSG_DONTWAIT);
          if (n > 0) {
            s.seen.Feed(sink, static_cast<std::size_t>(n));
            continue;
          }
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) s.closed = true;
          break;
        }
      }
      ASSERT_FALSE(s.closed) << s.name << " was dropped after " << s.seen.lines() << " lines";
      if (!(fds[i].revents & POLLOUT) || s.lines_left == 0) continue;
      if (s.line.empty()) {
        const std::string head = "1002\r" + s.name + "\r";
        s.line = head + std::string(s.line_size - head.size() - 2, 'x') + "\r\x1B";
        s.at = 0;
      }
      const ssize_t n = ::send(s.peer->fd(), s.line.data() + s.at, s.line.size() - s.at,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) s.at += static_cast<std::size_t>(n);
      if (s.at == s.line.size()) {
        s.line.clear();
        --s.lines_left;
        ++sent;
      }
    }
  }
  if (least_seen() < total_lines) {
    std::string where;
    for (const Sender& s : senders) {
      where += "\n  " + s.name + ": " + std::to_string(s.seen.lists()) + " lists, " +
               std::to_string(s.seen.lines()) + " lines seen, " + std::to_string(s.lines_left) +
               " to send";
    }
    server.Signal(SIGTERM);
    server.Wait();
    FAIL() << "not every sender got every line in time; " << sent << " sent whole" << where
           << "\nthe server's log:\n"
           << server.Stderr();
  }

  const long peak_kb = chat::test::ProcessStatusKb(server.Pid(), "VmHWM").value_or(-1);
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, kMostKb * kAllocatorAllowance) << "the server's peak, in kB";
  // Every queue has drained or gone: what they held leaves the process (the
  // allocator is asked at most once a second), down to the rest of the
  // process and a quarter of the budget.
  const auto rss_kb = [&] {
    return chat::test::ProcessStatusKb(server.Pid(), "VmRSS").value_or(-1);
  };
  const auto given_back_by = Clock::now() + 10s;
  while (rss_kb() >= kDrainedKb * kAllocatorAllowance && Clock::now() < given_back_by) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(rss_kb(), kDrainedKb * kAllocatorAllowance) << "kB kept once the queues drained";

  // Stopped before anyone leaves: every departure in the log is a drop. The
  // log names the first few of a burst and counts the rest; that no sender
  // went is seen above on their own connections.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0) << server.Error();
  std::istringstream log(server.Stderr());
  std::size_t departures = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("gone: ", 0) == 0) {
      ++departures;
      EXPECT_EQ(line.substr(6, 1), "n") << "a sender was dropped: " << line;
    } else if (line.rfind("... and ", 0) == 0 && line.ends_with(" more departures")) {
      departures += std::stoul(line.substr(8));
    }
  }
  EXPECT_GT(departures, 0u) << "the budget was never reached";
  std::fprintf(stderr, "peak %ld kB; %zu of the %d that never read dropped\n", peak_kb, departures,
               kNonReaders);
}

}  // namespace
