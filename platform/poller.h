// SPDX-License-Identifier: MIT
#pragma once

// Private to platform/: one epoll set per thread for every socket of the
// thread (listening sockets, server-side connections, the client connection),
// watched by the Qt event loop through one QSocketNotifier on the epoll
// descriptor. So the cost of a pass grows with the sockets that are ready,
// not with the sockets that are open, and the desktop program keeps one loop
// on one thread.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <QObject>

class QSocketNotifier;

namespace chat::detail {

class Poller {
 public:
  // Receives the readiness of one descriptor (EPOLLIN, EPOLLOUT, EPOLLERR,
  // EPOLLHUP, EPOLLRDHUP bits), from the event loop.
  class Watcher {
   public:
    virtual void OnEvents(std::uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  // Where one descriptor stands in the set; owned by its watcher.
  struct Interest {
    std::uint64_t token = 0;  // 0: not in the set
    std::uint32_t events = 0;
  };

  static Poller& ForThisThread();

  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // Watches `fd` for `events` (EPOLLIN, EPOLLOUT) on behalf of `watcher`
  // (not owned; it must Forget() before it goes). 0 takes it out of the set,
  // so that a descriptor nobody wants to hear from (a paused read, an error
  // the system keeps reporting) cannot keep the loop busy. Level-triggered.
  void Watch(Interest& interest, int fd, std::uint32_t events, Watcher* watcher);
  // Takes `fd` out of the set; call before closing it.
  void Forget(Interest& interest, int fd) { Watch(interest, fd, 0, nullptr); }

 private:
  Poller();
  void Dispatch();

  const int epoll_fd_;
  QObject context_;                      // parents the notifier
  QSocketNotifier* notifier_ = nullptr;  // on epoll_fd_, child of context_
  std::uint64_t last_token_ = 0;
  // By token, never by descriptor: a descriptor closed and reused within one
  // batch of events must not reach the new watcher with the old one's events.
  std::unordered_map<std::uint64_t, Watcher*> watchers_;
};

}  // namespace chat::detail
