// SPDX-License-Identifier: MIT
#include "ui/bench/window_bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QInputDevice>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "ui/chat_window.h"
#include "ui/connection_dialog.h"

namespace chat::bench {

// Plays the two ends a window benchmark needs around the real chat window: a loopback socket for
// the raw server, and a user who joins, types and declines questions. The listener's port goes to
// the join step, which acts only once the event loop runs. That loop runs inside RunUntilShown,
// where a timer reads the window and the resident memory, starts the typist and ends the run. The
// windows must exist before a KeyProbe is made, since it connects to TALK.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    // Skips the rest of the line, so that the next read starts at a key and not at a value.
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

void StderrBoxes::ShowError(QWidget*, const QString&, const QString& text) {
  std::fprintf(stderr, "box error: %s\n", qPrintable(text));
}

void StderrBoxes::ShowMessage(QWidget*, const QString&, const QString& text) {
  std::fprintf(stderr, "box message: %s\n", qPrintable(text));
}

bool StderrBoxes::Confirm(QWidget*, const QString&, const QString& text, const QString&) {
  std::fprintf(stderr, "box question (declined): %s\n", qPrintable(text));
  return false;
}

// The address leaves the port at 0, so the system picks a free one; getsockname then reads back
// which.
Listener ListenOnLoopback() {
  Listener listener;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    if (fd >= 0) ::close(fd);
    return listener;
  }
  listener.fd = fd;
  listener.port = ntohs(address.sin_port);
  return listener;
}

void ShowWindowsJoining(ChatSession& session, std::uint16_t port) {
  Form1 = new TForm1(session);
  Form2 = new TForm2(session, Form1);
  // open() returns at once where exec() would run a nested loop until the dialog closes.
  Form1->SetModalShow([](QDialog& dialog) { dialog.open(); });
  Form1->SetTerminate([] {});
  Form1->show();
  QTimer::singleShot(50, [port] {
    Form2->NAME->setText(QStringLiteral("bench"));
    Form2->IPADDR->setText(QStringLiteral("127.0.0.1"));
    Form2->PORT->setText(QString::number(port));
    Form2->Button1->click();
  });
}

void DeleteWindows() {
  delete Form2;
  delete Form1;
}

// The connection has no context object and lasts as long as TALK, so the text must not change once
// the probe is gone.
KeyProbe::KeyProbe(std::chrono::milliseconds interval) : interval_(interval) {
  QObject::connect(Form1->TALK, &QLineEdit::textChanged, [this] {
    // Taking the stamp also clears it, which lets the typist send its next key. A change with no
    // key on its way yields 0 and is not counted.
    const std::int64_t typed_at = typed_at_ns_.exchange(0);
    if (typed_at == 0) return;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    latencies_ms_.push_back((now - typed_at) / 1e6);
  });
}

KeyProbe::~KeyProbe() { Stop(); }

void KeyProbe::Start() {
  // A key event names the primary keyboard, which Qt makes on first use as a
  // child of the application: made here, on the loop's thread, not the typist's.
  QInputDevice::primaryKeyboard();
  if (!typist_.joinable()) typist_ = std::thread([this] { Type(); });
}

// stop_ is never reset, so a probe runs once; a second call, such as the destructor's, finds
// nothing to join.
void KeyProbe::Stop() {
  stop_ = true;
  if (typist_.joinable()) typist_.join();
}

// At most one key is on its way at a time, so a slow window gets fewer keys, not a growing queue
// of them.
void KeyProbe::Type() {
  // How often the typist looks whether its last key has shown.
  constexpr auto kLook = std::chrono::microseconds(200);
  auto next = Clock::now();
  while (!stop_) {
    std::this_thread::sleep_until(next);
    if (typed_at_ns_ != 0) {
      next = Clock::now() + kLook;
      continue;
    }
    // Stamped before the post: otherwise the window could show the key first, find 0, and leave a
    // later stamp that holds the typist back.
    typed_at_ns_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    QCoreApplication::postEvent(Form1->TALK, new QKeyEvent(QEvent::KeyPress, Qt::Key_A,
                                                           Qt::NoModifier, QStringLiteral("a")));
    next = Clock::now() + interval_;
  }
}

double KeyProbe::Quantile(double q) {
  if (latencies_ms_.empty()) return 0.0;
  std::sort(latencies_ms_.begin(), latencies_ms_.end());
  // The index is rounded down: with 200 keys, 0.99 * 199 = 197.01 picks entry 197 of the sorted
  // times.
  return latencies_ms_[static_cast<std::size_t>(q * (latencies_ms_.size() - 1))];
}

double KeyProbe::Max() const {
  return latencies_ms_.empty() ? 0.0
                               : *std::max_element(latencies_ms_.begin(), latencies_ms_.end());
}

RunFigures RunUntilShown(const std::function<long()>& newest, long last,
                         const std::atomic<bool>& fed, long limit_ms, KeyProbe& keys,
                         int probe_ms) {
  RunFigures figures;
  figures.rss_before_kib = RssKiB();
  figures.rss_peak_kib = figures.rss_before_kib;
  QElapsedTimer run;
  run.start();
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    figures.rss_peak_kib = std::max(figures.rss_peak_kib, RssKiB());
    const long shown = newest();
    if (shown >= 0 && figures.first_shown_at_ms < 0) figures.first_shown_at_ms = run.elapsed();
    if (shown == last) {
      figures.drained_at_ms = run.elapsed();
      QCoreApplication::quit();
      return;
    }
    // The limit counts from the start of the run, not from the end of the feed: with 10 s of load
    // and 10000 ms to drain it is 20000 ms. Until `fed` is set, time alone never ends the run.
    if (fed && run.elapsed() > limit_ms) {
      QCoreApplication::quit();
      return;
    }
    // Reached at every later probe too; Start makes the thread only the first time.
    if (figures.first_shown_at_ms >= 0) keys.Start();
  });
  probe.start(probe_ms);
  QApplication::exec();
  keys.Stop();
  return figures;
}

}  // namespace chat::bench
