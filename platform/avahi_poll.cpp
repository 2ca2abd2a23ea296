// SPDX-License-Identifier: MIT
#include "platform/avahi_poll.h"

#include <avahi-common/timeval.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <climits>

// Avahi declares these two as opaque; their contents are ours.
//
// Either may be freed by Avahi from inside its own callback. `dispatching`
// counts the callbacks running on it and `freed` marks a free that came
// meanwhile: the object then goes when the last callback returns, and its Qt
// part through deleteLater, since a QObject must not be deleted inside its own
// signal.
struct AvahiWatch {
  int fd = -1;
  AvahiWatchEvent wanted{};
  AvahiWatchEvent happened{};  // what the running callback was called for
  AvahiWatchCallback callback = nullptr;
  void* userdata = nullptr;
  QSocketNotifier* read = nullptr;
  QSocketNotifier* write = nullptr;
  int dispatching = 0;
  bool freed = false;
};

struct AvahiTimeout {
  QTimer* timer = nullptr;
  AvahiTimeoutCallback callback = nullptr;
  void* userdata = nullptr;
  int dispatching = 0;
  bool freed = false;
};

namespace chat {
namespace {

QObject* Owner(const AvahiPoll* api) { return static_cast<QObject*>(api->userdata); }

void DropNotifier(QSocketNotifier*& notifier, bool later) {
  if (notifier == nullptr) return;
  notifier->setEnabled(false);
  if (later) {
    notifier->deleteLater();
  } else {
    delete notifier;
  }
  notifier = nullptr;
}

void DispatchWatch(AvahiWatch* w, AvahiWatchEvent event) {
  if (w->freed) return;
  w->happened = event;
  ++w->dispatching;
  w->callback(w, w->fd, event, w->userdata);
  --w->dispatching;
  w->happened = AvahiWatchEvent{};
  if (w->freed && w->dispatching == 0) delete w;
}

void ApplyWatchEvents(AvahiWatch* w, AvahiWatchEvent events) {
  w->wanted = events;
  w->read->setEnabled((events & AVAHI_WATCH_IN) != 0);
  w->write->setEnabled((events & AVAHI_WATCH_OUT) != 0);
}

AvahiWatch* WatchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                     AvahiWatchCallback callback, void* userdata) {
  auto* w = new AvahiWatch;
  w->fd = fd;
  w->callback = callback;
  w->userdata = userdata;
  w->read = new QSocketNotifier(fd, QSocketNotifier::Read, Owner(api));
  w->write = new QSocketNotifier(fd, QSocketNotifier::Write, Owner(api));
  // Qt raises a hang-up or an error on the fd as readable, which is where
  // Avahi (libdbus) finds out about it.
  QObject::connect(w->read, &QSocketNotifier::activated, w->read,
                   [w] { DispatchWatch(w, AVAHI_WATCH_IN); });
  QObject::connect(w->write, &QSocketNotifier::activated, w->write,
                   [w] { DispatchWatch(w, AVAHI_WATCH_OUT); });
  ApplyWatchEvents(w, events);
  return w;
}

void WatchUpdate(AvahiWatch* w, AvahiWatchEvent events) {
  if (!w->freed) ApplyWatchEvents(w, events);
}

AvahiWatchEvent WatchGetEvents(AvahiWatch* w) { return w->happened; }

void WatchFree(AvahiWatch* w) {
  const bool inside = w->dispatching > 0;
  DropNotifier(w->read, inside);
  DropNotifier(w->write, inside);
  if (inside) {
    w->freed = true;
  } else {
    delete w;
  }
}

// Arms the timer for the absolute time `tv` (gettimeofday time, as Avahi
// computes it); null disarms it.
void ArmTimeout(AvahiTimeout* t, const struct timeval* tv) {
  t->timer->stop();
  if (tv == nullptr) return;
  // avahi_age is how long ago `tv` was, in microseconds: negative for the
  // future. Round up so that the callback never comes before its time.
  const AvahiUsec ahead = -avahi_age(tv);
  const AvahiUsec ms = ahead <= 0 ? 0 : (ahead + 999) / 1000;
  t->timer->start(static_cast<int>(std::min<AvahiUsec>(ms, INT_MAX)));
}

void DispatchTimeout(AvahiTimeout* t) {
  if (t->freed) return;
  ++t->dispatching;
  t->callback(t, t->userdata);
  --t->dispatching;
  if (t->freed && t->dispatching == 0) delete t;
}

AvahiTimeout* TimeoutNew(const AvahiPoll* api, const struct timeval* tv,
                         AvahiTimeoutCallback callback, void* userdata) {
  auto* t = new AvahiTimeout;
  t->callback = callback;
  t->userdata = userdata;
  t->timer = new QTimer(Owner(api));
  t->timer->setSingleShot(true);
  t->timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(t->timer, &QTimer::timeout, t->timer, [t] { DispatchTimeout(t); });
  ArmTimeout(t, tv);
  return t;
}

void TimeoutUpdate(AvahiTimeout* t, const struct timeval* tv) {
  if (!t->freed) ArmTimeout(t, tv);
}

void TimeoutFree(AvahiTimeout* t) {
  const bool inside = t->dispatching > 0;
  t->timer->stop();
  if (inside) {
    t->timer->deleteLater();
    t->timer = nullptr;
    t->freed = true;
  } else {
    delete t->timer;
    delete t;
  }
}

}  // namespace

AvahiQtPoll::AvahiQtPoll() : owner_(std::make_unique<QObject>()) {
  api_.userdata = owner_.get();
  api_.watch_new = WatchNew;
  api_.watch_update = WatchUpdate;
  api_.watch_get_events = WatchGetEvents;
  api_.watch_free = WatchFree;
  api_.timeout_new = TimeoutNew;
  api_.timeout_update = TimeoutUpdate;
  api_.timeout_free = TimeoutFree;
}

AvahiQtPoll::~AvahiQtPoll() = default;

}  // namespace chat
