// SPDX-License-Identifier: MIT
#pragma once

// Runs libavahi-client on the Qt event loop: Avahi's watches become
// QSocketNotifiers and its timeouts QTimers, so every Avahi callback runs from
// the loop of the thread that made the poll and nothing ever blocks it.

#include <avahi-common/watch.h>

#include <memory>

class QObject;

namespace chat {

class AvahiQtPoll {
 public:
  AvahiQtPoll();
  AvahiQtPoll(const AvahiQtPoll&) = delete;
  AvahiQtPoll& operator=(const AvahiQtPoll&) = delete;
  // Every AvahiClient made on Api() must be freed before the poll is.
  ~AvahiQtPoll();

  // What avahi_client_new takes. Valid as long as the poll lives.
  const AvahiPoll* Api() const { return &api_; }

 private:
  AvahiPoll api_{};
  // Parent of the notifiers and timers, so that any still pending deletion
  // (freed from inside their own callback) goes with the poll.
  std::unique_ptr<QObject> owner_;
};

}  // namespace chat
