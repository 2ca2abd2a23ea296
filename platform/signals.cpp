// SPDX-License-Identifier: MIT
#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace chat {

namespace {

// A signal becomes an ordinary event here: the handler writes one byte to this pipe, and a
// notifier on the read end, run by the event loop, drains it and quits the application. A read end
// of -1 means that nothing is installed yet.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int) {
  // write() may change errno under the code the signal interrupted, so the old value is put back.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void QuitOnTerminationSignals() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || g_signal_pipe[0] >= 0) return;
  if (::pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, app);
  QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
    char drain[64];
    while (::read(g_signal_pipe[0], drain, sizeof drain) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace chat
