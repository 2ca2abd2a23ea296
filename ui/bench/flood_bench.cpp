// SPDX-License-Identifier: MIT
// chat-flood-bench: floods a chat window from a raw server and prints what the
// window keeps up with. A tool, not a test: nothing here is registered with
// CTest. The window runs on this process's event loop (offscreen); the raw
// server is a thread that paces 6002 lines at the offered rate.
//
//   chat-flood-bench [LINES_PER_SECOND [SECONDS]]   (70000 and 10 by default)

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>

#include "ui/bench/window_bench.h"
#include "ui/boxes.h"
#include "ui/chat_window.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the offered lines go out: small steps keep the rate even.
constexpr auto kSendStep = std::chrono::milliseconds(5);
// How often the window's log and the memory are read.
constexpr int kProbeMs = 100;
// How often a key is typed into TALK.
constexpr auto kKeyInterval = std::chrono::milliseconds(100);
// How long the window may take to show the last line after the flood ends.
constexpr int kDrainLimitMs = 10000;

// The raw server: accepts one connection and sends `total` chat lines at
// `rate` a second, each "flooder說: N ...".
void Flood(int listener, long rate, long total, std::atomic<bool>& done,
           const std::atomic<bool>& finish) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  const std::string says = "\xBB\xA1: ";
  const auto start = Clock::now();
  long sent = 0;
  std::string batch;
  for (long step = 1; sent < total; ++step) {
    std::this_thread::sleep_until(start + kSendStep * step);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const long due = std::min(total, static_cast<long>(elapsed * rate));
    batch.clear();
    for (; sent < due; ++sent) {
      batch += "6002\rflooder" + says + std::to_string(sent) + " a line of a flood\r\x1B";
    }
    for (std::size_t at = 0; at < batch.size();) {
      const ssize_t took = ::send(fd, batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
      if (took <= 0) {
        done = true;
        ::close(fd);
        return;
      }
      at += static_cast<std::size_t>(took);
    }
  }
  done = true;
  // The connection stays until the window is done: its end would be logged.
  while (!finish) std::this_thread::sleep_for(kSendStep);
  ::close(fd);
}

// The number of the newest flood line in the log, -1 before the first.
long NewestShown(const QPlainTextEdit* memo) {
  const QString text = memo->document()->lastBlock().text();
  const qsizetype at = text.indexOf(QStringLiteral(u"說: "));
  return at < 0 ? -1 : text.mid(at + 3).section(QLatin1Char(' '), 0, 0).toLong();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(
        "usage: chat-flood-bench [LINES_PER_SECOND [SECONDS]]   (70000 and 10 by default)\n"
        "  Floods a chat window (offscreen) from a raw server and prints what it keeps up with.\n",
        stdout);
    return 0;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const long rate = argc > 1 ? std::atol(argv[1]) : 70000;
  const long seconds = argc > 2 ? std::atol(argv[2]) : 10;
  const long total = rate * seconds;

  const chat::bench::Listener listener = chat::bench::ListenOnLoopback();
  if (listener.fd < 0) return 1;
  std::atomic<bool> flood_done{false};
  std::atomic<bool> finish{false};
  std::thread flooder(Flood, listener.fd, rate, total, std::ref(flood_done), std::cref(finish));

  chat::bench::StderrBoxes boxes;
  chat::InstallBoxes(&boxes);
  chat::ChatSession session;
  chat::bench::ShowWindowsJoining(session, listener.port);

  chat::bench::KeyProbe keys(kKeyInterval);
  const chat::bench::RunFigures figures = chat::bench::RunUntilShown(
      [] {
        const long newest = NewestShown(chat::Form1->Memo1);
        if (std::getenv("FLOOD_BENCH_TRACE")) std::fprintf(stderr, "newest %ld\n", newest);
        return newest;
      },
      total - 1, flood_done, seconds * 1000 + kDrainLimitMs, keys, kProbeMs);
  const long rss_before = figures.rss_before_kib;
  const long rss_peak = figures.rss_peak_kib;
  const long first_shown_at_ms = figures.first_shown_at_ms;
  const long drained_at_ms = figures.drained_at_ms;
  finish = true;
  flooder.join();
  ::close(listener.fd);

  const long newest = NewestShown(chat::Form1->Memo1);
  const double shown_seconds = (drained_at_ms - first_shown_at_ms) / 1000.0;
  std::printf("offered            %ld lines/s for %ld s (%ld lines)\n", rate, seconds, total);
  if (drained_at_ms < 0) {
    std::printf("shown              newest line %ld of %ld: the window fell behind\n", newest,
                total - 1);
  } else {
    std::printf("shown              %.0f lines/s (all %ld lines in %.2f s)\n",
                total / shown_seconds, total, shown_seconds);
  }
  std::printf("log entries kept   %d (bound %d)\n", chat::Form1->Memo1->document()->blockCount(),
              chat::TForm1::kMaxLogEntries);
  std::printf("key latency        p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu keys)\n",
              keys.Quantile(0.5), keys.Quantile(0.99), keys.Max(), keys.Keys());
  std::printf("memory (RSS)       %.1f MiB before, %.1f MiB peak, %.1f MiB after\n",
              rss_before / 1024.0, rss_peak / 1024.0, chat::bench::RssKiB() / 1024.0);
  chat::bench::DeleteWindows();
  return drained_at_ms < 0 ? 1 : 0;
}
