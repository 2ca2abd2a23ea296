// SPDX-License-Identifier: MIT
#include "bench/login_phase.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bench/bench_server.h"

namespace chat::bench {
namespace {

// Attempts at one client's connect before the phase fails: loopback refuses
// one only when the listen backlog overflows for a moment.
constexpr int kConnectAttempts = 5;
// The pause before a client's next attempt.
constexpr useconds_t kRetryPauseUs = 20'000;
// Readiness reports taken per epoll_wait.
constexpr int kEvents = 256;
// The longest epoll_wait, so that the deadline and a signal are seen soon.
constexpr std::int64_t kMaxWaitMs = 100;
// The shortest address an online-list entry shows ("1.2.3.4").
constexpr std::size_t kShortestAddress = 7;

int ConnectNonBlocking(int port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a short message on a fresh connection; false if the socket does not
// take it whole.
bool SendSmall(int fd, std::string_view bytes) {
  const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace

LoginPhase::~LoginPhase() {
  if (ep_ >= 0) ::close(ep_);
}

bool LoginPhase::Run(std::int64_t deadline) {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return Fail(std::string("epoll_create1: ") + std::strerror(errno));
  const std::size_t total = clients_.size();
  // Each entry holds at least a nickname, "  來自:" and an address.
  min_full_list_ = total * (kNickSize + kFrom.size() + kShortestAddress);
  epoll_event events[kEvents];
  while (settled_ < total) {
    if (g_stop) return Unfinished("interrupted during logins");
    const std::int64_t now = NowNs();
    if (now >= deadline) {
      return Unfinished("timed out during logins: " + std::to_string(logged_in_) + " of " +
                        std::to_string(total) + " logged in, " + std::to_string(settled_) +
                        " saw the full online list");
    }
    while (outstanding_ < static_cast<std::size_t>(o_.batch) && next_ < total) {
      if (!Open(clients_[next_++])) return false;
      ++outstanding_;
    }
    const int wait_ms =
        static_cast<int>(std::min<std::int64_t>(kMaxWaitMs, (deadline - now) / 1'000'000));
    const int n = ::epoll_wait(ep_, events, kEvents, std::max(wait_ms, 1));
    if (n < 0 && errno != EINTR) return Fail(std::string("epoll_wait: ") + std::strerror(errno));
    for (int i = 0; i < n; ++i) {
      Client& c = clients_[events[i].data.u32];
      if (!(c.open ? Readable(c) : Connected(c, events[i].events))) return false;
    }
  }
  ::close(ep_);
  ep_ = -1;
  return true;
}

bool LoginPhase::Fail(std::string why) {
  ++failures_.broken;
  failures_.Note(std::move(why));
  return false;
}

bool LoginPhase::Unfinished(std::string why) {
  ++failures_.unfinished;
  failures_.Note(std::move(why));
  return false;
}

bool LoginPhase::Open(Client& c) {
  std::string error;
  c.fd = ConnectNonBlocking(port_, error);
  if (c.fd < 0) return Fail(error);
  ++c.attempts;
  epoll_event ev{};
  ev.events = EPOLLOUT | EPOLLIN;
  ev.data.u32 = c.index;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0)
    return Fail(std::string("epoll_ctl: ") + std::strerror(errno));
  return true;
}

bool LoginPhase::Connected(Client& c, std::uint32_t what) {
  if (!(what & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return true;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    if (c.attempts >= kConnectAttempts) {
      return Fail("client " + std::string(c.Nick()) + " cannot connect: " + std::strerror(error));
    }
    ::usleep(kRetryPauseUs);
    return Open(c);
  }
  if (!SendSmall(c.fd, LoginBytes(c.Nick(), o_.hello)))
    return Fail("client " + std::string(c.Nick()) + ": login not sent");
  c.open = true;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = c.index;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  return true;
}

bool LoginPhase::Readable(Client& c) {
  const ssize_t n = ::recv(c.fd, buf_.data(), buf_.size(), 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) {
    return Fail("server closed the connection of " + std::string(c.Nick()) + " during logins" +
                (n < 0 ? std::string(": ") + std::strerror(errno) : ""));
  }
  bytes_ += static_cast<std::uint64_t>(n);
  const bool ok = SplitMessages(c.pending, buf_.data(), buf_.data() + n, [&](std::string_view m) {
    ++messages_;
    OnMessage(c, m);
  });
  if (!ok) return Fail("a message to " + std::string(c.Nick()) + " has no end in sight");
  return true;
}

void LoginPhase::OnMessage(Client& c, std::string_view m) {
  if (o_.hello && OnExtension(c, m)) return;
  if (HasCode<kChatLine>(m)) {
    ++failures_.unexpected;
    failures_.Note("chat line during logins: " + Hex(m));
    return;
  }
  const std::optional<std::string_view> list = ListText(m, o_.hello);
  if (!list) {
    ++failures_.malformed;
    failures_.Note("not an online list: " + Hex(m));
    return;
  }
  OnList(c, *list);
}

bool LoginPhase::OnExtension(Client& c, std::string_view m) {
  if (HasCode<kReplayedLine>(m)) {
    ++c.replayed;
    return true;
  }
  if (HasCode<kReplayEnd>(m)) {
    c.replay_done = true;
    Settle(c);
    return true;
  }
  // The list's changes, to the list a client of ours holds.
  const int change = RowChange(m);
  if (change == 0) return false;
  c.rows += change;
  if (!c.full_list && c.logged_in) {
    c.full_list = c.rows >= static_cast<std::int64_t>(clients_.size());
    Settle(c);
  }
  return true;
}

void LoginPhase::OnList(Client& c, std::string_view list) {
  if (!c.full_list) c.rows = ListRows(list);
  if (!c.logged_in) {
    // Entries hold blanks, so each is quoted: '"', nickname, "  來自:", address, '"'.
    std::string entry;
    entry.append("\"").append(c.Nick()).append(kFrom);
    if (::memmem(list.data(), list.size(), entry.data(), entry.size()) == nullptr) return;
    c.logged_in = true;
    ++logged_in_;
    --outstanding_;
  }
  if (!c.full_list && list.size() >= min_full_list_) {
    c.full_list = ListRows(list) >= static_cast<std::int64_t>(clients_.size());
    Settle(c);
  }
}

void LoginPhase::Settle(Client& c) {
  if (c.settled || !c.full_list || (o_.hello && !c.replay_done)) return;
  c.settled = true;
  ++settled_;
}

}  // namespace chat::bench
