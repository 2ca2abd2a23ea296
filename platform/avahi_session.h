// SPDX-License-Identifier: MIT
#pragma once

// Private to the announcer and the browser: one connection to the Avahi
// daemon that keeps trying. The client is made with AVAHI_CLIENT_NO_FAIL, so
// a daemon that is missing, stops or restarts shows as AVAHI_CLIENT_CONNECTING
// until it is back; when even that cannot be (no system bus, or the bus went
// away) the client is dropped and made anew every kAvahiRetryDelay.

#include <avahi-client/client.h>

#include <chrono>
#include <functional>
#include <memory>

#include <QTimer>

#include "platform/avahi_poll.h"

namespace chat {

// A system bus that is not there yet is usually still starting (or the
// desktop has none): trying every 5 s costs nothing and finds it soon enough.
inline constexpr std::chrono::milliseconds kAvahiRetryDelay{5000};

class AvahiSession {
 public:
  // Called on every change of the client's state, from the event loop (and
  // once from inside Open()). AVAHI_CLIENT_FAILURE means that the client is
  // about to go: drop every Avahi object made on it, without freeing it (the
  // client frees them) — Client() is null by the next call.
  using StateHandler = std::function<void(AvahiClientState)>;

  explicit AvahiSession(StateHandler on_state);
  AvahiSession(const AvahiSession&) = delete;
  AvahiSession& operator=(const AvahiSession&) = delete;
  ~AvahiSession();

  // Connects (again); does nothing when a client is there.
  void Open();
  // Frees the client and every Avahi object made on it; stops retrying.
  void Close();

  // The client, or null between a failure and the next try.
  AvahiClient* Client() const { return client_; }
  bool Running() const;

 private:
  static void OnClientState(AvahiClient* client, AvahiClientState state, void* self);
  void Fail();

  StateHandler on_state_;
  AvahiQtPoll poll_;
  AvahiClient* client_ = nullptr;
  AvahiClient* failed_ = nullptr;  // failed in its callback, freed from the loop
  QTimer retry_;
};

}  // namespace chat
