// SPDX-License-Identifier: MIT
// chat-flood-bench: floods a chat window from a raw server and prints what the
// window keeps up with. A tool, not a test: nothing here is registered with
// CTest. The window runs on this process's event loop (offscreen); the raw
// server is a thread that paces 6002 lines at the offered rate.
//
//   chat-flood-bench [LINES_PER_SECOND [SECONDS]]   (70000 and 10 by default)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>

#include "ui/boxes.h"
#include "ui/chat_window.h"
#include "ui/connection_dialog.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the offered lines go out: small steps keep the rate even.
constexpr auto kSendStep = std::chrono::milliseconds(5);
// How often a key is typed into TALK and the memory is read.
constexpr int kProbeMs = 100;
// How long the window may take to show the last line after the flood ends.
constexpr int kDrainLimitMs = 10000;

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

class SilentBoxes : public chat::Boxes {
 public:
  void ShowError(QWidget*, const QString&, const QString& text) override {
    std::fprintf(stderr, "box error: %s\n", qPrintable(text));
  }
  void ShowMessage(QWidget*, const QString&, const QString& text) override {
    std::fprintf(stderr, "box message: %s\n", qPrintable(text));
  }
  bool Ask(QWidget*, const QString&, const QString& text, const QString&) override {
    std::fprintf(stderr, "ask: %s\n", qPrintable(text));
    return true;
  }
};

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
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const long rate = argc > 1 ? std::atol(argv[1]) : 70000;
  const long seconds = argc > 2 ? std::atol(argv[2]) : 10;
  const long total = rate * seconds;

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  std::atomic<bool> flood_done{false};
  std::atomic<bool> finish{false};
  std::thread flooder(Flood, listener, rate, total, std::ref(flood_done), std::cref(finish));

  SilentBoxes boxes;
  chat::InstallBoxes(&boxes);
  chat::ChatSession session;
  chat::Form1 = new chat::TForm1(session);
  chat::Form2 = new chat::TForm2(session, chat::Form1);
  chat::Form1->SetModalShow([](QDialog& dialog) { dialog.open(); });
  chat::Form1->SetTerminate([] {});
  chat::Form1->show();
  QTimer::singleShot(50, [&] {
    chat::Form2->NAME->setText(QStringLiteral("bench"));
    chat::Form2->IPADDR->setText(QStringLiteral("127.0.0.1"));
    chat::Form2->PORT->setText(QString::number(ntohs(address.sin_port)));
    chat::Form2->Button1->click();
  });

  const long rss_before = RssKiB();
  long rss_peak = rss_before;
  std::vector<double> latencies_ms;
  QElapsedTimer key_clock;
  bool key_pending = false;
  QObject::connect(chat::Form1->TALK, &QLineEdit::textChanged, [&] {
    if (!key_pending) return;
    key_pending = false;
    latencies_ms.push_back(key_clock.nsecsElapsed() / 1e6);
  });
  QElapsedTimer run;
  run.start();
  long first_shown_at_ms = -1;
  long drained_at_ms = -1;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    rss_peak = std::max(rss_peak, RssKiB());
    const long newest = NewestShown(chat::Form1->Memo1);
    if (newest >= 0 && first_shown_at_ms < 0) first_shown_at_ms = run.elapsed();
    if (std::getenv("FLOOD_BENCH_TRACE")) {
      std::fprintf(stderr, "%6lld ms newest %ld\n", static_cast<long long>(run.elapsed()), newest);
    }
    if (newest == total - 1) {
      drained_at_ms = run.elapsed();
      QCoreApplication::quit();
      return;
    }
    if (flood_done && run.elapsed() > seconds * 1000 + kDrainLimitMs) {
      QCoreApplication::quit();
      return;
    }
    if (!key_pending && first_shown_at_ms >= 0) {
      // A typed key, as the platform would deliver it: queued for the loop.
      key_pending = true;
      key_clock.start();
      QCoreApplication::postEvent(
          chat::Form1->TALK,
          new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
    }
  });
  probe.start(kProbeMs);
  QApplication::exec();
  finish = true;
  flooder.join();
  ::close(listener);

  const long newest = NewestShown(chat::Form1->Memo1);
  const double shown_seconds = (drained_at_ms - first_shown_at_ms) / 1000.0;
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto at = [&](double q) {
    return latencies_ms.empty()
               ? 0.0
               : latencies_ms[static_cast<std::size_t>(q * (latencies_ms.size() - 1))];
  };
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
  std::printf("key latency        p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu keys)\n", at(0.5),
              at(0.99), latencies_ms.empty() ? 0.0 : latencies_ms.back(), latencies_ms.size());
  std::printf("memory (RSS)       %.1f MiB before, %.1f MiB peak, %.1f MiB after\n",
              rss_before / 1024.0, rss_peak / 1024.0, RssKiB() / 1024.0);
  delete chat::Form2;
  delete chat::Form1;
  return drained_at_ms < 0 ? 1 : 0;
}
