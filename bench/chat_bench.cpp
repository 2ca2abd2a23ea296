// SPDX-License-Identifier: MIT
// chat-bench: a load generator for chatroom-server over loopback.
//
// It logs C clients in, lets S of them send M chat lines each with at most W
// lines in flight per sender, checks every delivery byte for byte, exactly
// once and in order per sender, and prints the delivery rate, the delivery
// latency and the server's CPU time per delivery.
//
// Logins run on the main thread (login_phase.h); the chat phase runs the
// clients on --threads event loops (chat_loop.h), each owning a fixed share of
// the connections, so the loops share nothing while they run.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "bench/chat_clients.h"
#include "bench/chat_loop.h"
#include "bench/chat_options.h"
#include "bench/chat_wire.h"
#include "bench/latency_histogram.h"
#include "bench/login_phase.h"
#include "protocol/messages.h"
#include "testsupport/loopback_peer.h"

namespace chat::bench {
namespace {

// How long the server it starts may take to say where it listens.
constexpr std::int64_t kServerStartNs = 10'000'000'000;
// Descriptors beyond one per client: standard streams, the server's pipes,
// the epoll sets and the filler's connection.
constexpr std::size_t kSpareDescriptors = 64;
// How long the filler waits for each answer of the server.
constexpr std::chrono::seconds kFillWait{10};
// After the chat, reads go on this long to catch lines that come twice.
constexpr std::int64_t kDrainNs = 50'000'000;

void OnSignal(int) { g_stop = true; }

// The peak resident memory of `pid` (VmHWM) in MB (1024 kB); -1 unknown.
double PeakRssMb(pid_t pid) {
  const std::optional<long> kb = chat::test::ProcessStatusKb(pid, "VmHWM");
  return kb ? static_cast<double>(*kb) / 1024.0 : -1;
}

std::optional<double> CpuOf(pid_t pid) { return pid > 0 ? ProcessCpuSeconds(pid) : std::nullopt; }

double CpuOfSelf() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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

// Status 1 when anything failed.
int StatusOf(const Failures& f) { return f.Total() != 0 ? 1 : 0; }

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

// The clients of a run, its senders among them, and what the chat expects.
// Senders point into `clients`: a room is built in place and never resized.
struct Room {
  std::vector<Client> clients;
  std::vector<Sender> senders;
  ChatSetup setup;
};

void MakeRoom(const Options& o, std::int64_t epoch, Room& room) {
  room.clients.resize(static_cast<std::size_t>(o.clients));
  room.senders.resize(static_cast<std::size_t>(o.senders));
  ChatSetup& setup = room.setup;
  setup.lines = static_cast<std::uint32_t>(o.lines);
  setup.window = static_cast<std::uint32_t>(o.window);
  setup.per_receiver = static_cast<std::uint64_t>(o.senders) * static_cast<std::uint64_t>(o.lines);
  setup.slot_of_client.assign(room.clients.size(), -1);
  setup.epoch = epoch;
  setup.stall_ns = static_cast<std::int64_t>(o.stall_s * 1e9);
  for (std::size_t i = 0; i < room.clients.size(); ++i) {
    Client& c = room.clients[i];
    c.index = static_cast<std::uint32_t>(i);
    WriteNick(c.nick, i);
    c.next.assign(room.senders.size(), 0);
  }
  // Senders spread evenly over the clients, and so over the threads.
  for (std::size_t j = 0; j < room.senders.size(); ++j) {
    Client& c = room.clients[j * room.clients.size() / room.senders.size()];
    c.sender = static_cast<int>(j);
    setup.slot_of_client[c.index] = static_cast<int>(j);
    room.senders[j].client = &c;
    room.senders[j].say = MakeSayTemplate(c.Nick());
  }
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
  if (!HasCode<kOnlineList>(filler.Next(kFillWait))) return fail("no list");
  for (int i = 0; i < lines; ++i) {
    if (!filler.Send(SayMessage("filler", "earlier line " + std::to_string(i)))) {
      return fail("line not sent");
    }
    if (!HasCode<kChatLine>(filler.Next(kFillWait))) return fail("no echo");
  }
  filler.Send(LeaveMessage());
  return filler.ClosedByServer(kFillWait) ? true : fail("not closed after leave");
}

// What the logins took, for the storm's figures and the RESULT lines.
struct Logins {
  double seconds = 0;
  std::uint64_t bytes = 0;     // received by all clients
  std::uint64_t messages = 0;  // received by all clients
  std::optional<double> cpu_before;
};

bool RunLogins(Room& room, const Options& o, int port, pid_t pid, std::int64_t deadline,
               Failures& failures, Logins& logins) {
  const std::int64_t start = NowNs();
  logins.cpu_before = CpuOf(pid);
  bool ok = true;
  {
    LoginPhase login(room.clients, o, port, failures);
    ok = login.Run(deadline);
    logins.bytes = login.Bytes();
    logins.messages = login.Messages();
  }
  logins.seconds = static_cast<double>(NowNs() - start) / 1e9;
  if (ok) {
    std::printf("logins: %d clients logged in, online lists settled in %.2f s\n", o.clients,
                logins.seconds);
    std::fflush(stdout);
  }
  return ok;
}

int ReportStorm(const Options& o, pid_t pid, const Logins& logins, const Failures& failures) {
  const std::optional<double> cpu_after = CpuOf(pid);
  const double cpu = logins.cpu_before && cpu_after ? *cpu_after - *logins.cpu_before : -1;
  const double peak_mb = pid > 0 ? PeakRssMb(pid) : -1;
  // What the bytes take on a 1 Gbit/s link that carried nothing else.
  const double lan_s = static_cast<double>(logins.bytes) * 8 / 1e9;
  std::printf(
      "storm: %d clients in %.2f s, %.1f MB and %llu messages received, %.2f s of "
      "a 1 Gbit/s link, server CPU %.2f s, peak RSS %.1f MB\n",
      o.clients, logins.seconds, static_cast<double>(logins.bytes) / 1e6,
      static_cast<unsigned long long>(logins.messages), lan_s, cpu, peak_mb);
  std::printf(
      "RESULT clients=%d hello=%d login_s=%.2f bytes=%llu messages=%llu lan_1g_s=%.2f "
      "server_cpu_s=%.2f peak_rss_mb=%.1f failures=%llu\n",
      o.clients, o.hello ? 1 : 0, logins.seconds, static_cast<unsigned long long>(logins.bytes),
      static_cast<unsigned long long>(logins.messages), lan_s, cpu, peak_mb,
      static_cast<unsigned long long>(failures.Total()));
  return StatusOf(failures);
}

int ReportReplays(const Options& o, const Room& room, const Logins& logins,
                  const Failures& failures) {
  std::uint64_t replayed = 0;
  for (const Client& c : room.clients) replayed += c.replayed;
  std::printf("RESULT clients=%d login_s=%.2f replayed_per_client=%.1f failures=%llu\n", o.clients,
              logins.seconds, static_cast<double>(replayed) / o.clients,
              static_cast<unsigned long long>(failures.Total()));
  return StatusOf(failures);
}

using Loops = std::vector<std::unique_ptr<ChatLoop>>;

// Thread t's loop takes every T-th client, with the senders among them.
Loops MakeLoops(Room& room, int threads) {
  Loops loops;
  for (int t = 0; t < threads; ++t) {
    std::vector<Client*> mine;
    std::vector<Sender*> my_senders;
    for (std::size_t i = static_cast<std::size_t>(t); i < room.clients.size();
         i += static_cast<std::size_t>(threads)) {
      mine.push_back(&room.clients[i]);
      if (room.clients[i].sender >= 0)
        my_senders.push_back(&room.senders[static_cast<std::size_t>(room.clients[i].sender)]);
    }
    loops.push_back(std::make_unique<ChatLoop>(room.setup, std::move(mine), std::move(my_senders)));
  }
  return loops;
}

// The chat as measured: when it ran, and the CPU it took.
struct ChatRun {
  std::int64_t start = 0;
  std::int64_t stopped = 0;  // when the last loop returned
  std::optional<double> cpu_before;
  std::optional<double> cpu_after;
  double self_cpu = 0;
};

ChatRun RunLoops(Loops& loops, pid_t pid, std::int64_t deadline) {
  ChatRun run;
  run.cpu_before = CpuOf(pid);
  const double self_before = CpuOfSelf();
  run.start = NowNs();
  if (loops.size() == 1) {
    loops[0]->Run(deadline);
  } else {
    std::vector<std::thread> threads;
    for (auto& loop : loops) threads.emplace_back([&loop, deadline] { loop->Run(deadline); });
    for (std::thread& t : threads) t.join();
  }
  run.stopped = NowNs();
  run.cpu_after = CpuOf(pid);
  run.self_cpu = CpuOfSelf() - self_before;
  for (auto& loop : loops) loop->Drain(kDrainNs);
  return run;
}

// What all loops delivered, and when the last delivery came.
struct ChatTotals {
  bool finished = true;
  bool stalled = false;
  std::int64_t end = 0;
  std::uint64_t deliveries = 0;
  LatencyHistogram latency;
};

ChatTotals Gather(const Loops& loops, const Room& room, const Options& o, const ChatRun& run,
                  Failures& failures) {
  ChatTotals totals;
  totals.end = run.start;
  for (const auto& loop : loops) {
    totals.finished = totals.finished && loop->Finished();
    totals.stalled = totals.stalled || loop->Stalled();
    totals.end = std::max(totals.end, loop->Finished() ? loop->DoneNs() : run.stopped);
    totals.deliveries += loop->Deliveries();
    totals.latency.Merge(loop->Latency());
    failures.Merge(loop->Faults());
  }
  for (const Client& c : room.clients) failures.missing += room.setup.per_receiver - c.received;
  if (!totals.finished) {
    ++failures.unfinished;
    failures.Note(g_stop           ? "interrupted during the chat"
                  : totals.stalled ? "the chat stalled: nothing came for " + Seconds(o.stall_s)
                                   : "timed out during the chat");
  }
  return totals;
}

void PrintChat(const Options& o, const ChatRun& run, const ChatTotals& totals, double login_s,
               const Failures& failures) {
  const double seconds = static_cast<double>(totals.end - run.start) / 1e9;
  const double rate = seconds > 0 ? static_cast<double>(totals.deliveries) / seconds : 0;
  const double p50_us = static_cast<double>(totals.latency.Quantile(0.50)) / 1e3;
  const double p99_us = static_cast<double>(totals.latency.Quantile(0.99)) / 1e3;
  const std::uint64_t total_lines = static_cast<std::uint64_t>(o.senders) * o.lines;
  std::printf("chat: %llu lines, %llu deliveries in %.3f s\n",
              static_cast<unsigned long long>(total_lines),
              static_cast<unsigned long long>(totals.deliveries), seconds);
  std::printf("deliveries/s: %.0f\n", rate);
  std::printf("latency: p50 %.1f us, p99 %.1f us\n", p50_us, p99_us);
  double server_cpu = -1, per_delivery_us = -1;
  if (run.cpu_before && run.cpu_after) {
    server_cpu = *run.cpu_after - *run.cpu_before;
    per_delivery_us =
        totals.deliveries > 0 ? server_cpu * 1e6 / static_cast<double>(totals.deliveries) : 0;
    std::printf("server CPU: %.2f s, %.3f us per delivery\n", server_cpu, per_delivery_us);
  } else {
    std::printf("server CPU: unknown (no --pid)\n");
  }
  std::printf("bench CPU: %.2f s on %d thread%s\n", run.self_cpu, o.threads,
              o.threads == 1 ? "" : "s");
  std::printf(
      "RESULT clients=%d senders=%d lines=%llu deliveries_per_s=%.0f p50_us=%.1f "
      "p99_us=%.1f server_cpu_s=%.2f cpu_us_per_delivery=%.3f failures=%llu login_s=%.2f\n",
      o.clients, o.senders, static_cast<unsigned long long>(total_lines), rate, p50_us, p99_us,
      server_cpu, per_delivery_us, static_cast<unsigned long long>(failures.Total()), login_s);
}

int RunChat(Room& room, const Options& o, pid_t pid, std::int64_t deadline, double login_s,
            Failures& failures) {
  Loops loops = MakeLoops(room, o.threads);
  const ChatRun run = RunLoops(loops, pid, deadline);
  const ChatTotals totals = Gather(loops, room, o, run, failures);
  PrintChat(o, run, totals, login_s, failures);
  return StatusOf(failures);
}

// The phases after the server is up: fill, logins, then the storm's or the
// replays' figures, or the chat. Returns the exit status.
int RunPhases(Room& room, const Options& o, int port, pid_t pid, std::int64_t deadline,
              Failures& failures) {
  if (o.fill > 0 && !Fill(port, o.fill, failures)) return 1;
  Logins logins;
  if (!RunLogins(room, o, port, pid, deadline, failures, logins)) return 1;
  if (o.storm) return ReportStorm(o, pid, logins, failures);
  if (o.hello) return ReportReplays(o, room, logins, failures);
  return RunChat(room, o, pid, deadline, logins.seconds, failures);
}

void HandleSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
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
  HandleSignals();
  if (!RaiseFileLimit(static_cast<std::size_t>(o.clients) + kSpareDescriptors)) {
    std::fprintf(stderr, "chat-bench: the open-file limit is too low for %d clients\n", o.clients);
    return 2;
  }
  const std::int64_t epoch = NowNs();
  const std::int64_t deadline = epoch + static_cast<std::int64_t>(o.timeout_s * 1e9);

  ServerProcess server(o.server, ServerProcess::ErrorOutput::kShared);
  int port = o.port;
  pid_t pid = o.pid;
  if (port == 0) {
    port = StartBenchServer(server, epoch + kServerStartNs, o.server_args);
    if (port == 0) {
      std::fprintf(stderr, "chat-bench: %s\n", server.Error().c_str());
      return 1;
    }
    pid = server.Pid();
  }
  std::printf("chat-bench: %d clients, %d senders x %d lines, window %d, %d client thread%s\n",
              o.clients, o.senders, o.lines, o.window, o.threads, o.threads == 1 ? "" : "s");
  std::fflush(stdout);

  Room room;
  MakeRoom(o, epoch, room);
  Failures failures;
  const int status = RunPhases(room, o, port, pid, deadline, failures);
  if (status != 0) PrintFailures(failures);
  if (pid == server.Pid() && pid > 0) {
    const std::string ended = server.Stop();
    if (ended != "exit 0" && ended != "signal 15") std::printf("server ended: %s\n", ended.c_str());
  }
  for (Client& c : room.clients)
    if (c.fd >= 0) ::close(c.fd);
  std::fflush(stdout);
  return status;
}

}  // namespace
}  // namespace chat::bench

int main(int argc, char** argv) { return chat::bench::Main(argc, argv); }
