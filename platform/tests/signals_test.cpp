// SPDX-License-Identifier: MIT
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <csignal>

#include <QTimer>

#include "platform/tests/loop_helpers.h"

namespace chat {
namespace {

// Raises SIGTERM, then SIGINT, from inside a running Qt event loop and expects exec() to return 0
// before a five-second timer fires.
TEST(SignalsTest, TerminationSignalsEndTheEventLoop) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    QCoreApplication& app = test::App();
    QuitOnTerminationSignals();
    bool timed_out = false;
    // A zero timer fires once exec() runs, not before.
    QTimer::singleShot(0, [signal] { ::raise(signal); });
    QTimer::singleShot(5000, [&] {
      timed_out = true;
      QCoreApplication::quit();
    });
    EXPECT_EQ(app.exec(), 0);
    EXPECT_FALSE(timed_out);
  }
}

}  // namespace
}  // namespace chat
