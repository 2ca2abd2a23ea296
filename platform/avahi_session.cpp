// SPDX-License-Identifier: MIT
#include "platform/avahi_session.h"

namespace chat {

AvahiSession::AvahiSession(StateHandler on_state) : on_state_(std::move(on_state)) {
  retry_.setSingleShot(true);
  QObject::connect(&retry_, &QTimer::timeout, [this] { Open(); });
}

AvahiSession::~AvahiSession() { Close(); }

void AvahiSession::Open() {
  if (client_ != nullptr) return;
  retry_.stop();
  int error = 0;
  // The state callback runs already inside avahi_client_new, before it has
  // returned the client: OnClientState keeps the pointer it is given.
  AvahiClient* client = avahi_client_new(poll_.Api(), AVAHI_CLIENT_NO_FAIL,
                                         &AvahiSession::OnClientState, this, &error);
  if (client == nullptr) {
    client_ = nullptr;
    on_state_(AVAHI_CLIENT_FAILURE);
    retry_.start(kAvahiRetryDelay);
    return;
  }
  client_ = client;
}

void AvahiSession::Close() {
  retry_.stop();
  if (failed_ != nullptr) {
    avahi_client_free(failed_);
    failed_ = nullptr;
  }
  if (client_ != nullptr) {
    AvahiClient* client = client_;
    client_ = nullptr;
    avahi_client_free(client);
  }
}

bool AvahiSession::Running() const {
  return client_ != nullptr && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING;
}

void AvahiSession::OnClientState(AvahiClient* client, AvahiClientState state, void* self) {
  auto* session = static_cast<AvahiSession*>(self);
  session->client_ = client;
  if (state == AVAHI_CLIENT_FAILURE) {
    session->Fail();
    return;
  }
  session->on_state_(state);
}

void AvahiSession::Fail() {
  on_state_(AVAHI_CLIENT_FAILURE);
  // Not freed here: this runs inside the client's own callback. The retry
  // timer frees it from the loop, then makes a new one.
  if (failed_ != nullptr) avahi_client_free(failed_);  // cannot be this one: it was freed first
  failed_ = client_;
  client_ = nullptr;
  QTimer::singleShot(0, &retry_, [this] {
    if (failed_ != nullptr) {
      avahi_client_free(failed_);
      failed_ = nullptr;
    }
    retry_.start(kAvahiRetryDelay);
  });
}

}  // namespace chat
