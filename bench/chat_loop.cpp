// SPDX-License-Identifier: MIT
#include "bench/chat_loop.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bench/bench_server.h"

namespace chat::bench {
namespace {

// Readiness reports taken per epoll_wait.
constexpr int kEvents = 512;
// The longest epoll_wait, so that the deadline, a stall and a signal are seen soon.
constexpr std::int64_t kMaxWaitMs = 100;
// Reads of one client per readiness report, so that one busy client does
// not starve the others of the loop.
constexpr int kReadRounds = 4;

}  // namespace

// ep_ stays -1 until Run makes it. It is kept open after Run because Drain waits on the same set.
ChatLoop::~ChatLoop() {
  if (ep_ >= 0) ::close(ep_);
}

void ChatLoop::Run(std::int64_t deadline) {
  // The clients go into the set before the first Pump below: Flush may change a client's entry and
  // Broken may remove it, and both need it to be there.
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  for (Client* c : clients_) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev);
  }
  for (Sender* s : senders_) {
    // Room for one full window. The buffer may still grow past it, since Flush drops written bytes
    // only once everything queued has gone out.
    s->out.reserve(static_cast<std::size_t>(setup_.window) * s->say.bytes.size());
    Pump(*s);
  }
  Loop(deadline, /*until_done=*/true);
  // Broken also takes clients off waiting_, so true here means nobody is left to wait for, not
  // that each client got every line.
  finished_ = waiting_ == 0;
}

// Needs the epoll set Run made. With until_done false, neither waiting_ at zero nor a quiet wire
// ends the loop early.
void ChatLoop::Drain(std::int64_t ns) { Loop(NowNs() + ns, /*until_done=*/false); }

void ChatLoop::Loop(std::int64_t deadline, bool until_done) {
  epoll_event events[kEvents];
  // Restarted here so that time before the loop began does not count as a stall.
  last_read_ns_ = NowNs();
  while (!g_stop && (!until_done || waiting_ > 0)) {
    const std::int64_t now = NowNs();
    const std::int64_t left = deadline - now;
    if (left <= 0) return;
    if (until_done && now - last_read_ns_ > setup_.stall_ns) {
      stalled_ = true;
      return;
    }
    // 250 ms left waits 100. With 0.4 ms left the division gives 0, which would spin, so it is
    // raised to 1.
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left / 1'000'000, 1, kMaxWaitMs));
    // A signal makes this return -1; the for loop is then skipped and g_stop is looked at again.
    const int n = ::epoll_wait(ep_, events, kEvents, wait_ms);
    for (int i = 0; i < n; ++i) {
      Client& c = *static_cast<Client*>(events[i].data.ptr);
      if (c.failed) continue;
      if ((events[i].events & EPOLLOUT) && c.sender >= 0) Flush(*SenderOf(c));
      // epoll reports EPOLLHUP and EPOLLERR unasked; the recv in Readable turns them into an end
      // or an errno.
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Readable(c);
    }
  }
}

// Null for a client that is no sender, so callers check the sender slot first.
Sender* ChatLoop::SenderOf(const Client& c) {
  for (Sender* s : senders_)
    if (s->client == &c) return s;
  return nullptr;
}

void ChatLoop::Broken(Client& c, std::string why) {
  ++failures_.broken;
  failures_.Note(std::string(c.Nick()) + ": " + why);
  c.failed = true;
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  // A client with all its lines was already taken off waiting_ in OnMessage; only one still short
  // is taken off here.
  if (c.received < setup_.per_receiver) --waiting_;
}

void ChatLoop::Readable(Client& c) {
  for (int round = 0; round < kReadRounds; ++round) {
    const ssize_t n = ::recv(c.fd, buf_.data(), buf_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // The flags are 0, so the socket itself must be non-blocking for this to be reached instead of
    // a wait.
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      Broken(c, n == 0 ? "server closed the connection"
                       : std::string("recv: ") + std::strerror(errno));
      return;
    }
    // One time for all messages of this read, so parsing them adds nothing to their latency.
    const std::int64_t now = NowNs();
    last_read_ns_ = now;
    const bool ok = SplitMessages(c.pending, buf_.data(), buf_.data() + n,
                                  [&](std::string_view m) { OnMessage(c, m, now); });
    if (!ok) {
      ++failures_.malformed;
      Broken(c, "a message has no end in sight");
      return;
    }
    // A short read has most likely emptied the socket. If not, the level-triggered epoll reports
    // it again.
    if (static_cast<std::size_t>(n) < buf_.size()) break;
  }
  // Once after all rounds, so the own copies that landed are answered with one batch of new says.
  if (c.sender >= 0) Pump(*SenderOf(c));
}

void ChatLoop::OnMessage(Client& c, std::string_view m, std::int64_t now) {
  LineFields line;
  // Five digits can name a client beyond the table, so the size test must come before the lookup.
  if (!ReadChatLine(m, line) || line.from >= setup_.slot_of_client.size() ||
      setup_.slot_of_client[line.from] < 0 || line.seq >= setup_.lines) {
    Stray(c, m);
    return;
  }
  const int slot = setup_.slot_of_client[line.from];
  std::uint32_t& next = c.next[static_cast<std::size_t>(slot)];
  if (line.seq < next) {
    ++failures_.out_of_order;
    failures_.Note(std::string(c.Nick()) + ": line " + std::to_string(line.seq) + " of sender " +
                   std::to_string(line.from) + " again or late, after " + std::to_string(next - 1));
    return;
  }
  if (line.seq > next) {
    ++failures_.out_of_order;
    failures_.Note(std::string(c.Nick()) + ": line " + std::to_string(line.seq) + " of sender " +
                   std::to_string(line.from) + " before line " + std::to_string(next));
  }
  // Moves past a gap too: if 3 was expected and 5 comes, 6 is next, and 3 and 4 are counted again
  // should they arrive later.
  next = static_cast<std::uint32_t>(line.seq + 1);
  if (c.received == setup_.per_receiver) {
    ++failures_.extra;
    failures_.Note(std::string(c.Nick()) + ": a line after all of them: " + Hex(m));
    return;
  }
  // The stamp counts from epoch: epoch 1000, stamp 500 and now 1800 give 300 ns.
  latency_.Add(now - (setup_.epoch + static_cast<std::int64_t>(line.stamp)));
  ++deliveries_;
  if (++c.received == setup_.per_receiver && --waiting_ == 0) done_ns_ = now;
  if (line.from == c.index) ++SenderOf(c)->landed;
}

void ChatLoop::Stray(Client& c, std::string_view m) {
  if (HasCode<kOnlineList>(m)) {
    ++failures_.unexpected;
    failures_.Note(std::string(c.Nick()) + ": online list during the chat: " + Hex(m));
  } else {
    ++failures_.malformed;
    failures_.Note(std::string(c.Nick()) + ": not a line we sent: " + Hex(m));
  }
}

void ChatLoop::Pump(Sender& s) {
  if (s.client->failed) return;
  const std::int64_t stamp = NowNs() - setup_.epoch;
  const std::string& say = s.say.bytes;
  // With a window of 32, 40 sent and 10 landed, 30 are in flight and 2 more go out.
  while (s.sent < setup_.lines && s.sent - s.landed < setup_.window) {
    const std::size_t at = s.out.size();
    s.out.append(say);
    // The address is taken after the append, which may have moved the buffer.
    WriteText(s.out.data() + at + s.say.text_at, s.sent, static_cast<std::uint64_t>(stamp));
    ++s.sent;
  }
  Flush(s);
}

void ChatLoop::Flush(Sender& s) {
  Client& c = *s.client;
  while (s.out_done < s.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = ::send(c.fd, s.out.data() + s.out_done, s.out.size() - s.out_done,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) {
      Broken(c, std::string("send: ") + std::strerror(errno));
      return;
    }
    s.out_done += static_cast<std::size_t>(n);
  }
  const bool more = s.out_done < s.out.size();
  if (!more) {
    s.out.clear();
    s.out_done = 0;
  }
  // EPOLLOUT is asked for only while bytes wait; a writable socket would otherwise wake the loop
  // at once every time.
  if (more != s.want_write) {
    s.want_write = more;
    epoll_event ev{};
    ev.events = EPOLLIN | (more ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }
}

}  // namespace chat::bench
