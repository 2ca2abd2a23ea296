// SPDX-License-Identifier: MIT
#include "platform/poller.h"

#include <sys/epoll.h>
#include <unistd.h>
#include <cerrno>

#include <QSocketNotifier>

#include "platform/socket_ops.h"
#include "protocol/errors.h"

namespace chat::detail {

namespace {

// Events taken from the set per pass of the loop: what is left stays ready
// (level-triggered) and comes in the next pass, after the flusher has run.
constexpr int kEventsPerPass = 256;

}  // namespace

Poller& Poller::ForThisThread() {
  thread_local Poller poller;
  return poller;
}

Poller::Poller() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_fd_ < 0) throw ESocketError(SocketErrorText(errno, "epoll_create1"));
  notifier_ = new QSocketNotifier(epoll_fd_, QSocketNotifier::Read, &context_);
  QObject::connect(notifier_, &QSocketNotifier::activated, &context_, [this] { Dispatch(); });
}

Poller::~Poller() {
  delete notifier_;
  ::close(epoll_fd_);
}

void Poller::Watch(Interest& interest, int fd, std::uint32_t events, Watcher* watcher) {
  if (fd < 0) return;
  if (events == 0) {
    if (interest.token != 0) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      watchers_.erase(interest.token);
    }
    interest = Interest{};
    return;
  }
  if (interest.token != 0 && interest.events == events) return;
  epoll_event event{};
  event.events = events;
  if (interest.token == 0) {
    interest.token = ++last_token_;
    event.data.u64 = interest.token;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      throw ESocketError(SocketErrorText(errno, "epoll_ctl"));
    }
    watchers_.emplace(interest.token, watcher);
  } else {
    event.data.u64 = interest.token;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) != 0) {
      throw ESocketError(SocketErrorText(errno, "epoll_ctl"));
    }
  }
  interest.events = events;
}

void Poller::Dispatch() {
  epoll_event events[kEventsPerPass];
  int ready;
  do {
    ready = ::epoll_wait(epoll_fd_, events, kEventsPerPass, 0);
  } while (ready < 0 && errno == EINTR);
  for (int i = 0; i < ready; ++i) {
    // A watcher may have gone, or changed its descriptor, in an earlier
    // event of this batch.
    const auto it = watchers_.find(events[i].data.u64);
    if (it == watchers_.end()) continue;
    Guarded([&] { it->second->OnEvents(events[i].events); });
  }
}

}  // namespace chat::detail
