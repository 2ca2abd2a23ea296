// SPDX-License-Identifier: MIT
#pragma once

// The event loop in tests: one QCoreApplication for the whole test program,
// and a loop that runs until a condition holds.

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QEventLoop>

namespace chat::test {

// The test program's application object, made on first use.
inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "chat_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs the event loop until `done` holds or `timeout` passes; returns `done()`.
inline bool RunUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  App();
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

// Runs the event loop for `span`, for checks that something does not happen.
inline void RunFor(std::chrono::milliseconds span) {
  RunUntil([] { return false; }, span);
}

}  // namespace chat::test
