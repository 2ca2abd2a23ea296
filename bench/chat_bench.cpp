// SPDX-License-Identifier: MIT
// chat-bench: a load generator for chatroom-server over loopback.
//
// It logs C clients in, lets S of them send M chat lines each with at most W
// lines in flight per sender, checks every delivery byte for byte, exactly
// once and in order per sender, and prints the delivery rate, the delivery
// latency and the server's CPU time per delivery.
//
// Logins run on the main thread; the chat phase runs the clients on --threads
// event loops (epoll), each owning a fixed share of the connections, so the
// loops share nothing while they run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "bench/latency_histogram.h"
#include "protocol/extension.h"
#include "protocol/messages.h"
#include "testsupport/loopback_peer.h"

#ifndef CHAT_BENCH_DEFAULT_SERVER
#define CHAT_BENCH_DEFAULT_SERVER "chatroom-server"
#endif

namespace chat::bench {
namespace {

std::atomic<bool> g_stop{false};  // set by SIGINT / SIGTERM

// The peak resident memory of `pid` (VmHWM) in MB (1024 kB); -1 unknown.
double PeakRssMb(pid_t pid) {
  const std::optional<long> kb = chat::test::ProcessStatusKb(pid, "VmHWM");
  return kb ? static_cast<double>(*kb) / 1024.0 : -1;
}

// ---------------------------------------------------------------------------
// Wire layout of the bench's own messages. Every field has a fixed width, so a
// received chat line is checked with a length test, a few compares and digit
// scans, and without building the expected bytes.

// "測試" in Big5: chat texts carry bytes above 0x7F too.
constexpr std::string_view kBig5Word = "\xB4\xFA\xB8\xD5";
constexpr int kNickDigits = 5;  // nickname: 'c' and the client's number
constexpr std::size_t kNickSize = 1 + kNickDigits;
constexpr int kMaxClients = 99999;
constexpr int kSeqDigits = 8;
constexpr int kStampDigits = 16;  // ns since the bench started
// Chat text: sequence number, blank, send time, blank, kBig5Word.
constexpr std::size_t kTextSize = kSeqDigits + 1 + kStampDigits + 1 + kBig5Word.size();

constexpr std::string_view kLoginCode = "1001\r";
constexpr std::string_view kSayCode = "1002\r";
constexpr std::string_view kListCode = "6001\r";
constexpr std::string_view kReplayedCode = "6102\r";
constexpr std::string_view kReplayEndCode = "6103\r";
constexpr std::string_view kJoinedCode = "6104\r";
constexpr std::string_view kLeftCode = "6105\r";
constexpr std::string_view kLineCode = "6002\r";

// Offsets in a received chat line, which runs up to (not including) its ESC:
// "6002" CR, nickname, "說: ", text, CR.
constexpr std::size_t kLineNick = kLineCode.size();
constexpr std::size_t kLineSays = kLineNick + kNickSize;
constexpr std::size_t kLineText = kLineSays + kSays.size();
constexpr std::size_t kLineSeq = kLineText;
constexpr std::size_t kLineStamp = kLineSeq + kSeqDigits + 1;
constexpr std::size_t kLineWord = kLineStamp + kStampDigits + 1;
constexpr std::size_t kLineSize = kLineText + kTextSize + 1;

// A say as sent: "1002" CR nickname CR text CR ESC.
constexpr std::size_t kSaySize = kSayCode.size() + kNickSize + 1 + kTextSize + 2;

// A message longer than this (a huge online list included) is a fault.
constexpr std::size_t kMaxMessage = std::size_t{16} << 20;
constexpr std::size_t kReadBuffer = std::size_t{1} << 18;

void PutDigits(char* out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

bool GetDigits(const char* in, int width, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < width; ++i) {
    const unsigned digit = static_cast<unsigned char>(in[i]) - unsigned{'0'};
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The first bytes of a message in hex, for a fault report.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  const std::size_t shown = std::min<std::size_t>(bytes.size(), 64);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (i > 0) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  if (shown < bytes.size()) out += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// ---------------------------------------------------------------------------

struct Options {
  int clients = 100;
  int senders = 10;
  int lines = 10000;  // per sender
  int window = 32;
  int threads = 1;
  // Connections logging in at once. The server listens with a backlog of
  // SOMAXCONN; a small batch keeps the login phase a steady trickle, as people
  // join a room, rather than one burst of online lists.
  int batch = 4;
  double timeout_s = 120;
  double stall_s = 5;  // the chat ends when no byte comes for this long
  std::string server = CHAT_BENCH_DEFAULT_SERVER;
  int port = 0;  // non-zero: use a running server instead of starting one
  pid_t pid = 0;
  std::vector<std::string> server_args;  // more options for the server it starts
  // Clients say hello before their login and count as logged in once their
  // replay has ended too; only the logins are measured then (the lines they
  // would get carry stamps).
  bool hello = false;
  // Only the logins are measured, in what they cost the wire: the bytes and
  // messages every client received, the server's CPU and its peak memory.
  bool storm = false;
  bool help = false;  // --help: the usage, and nothing run
  int fill = 0;       // lines one member says (and leaves) before the logins
};

struct Failures {
  std::uint64_t malformed = 0;     // bytes that are no chat line or online list of ours
  std::uint64_t unexpected = 0;    // a list during the chat, a line during logins
  std::uint64_t out_of_order = 0;  // a sender's line before an earlier one, or again
  std::uint64_t extra = 0;         // a line after the receiver had all of them
  std::uint64_t missing = 0;       // lines a receiver never got
  std::uint64_t broken = 0;        // connections closed by the server or failed
  std::uint64_t unfinished = 0;    // a phase cut short by the timeout, a stall or a signal
  std::vector<std::string> notes;  // the first faults, described

  std::uint64_t Total() const {
    return malformed + unexpected + out_of_order + extra + missing + broken + unfinished;
  }
  void Note(std::string text) {
    if (notes.size() < 8) notes.push_back(std::move(text));
  }
  void Merge(const Failures& o) {
    malformed += o.malformed;
    unexpected += o.unexpected;
    out_of_order += o.out_of_order;
    extra += o.extra;
    missing += o.missing;
    broken += o.broken;
    unfinished += o.unfinished;
    for (const std::string& n : o.notes) Note(n);
  }
};

struct Client {
  int fd = -1;
  std::uint32_t index = 0;
  char nick[kNickSize];
  std::string pending;  // a message whose ESC has not come yet
  bool open = false;    // the connection is up and its login was sent
  bool logged_in = false;
  bool settled = false;  // got an online list holding every client (and, with
                         // --hello, the end of its replay)
  bool full_list = false;
  bool replay_done = false;
  std::uint32_t replayed = 0;  // replayed lines it got
  // Rows of the list it holds: a whole list's, then its changes (--hello).
  std::int64_t rows = 0;
  int attempts = 0;
  int sender = -1;                  // its slot among the senders, or -1
  std::vector<std::uint32_t> next;  // next sequence number expected, per sender slot
  std::uint64_t received = 0;       // lines taken, each a new one of its sender
  bool failed = false;

  std::string_view Nick() const { return {nick, kNickSize}; }
};

struct Sender {
  Client* client = nullptr;
  std::uint32_t sent = 0;
  std::uint32_t landed = 0;  // own copies back from the server
  std::string out;           // says not yet taken by the socket
  std::size_t out_done = 0;
  bool want_write = false;
};

// Hands each complete message of [p, end) (its bytes before the ESC) to
// `handle`; a message whose ESC has not come waits in the client's pending
// buffer. False when a message grows past kMaxMessage.
template <class Handle>
bool SplitMessages(Client& c, const char* p, const char* end, Handle&& handle) {
  if (!c.pending.empty()) {
    const char* esc = static_cast<const char*>(std::memchr(p, 0x1B, end - p));
    if (esc == nullptr) {
      c.pending.append(p, end);
      return c.pending.size() <= kMaxMessage;
    }
    c.pending.append(p, esc);
    handle(std::string_view(c.pending));
    c.pending.clear();
    p = esc + 1;
  }
  while (p < end) {
    const char* esc = static_cast<const char*>(std::memchr(p, 0x1B, end - p));
    if (esc == nullptr) {
      c.pending.assign(p, end);
      return c.pending.size() <= kMaxMessage;
    }
    handle(std::string_view(p, static_cast<std::size_t>(esc - p)));
    p = esc + 1;
  }
  return true;
}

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

// ---------------------------------------------------------------------------
// Logins: a few connections at a time, each waiting for the online list that
// names it, until every client has seen a list of all C clients.

class LoginPhase {
 public:
  LoginPhase(std::vector<Client>& clients, const Options& o, int port, Failures& failures)
      : clients_(clients), o_(o), port_(port), failures_(failures), buf_(kReadBuffer) {}
  LoginPhase(const LoginPhase&) = delete;
  LoginPhase& operator=(const LoginPhase&) = delete;
  ~LoginPhase() {
    if (ep_ >= 0) ::close(ep_);
  }

  bool Run(std::int64_t deadline) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return Fail(std::string("epoll_create1: ") + std::strerror(errno));
    const std::size_t total = clients_.size();
    // Each entry holds at least a nickname, "  來自:" and a 7-byte address.
    min_full_list_ = total * (kNickSize + kFrom.size() + 7);
    epoll_event events[256];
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
          static_cast<int>(std::min<std::int64_t>(100, (deadline - now) / 1'000'000));
      const int n = ::epoll_wait(ep_, events, 256, std::max(wait_ms, 1));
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

 private:
  bool Fail(std::string why) {
    ++failures_.broken;
    failures_.Note(std::move(why));
    return false;
  }

  bool Unfinished(std::string why) {
    ++failures_.unfinished;
    failures_.Note(std::move(why));
    return false;
  }

  bool Open(Client& c) {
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

  // The connect of `c` has completed or failed.
  bool Connected(Client& c, std::uint32_t what) {
    if (!(what & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return true;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
      if (c.attempts >= 5) {
        return Fail("client " + std::string(c.Nick()) + " cannot connect: " + std::strerror(error));
      }
      ::usleep(20'000);
      return Open(c);
    }
    std::string login;
    if (o_.hello) login.append(HelloMessage({}));
    login.append(kLoginCode).append(c.Nick()).append("\r\x1B");
    if (!SendSmall(c.fd, login))
      return Fail("client " + std::string(c.Nick()) + ": login not sent");
    c.open = true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = c.index;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    return true;
  }

  bool Readable(Client& c) {
    const ssize_t n = ::recv(c.fd, buf_.data(), buf_.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) {
      return Fail("server closed the connection of " + std::string(c.Nick()) + " during logins" +
                  (n < 0 ? std::string(": ") + std::strerror(errno) : ""));
    }
    bytes_ += static_cast<std::uint64_t>(n);
    const bool ok = SplitMessages(c, buf_.data(), buf_.data() + n, [&](std::string_view m) {
      ++messages_;
      OnMessage(c, m);
    });
    if (!ok) return Fail("a message to " + std::string(c.Nick()) + " has no end in sight");
    return true;
  }

 public:
  std::uint64_t Bytes() const { return bytes_; }
  std::uint64_t Messages() const { return messages_; }

 private:
  void OnMessage(Client& c, std::string_view m) {
    if (o_.hello && StartsWith(m, kReplayedCode)) {
      ++c.replayed;
      return;
    }
    if (o_.hello && StartsWith(m, kReplayEndCode)) {
      c.replay_done = true;
      Settle(c);
      return;
    }
    // The list's changes, to the list a client of ours holds.
    if (o_.hello && (StartsWith(m, kJoinedCode) || StartsWith(m, kLeftCode))) {
      c.rows += StartsWith(m, kJoinedCode) ? 1 : -1;
      if (!c.full_list && c.logged_in) {
        c.full_list = c.rows >= static_cast<std::int64_t>(clients_.size());
        Settle(c);
      }
      return;
    }
    if (StartsWith(m, kLineCode)) {
      ++failures_.unexpected;
      failures_.Note("chat line during logins: " + Hex(m));
      return;
    }
    if (!StartsWith(m, kListCode) || m.back() != '\r') {
      ++failures_.malformed;
      failures_.Note("not an online list: " + Hex(m));
      return;
    }
    std::string_view list = m.substr(kListCode.size(), m.size() - kListCode.size() - 1);
    // A list for a client of ours has the host's row, the ids and their count after it.
    if (o_.hello) list = list.substr(0, list.find('\r'));
    if (!c.full_list) {
      c.rows = list.empty()
                   ? 0
                   : 1 + static_cast<std::int64_t>(std::count(list.begin(), list.end(), '\n'));
    }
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
      const std::size_t entries =
          1 + static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n'));
      c.full_list = entries >= clients_.size();
      Settle(c);
    }
  }

  void Settle(Client& c) {
    if (c.settled || !c.full_list || (o_.hello && !c.replay_done)) return;
    c.settled = true;
    ++settled_;
  }

  std::vector<Client>& clients_;
  const Options& o_;
  const int port_;
  Failures& failures_;
  std::vector<char> buf_;
  int ep_ = -1;
  std::size_t next_ = 0;         // next client to connect
  std::size_t outstanding_ = 0;  // connected or connecting, not yet named in a list
  std::size_t logged_in_ = 0;
  std::size_t settled_ = 0;
  std::size_t min_full_list_ = 0;
  std::uint64_t bytes_ = 0;     // received by all clients
  std::uint64_t messages_ = 0;  // received by all clients
};

// ---------------------------------------------------------------------------
// The chat: one event loop over a share of the clients and of the senders.

struct ChatSetup {
  std::uint32_t lines = 0;  // per sender
  std::uint32_t window = 0;
  std::uint64_t per_receiver = 0;   // lines every client must get
  std::vector<int> slot_of_client;  // sender slot of each client, or -1
  std::int64_t epoch = 0;           // send stamps count from here
  std::int64_t stall_ns = 0;        // a loop that reads nothing for this long gives up
};

class ChatLoop {
 public:
  ChatLoop(const ChatSetup& setup, std::vector<Client*> clients, std::vector<Sender*> senders)
      : setup_(setup),
        clients_(std::move(clients)),
        senders_(std::move(senders)),
        buf_(kReadBuffer),
        waiting_(clients_.size()) {}
  ChatLoop(const ChatLoop&) = delete;
  ChatLoop& operator=(const ChatLoop&) = delete;
  ~ChatLoop() {
    if (ep_ >= 0) ::close(ep_);
  }

  // Runs until every client of this loop has every line, or until the deadline.
  void Run(std::int64_t deadline) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (Client* c : clients_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev);
    }
    for (Sender* s : senders_) {
      s->out.reserve(static_cast<std::size_t>(setup_.window) * kSaySize);
      Pump(*s);
    }
    Loop(deadline, /*until_done=*/true);
    finished_ = waiting_ == 0;
  }

  // After the measurement: reads for `ns` more to catch lines that come twice.
  void Drain(std::int64_t ns) { Loop(NowNs() + ns, /*until_done=*/false); }

  bool Finished() const { return finished_; }
  bool Stalled() const { return stalled_; }
  std::int64_t DoneNs() const { return done_ns_; }
  std::uint64_t Deliveries() const { return deliveries_; }
  const LatencyHistogram& Latency() const { return latency_; }
  Failures& Faults() { return failures_; }

 private:
  void Loop(std::int64_t deadline, bool until_done) {
    epoll_event events[512];
    last_read_ns_ = NowNs();
    while (!g_stop && (!until_done || waiting_ > 0)) {
      const std::int64_t now = NowNs();
      const std::int64_t left = deadline - now;
      if (left <= 0) return;
      if (until_done && now - last_read_ns_ > setup_.stall_ns) {
        stalled_ = true;
        return;
      }
      const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left / 1'000'000, 1, 100));
      const int n = ::epoll_wait(ep_, events, 512, wait_ms);
      for (int i = 0; i < n; ++i) {
        Client& c = *static_cast<Client*>(events[i].data.ptr);
        if (c.failed) continue;
        if ((events[i].events & EPOLLOUT) && c.sender >= 0) Flush(*SenderOf(c));
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Readable(c);
      }
    }
  }

  Sender* SenderOf(const Client& c) {
    for (Sender* s : senders_)
      if (s->client == &c) return s;
    return nullptr;
  }

  void Broken(Client& c, std::string why) {
    ++failures_.broken;
    failures_.Note(std::string(c.Nick()) + ": " + why);
    c.failed = true;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    if (c.received < setup_.per_receiver) --waiting_;
  }

  void Readable(Client& c) {
    for (int round = 0; round < 4; ++round) {
      const ssize_t n = ::recv(c.fd, buf_.data(), buf_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        Broken(c, n == 0 ? "server closed the connection"
                         : std::string("recv: ") + std::strerror(errno));
        return;
      }
      const std::int64_t now = NowNs();
      last_read_ns_ = now;
      const bool ok = SplitMessages(c, buf_.data(), buf_.data() + n,
                                    [&](std::string_view m) { OnMessage(c, m, now); });
      if (!ok) {
        ++failures_.malformed;
        Broken(c, "a message has no end in sight");
        return;
      }
      if (static_cast<std::size_t>(n) < buf_.size()) break;
    }
    if (c.sender >= 0) Pump(*SenderOf(c));
  }

  void OnMessage(Client& c, std::string_view m, std::int64_t now) {
    std::uint64_t from = 0, seq = 0, stamp = 0;
    const bool well_formed =
        m.size() == kLineSize && StartsWith(m, kLineCode) && m[kLineNick] == 'c' &&
        GetDigits(m.data() + kLineNick + 1, kNickDigits, from) &&
        from < setup_.slot_of_client.size() && setup_.slot_of_client[from] >= 0 &&
        std::memcmp(m.data() + kLineSays, kSays.data(), kSays.size()) == 0 &&
        GetDigits(m.data() + kLineSeq, kSeqDigits, seq) && m[kLineStamp - 1] == ' ' &&
        GetDigits(m.data() + kLineStamp, kStampDigits, stamp) && m[kLineWord - 1] == ' ' &&
        std::memcmp(m.data() + kLineWord, kBig5Word.data(), kBig5Word.size()) == 0 &&
        m[kLineSize - 1] == '\r' && seq < setup_.lines;
    if (!well_formed) {
      if (StartsWith(m, kListCode)) {
        ++failures_.unexpected;
        failures_.Note(std::string(c.Nick()) + ": online list during the chat: " + Hex(m));
      } else {
        ++failures_.malformed;
        failures_.Note(std::string(c.Nick()) + ": not a line we sent: " + Hex(m));
      }
      return;
    }
    const int slot = setup_.slot_of_client[from];
    std::uint32_t& next = c.next[static_cast<std::size_t>(slot)];
    if (seq < next) {
      ++failures_.out_of_order;
      failures_.Note(std::string(c.Nick()) + ": line " + std::to_string(seq) + " of sender " +
                     std::to_string(from) + " again or late, after " + std::to_string(next - 1));
      return;
    }
    if (seq > next) {
      ++failures_.out_of_order;
      failures_.Note(std::string(c.Nick()) + ": line " + std::to_string(seq) + " of sender " +
                     std::to_string(from) + " before line " + std::to_string(next));
    }
    next = static_cast<std::uint32_t>(seq + 1);
    if (c.received == setup_.per_receiver) {
      ++failures_.extra;
      failures_.Note(std::string(c.Nick()) + ": a line after all of them: " + Hex(m));
      return;
    }
    latency_.Add(now - (setup_.epoch + static_cast<std::int64_t>(stamp)));
    ++deliveries_;
    if (++c.received == setup_.per_receiver && --waiting_ == 0) done_ns_ = now;
    if (from == c.index) ++SenderOf(c)->landed;
  }

  // Tops the sender's window up with new says and writes them.
  void Pump(Sender& s) {
    if (s.client->failed) return;
    const std::int64_t stamp = NowNs() - setup_.epoch;
    while (s.sent < setup_.lines && s.sent - s.landed < setup_.window) {
      const std::size_t at = s.out.size();
      s.out.resize(at + kSaySize);
      char* p = s.out.data() + at;
      std::memcpy(p, kSayCode.data(), kSayCode.size());
      p += kSayCode.size();
      std::memcpy(p, s.client->nick, kNickSize);
      p += kNickSize;
      *p++ = '\r';
      PutDigits(p, s.sent, kSeqDigits);
      p += kSeqDigits;
      *p++ = ' ';
      PutDigits(p, static_cast<std::uint64_t>(stamp), kStampDigits);
      p += kStampDigits;
      *p++ = ' ';
      std::memcpy(p, kBig5Word.data(), kBig5Word.size());
      p += kBig5Word.size();
      *p++ = '\r';
      *p++ = '\x1B';
      ++s.sent;
    }
    Flush(s);
  }

  void Flush(Sender& s) {
    Client& c = *s.client;
    while (s.out_done < s.out.size()) {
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
    if (more != s.want_write) {
      s.want_write = more;
      epoll_event ev{};
      ev.events = EPOLLIN | (more ? EPOLLOUT : 0u);
      ev.data.ptr = &c;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }
  }

  const ChatSetup& setup_;
  const std::vector<Client*> clients_;
  const std::vector<Sender*> senders_;
  std::vector<char> buf_;
  int ep_ = -1;
  std::size_t waiting_;  // clients of this loop that still lack lines
  bool finished_ = false;
  bool stalled_ = false;
  std::int64_t last_read_ns_ = 0;  // a stalled loop ends before the deadline
  std::int64_t done_ns_ = 0;
  std::uint64_t deliveries_ = 0;
  LatencyHistogram latency_;
  Failures failures_;
};

// ---------------------------------------------------------------------------

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: chat-bench [--clients C] [--senders S] [--lines M] [--window W]\n"
               "                  [--threads T] [--batch B] [--timeout SECONDS] [--stall SECONDS]\n"
               "                  [--server PATH [--server-arg ARG]... | --port N [--pid PID]]\n"
               "                  [--hello] [--fill N] [--storm]\n"
               "  Starts PATH --port 0 --bind 127.0.0.1 --no-announce (default %s),\n"
               "  or uses a server already listening on 127.0.0.1:N (its CPU read from PID),\n"
               "  logs C clients in, B at a time, and lets S of them send M lines each,\n"
               "  at most W in flight per sender, on T client threads. Everything ends by the\n"
               "  timeout; the chat also ends when nothing arrives for the stall time.\n"
               "  --fill N: one member says N lines first. --hello: clients say hello and\n"
               "  wait for their replay too; only the logins are measured.\n"
               "  --storm: only the logins, in bytes and messages received, server CPU and\n"
               "  peak RSS, and the bytes' time on a 1 Gbit/s link.\n",
               CHAT_BENCH_DEFAULT_SERVER);
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (name == "--help" || name == "-h") {
      o.help = true;
      return true;
    } else if (name == "--hello") {
      o.hello = true;
      continue;
    } else if (name == "--storm") {
      o.storm = true;
      continue;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "chat-bench: %s needs a value\n", name.c_str());
      return false;
    }
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(value.c_str(), &end, 10);
    const bool is_number =
        !value.empty() && *end == '\0' && errno == 0 && number >= 0 && number <= 100'000'000;
    auto integer = [&](int& out) {
      if (!is_number) return false;
      out = static_cast<int>(number);
      return true;
    };
    bool ok = true;
    if (name == "--clients")
      ok = integer(o.clients);
    else if (name == "--senders")
      ok = integer(o.senders);
    else if (name == "--lines")
      ok = integer(o.lines);
    else if (name == "--window")
      ok = integer(o.window);
    else if (name == "--threads")
      ok = integer(o.threads);
    else if (name == "--batch")
      ok = integer(o.batch);
    else if (name == "--port")
      ok = integer(o.port);
    else if (name == "--fill")
      ok = integer(o.fill);
    else if (name == "--server-arg")
      o.server_args.push_back(value);
    else if (name == "--pid") {
      int pid = 0;
      ok = integer(pid);
      o.pid = pid;
    } else if (name == "--timeout") {
      o.timeout_s = std::strtod(value.c_str(), &end);
      ok = !value.empty() && *end == '\0' && o.timeout_s > 0;
    } else if (name == "--stall") {
      o.stall_s = std::strtod(value.c_str(), &end);
      ok = !value.empty() && *end == '\0' && o.stall_s > 0;
    } else if (name == "--server") {
      o.server = value;
    } else {
      std::fprintf(stderr, "chat-bench: unknown option %s\n", name.c_str());
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "chat-bench: bad value for %s: %s\n", name.c_str(), value.c_str());
      return false;
    }
  }
  const char* bad = nullptr;
  if (o.clients < 1 || o.clients > kMaxClients)
    bad = "--clients must be 1 to 99999";
  else if (o.senders < 1 || o.senders > o.clients)
    bad = "--senders must be 1 to --clients";
  else if (o.lines < 1 || o.lines > 99'999'999)
    bad = "--lines must be 1 to 99999999";
  else if (o.window < 1)
    bad = "--window must be at least 1";
  else if (o.threads < 1 || o.threads > 64)
    bad = "--threads must be 1 to 64";
  else if (o.batch < 1)
    bad = "--batch must be at least 1";
  else if (o.port > 65535)
    bad = "--port must be below 65536";
  if (bad != nullptr) {
    std::fprintf(stderr, "chat-bench: %s\n", bad);
    return false;
  }
  return true;
}

// One member logs in, says `lines` lines (each read back, so that the room
// has them all) and leaves.
bool Fill(int port, int lines, Failures& failures) {
  test::LoopbackPeer filler(port);
  const auto fail = [&](std::string why) {
    ++failures.broken;
    failures.Note("filling the history: " + why);
    return false;
  };
  if (!filler.connected()) return fail(std::strerror(filler.connect_error()));
  if (!filler.Send(LoginMessage("filler"))) return fail("login not sent");
  if (!StartsWith(filler.Next(std::chrono::seconds(10)), kListCode)) return fail("no list");
  for (int i = 0; i < lines; ++i) {
    if (!filler.Send(SayMessage("filler", "earlier line " + std::to_string(i)))) {
      return fail("line not sent");
    }
    if (!StartsWith(filler.Next(std::chrono::seconds(10)), kLineCode)) return fail("no echo");
  }
  filler.Send(LeaveMessage());
  return filler.ClosedByServer(std::chrono::seconds(10)) ? true : fail("not closed after leave");
}

void OnSignal(int) { g_stop = true; }

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

bool RaiseFileLimit(std::size_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed;
}

double CpuOfSelf() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void PrintFailures(const Failures& f) {
  std::printf(
      "failures: %llu (malformed %llu, unexpected %llu, out of order %llu, extra %llu, "
      "missing %llu, broken connections %llu, unfinished %llu)\n",
      static_cast<unsigned long long>(f.Total()), static_cast<unsigned long long>(f.malformed),
      static_cast<unsigned long long>(f.unexpected),
      static_cast<unsigned long long>(f.out_of_order), static_cast<unsigned long long>(f.extra),
      static_cast<unsigned long long>(f.missing), static_cast<unsigned long long>(f.broken),
      static_cast<unsigned long long>(f.unfinished));
  for (const std::string& n : f.notes) std::printf("  %s\n", n.c_str());
}

int Main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    Usage(stderr);
    return 2;
  }
  if (o.help) {
    Usage(stdout);
    return 0;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  if (!RaiseFileLimit(static_cast<std::size_t>(o.clients) + 64)) {
    std::fprintf(stderr, "chat-bench: the open-file limit is too low for %d clients\n", o.clients);
    return 2;
  }

  const std::int64_t epoch = NowNs();
  const std::int64_t deadline = epoch + static_cast<std::int64_t>(o.timeout_s * 1e9);

  ServerProcess server(o.server, ServerProcess::ErrorOutput::kShared);
  int port = o.port;
  pid_t pid = o.pid;
  if (port == 0) {
    port = StartBenchServer(server, epoch + 10'000'000'000, o.server_args);
    if (port == 0) {
      std::fprintf(stderr, "chat-bench: %s\n", server.Error().c_str());
      return 1;
    }
    pid = server.Pid();
  }

  std::printf("chat-bench: %d clients, %d senders x %d lines, window %d, %d client thread%s\n",
              o.clients, o.senders, o.lines, o.window, o.threads, o.threads == 1 ? "" : "s");
  std::fflush(stdout);

  std::vector<Client> clients(static_cast<std::size_t>(o.clients));
  ChatSetup setup;
  setup.lines = static_cast<std::uint32_t>(o.lines);
  setup.window = static_cast<std::uint32_t>(o.window);
  setup.per_receiver = static_cast<std::uint64_t>(o.senders) * static_cast<std::uint64_t>(o.lines);
  setup.slot_of_client.assign(clients.size(), -1);
  setup.epoch = epoch;
  setup.stall_ns = static_cast<std::int64_t>(o.stall_s * 1e9);
  std::vector<Sender> senders(static_cast<std::size_t>(o.senders));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    Client& c = clients[i];
    c.index = static_cast<std::uint32_t>(i);
    c.nick[0] = 'c';
    PutDigits(c.nick + 1, i, kNickDigits);
    c.next.assign(senders.size(), 0);
  }
  // Senders spread evenly over the clients, and so over the threads.
  for (std::size_t j = 0; j < senders.size(); ++j) {
    Client& c = clients[j * clients.size() / senders.size()];
    c.sender = static_cast<int>(j);
    setup.slot_of_client[c.index] = static_cast<int>(j);
    senders[j].client = &c;
  }

  Failures failures;
  int status = 0;
  if (o.fill > 0 && !Fill(port, o.fill, failures)) status = 1;
  const std::int64_t login_start = NowNs();
  const std::optional<double> login_cpu_before = pid > 0 ? ProcessCpuSeconds(pid) : std::nullopt;
  std::uint64_t login_bytes = 0;
  std::uint64_t login_messages = 0;
  if (status == 0) {
    LoginPhase login(clients, o, port, failures);
    if (!login.Run(deadline)) status = 1;
    login_bytes = login.Bytes();
    login_messages = login.Messages();
  }
  const std::int64_t login_done = NowNs();
  const double login_s = static_cast<double>(login_done - login_start) / 1e9;
  if (status == 0) {
    std::printf("logins: %d clients logged in, online lists settled in %.2f s\n", o.clients,
                login_s);
    std::fflush(stdout);
  }
  if (status == 0 && o.storm) {
    const std::optional<double> cpu_after = pid > 0 ? ProcessCpuSeconds(pid) : std::nullopt;
    const double cpu = login_cpu_before && cpu_after ? *cpu_after - *login_cpu_before : -1;
    const double peak_mb = pid > 0 ? PeakRssMb(pid) : -1;
    // What the bytes take on a 1 Gbit/s link that carried nothing else.
    const double lan_s = static_cast<double>(login_bytes) * 8 / 1e9;
    std::printf(
        "storm: %d clients in %.2f s, %.1f MB and %llu messages received, %.2f s of "
        "a 1 Gbit/s link, server CPU %.2f s, peak RSS %.1f MB\n",
        o.clients, login_s, static_cast<double>(login_bytes) / 1e6,
        static_cast<unsigned long long>(login_messages), lan_s, cpu, peak_mb);
    std::printf(
        "RESULT clients=%d hello=%d login_s=%.2f bytes=%llu messages=%llu lan_1g_s=%.2f "
        "server_cpu_s=%.2f peak_rss_mb=%.1f failures=%llu\n",
        o.clients, o.hello ? 1 : 0, login_s, static_cast<unsigned long long>(login_bytes),
        static_cast<unsigned long long>(login_messages), lan_s, cpu, peak_mb,
        static_cast<unsigned long long>(failures.Total()));
    if (failures.Total() != 0) status = 1;
  } else if (status == 0 && o.hello) {
    std::uint64_t replayed = 0;
    for (const Client& c : clients) replayed += c.replayed;
    std::printf("RESULT clients=%d login_s=%.2f replayed_per_client=%.1f failures=%llu\n",
                o.clients, login_s, static_cast<double>(replayed) / o.clients,
                static_cast<unsigned long long>(failures.Total()));
    if (failures.Total() != 0) status = 1;
  } else if (status == 0) {
    std::vector<std::unique_ptr<ChatLoop>> loops;
    for (int t = 0; t < o.threads; ++t) {
      std::vector<Client*> mine;
      std::vector<Sender*> my_senders;
      for (std::size_t i = static_cast<std::size_t>(t); i < clients.size();
           i += static_cast<std::size_t>(o.threads)) {
        mine.push_back(&clients[i]);
        if (clients[i].sender >= 0)
          my_senders.push_back(&senders[static_cast<std::size_t>(clients[i].sender)]);
      }
      loops.push_back(std::make_unique<ChatLoop>(setup, std::move(mine), std::move(my_senders)));
    }

    const std::optional<double> cpu_before = pid > 0 ? ProcessCpuSeconds(pid) : std::nullopt;
    const double self_before = CpuOfSelf();
    const std::int64_t start = NowNs();
    if (o.threads == 1) {
      loops[0]->Run(deadline);
    } else {
      std::vector<std::thread> threads;
      for (auto& loop : loops) threads.emplace_back([&loop, deadline] { loop->Run(deadline); });
      for (std::thread& t : threads) t.join();
    }
    const std::int64_t stopped = NowNs();
    const std::optional<double> cpu_after = pid > 0 ? ProcessCpuSeconds(pid) : std::nullopt;
    const double self_cpu = CpuOfSelf() - self_before;
    for (auto& loop : loops) loop->Drain(50'000'000);

    bool finished = true;
    bool stalled = false;
    std::int64_t end = start;
    std::uint64_t deliveries = 0;
    LatencyHistogram latency;
    for (auto& loop : loops) {
      finished = finished && loop->Finished();
      stalled = stalled || loop->Stalled();
      end = std::max(end, loop->Finished() ? loop->DoneNs() : stopped);
      deliveries += loop->Deliveries();
      latency.Merge(loop->Latency());
      failures.Merge(loop->Faults());
    }
    for (const Client& c : clients) failures.missing += setup.per_receiver - c.received;
    if (!finished) {
      ++failures.unfinished;
      failures.Note(g_stop    ? "interrupted during the chat"
                    : stalled ? "the chat stalled: nothing came for " + Seconds(o.stall_s)
                              : "timed out during the chat");
    }

    const double seconds = static_cast<double>(end - start) / 1e9;
    const double rate = seconds > 0 ? static_cast<double>(deliveries) / seconds : 0;
    const double p50_us = static_cast<double>(latency.Quantile(0.50)) / 1e3;
    const double p99_us = static_cast<double>(latency.Quantile(0.99)) / 1e3;
    const std::uint64_t total_lines = static_cast<std::uint64_t>(o.senders) * o.lines;
    std::printf("chat: %llu lines, %llu deliveries in %.3f s\n",
                static_cast<unsigned long long>(total_lines),
                static_cast<unsigned long long>(deliveries), seconds);
    std::printf("deliveries/s: %.0f\n", rate);
    std::printf("latency: p50 %.1f us, p99 %.1f us\n", p50_us, p99_us);
    double server_cpu = -1, per_delivery_us = -1;
    if (cpu_before && cpu_after) {
      server_cpu = *cpu_after - *cpu_before;
      per_delivery_us = deliveries > 0 ? server_cpu * 1e6 / static_cast<double>(deliveries) : 0;
      std::printf("server CPU: %.2f s, %.3f us per delivery\n", server_cpu, per_delivery_us);
    } else {
      std::printf("server CPU: unknown (no --pid)\n");
    }
    std::printf("bench CPU: %.2f s on %d thread%s\n", self_cpu, o.threads,
                o.threads == 1 ? "" : "s");
    std::printf(
        "RESULT clients=%d senders=%d lines=%llu deliveries_per_s=%.0f p50_us=%.1f "
        "p99_us=%.1f server_cpu_s=%.2f cpu_us_per_delivery=%.3f failures=%llu login_s=%.2f\n",
        o.clients, o.senders, static_cast<unsigned long long>(total_lines), rate, p50_us, p99_us,
        server_cpu, per_delivery_us, static_cast<unsigned long long>(failures.Total()), login_s);
    if (failures.Total() != 0) status = 1;
  }
  if (status != 0) PrintFailures(failures);
  if (pid == server.Pid() && pid > 0) {
    const std::string ended = server.Stop();
    if (ended != "exit 0" && ended != "signal 15") std::printf("server ended: %s\n", ended.c_str());
  }
  for (Client& c : clients)
    if (c.fd >= 0) ::close(c.fd);
  std::fflush(stdout);
  return status;
}

}  // namespace
}  // namespace chat::bench

int main(int argc, char** argv) { return chat::bench::Main(argc, argv); }
