// SPDX-License-Identifier: MIT
#include "platform/avahi_poll.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <avahi-common/timeval.h>

#include <chrono>

#include "platform/tests/loop_helpers.h"

namespace chat {
namespace {

using namespace std::chrono_literals;

// Long enough for a timer of a few ms to have fired on a loaded machine.
constexpr auto kSettle = 200ms;

// Both ends are non-blocking, so the drain loop in OnWatch ends with a failed read once the pipe
// is empty instead of hanging the test.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
};

// What a callback saw, and what it should do to its watch or timeout.
struct Probe {
  // Must be set before the loop runs: the callbacks get only this probe and reach the poll's
  // functions through it.
  const AvahiPoll* api = nullptr;
  int calls = 0;
  AvahiWatchEvent events{};
  bool free_inside = false;
  // Honoured on the first call only, and ahead of free_inside.
  bool rearm_inside = false;
  // Set by a test that frees inside the callback; OnTimeout nulls it, which is the sign the test
  // waits for.
  AvahiTimeout* timeout = nullptr;
};

void OnTimeout(AvahiTimeout* t, void* data) {
  auto* probe = static_cast<Probe*>(data);
  ++probe->calls;
  // Only call 1 rearms. Call 2 falls through to the other branch and, with free_inside unset,
  // leaves the timeout alone, so the count rests at 2.
  if (probe->rearm_inside && probe->calls == 1) {
    timeval now{};
    // One millisecond from now with no jitter. Timeouts take absolute times, not delays.
    avahi_elapse_time(&now, 1, 0);
    probe->api->timeout_update(t, &now);
  } else if (probe->free_inside) {
    probe->api->timeout_free(t);
    probe->timeout = nullptr;
  }
}

void OnWatch(AvahiWatch* w, int fd, AvahiWatchEvent event, void* data) {
  auto* probe = static_cast<Probe*>(data);
  ++probe->calls;
  // Asked before any free, since the watch is gone after watch_free. During the callback the
  // getter must agree with the event passed in.
  probe->events = probe->api->watch_get_events(w);
  EXPECT_EQ(probe->events, event);
  if (event & AVAHI_WATCH_IN) {
    char buffer[64];
    // Reads until the pipe is empty, because a byte left behind would keep the descriptor readable
    // and bring further calls.
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  }
  if (probe->free_inside) probe->api->watch_free(w);
}

TEST(AvahiPollTest, TimeoutsFireOnceAtTheirTimeAndNotWhenDisarmed) {
  test::App();
  AvahiQtPoll poll;
  const AvahiPoll* api = poll.Api();
  struct Case {
    const char* what;
    long delay_ms;  // negative: in the past; 0 with `null_time`: disarmed
    bool null_time;
    int calls;
  } const cases[] = {
      {"in the past", -1000, false, 1},
      {"soon", 20, false, 1},
      {"disarmed", 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Probe probe;
    probe.api = api;
    timeval when{};
    gettimeofday(&when, nullptr);
    // The offset is in microseconds: 20 ms becomes 20,000, and -1000 ms becomes -1,000,000, a time
    // one second ago.
    avahi_timeval_add(&when, static_cast<AvahiUsec>(c.delay_ms) * 1000);
    const auto start = std::chrono::steady_clock::now();
    AvahiTimeout* t = api->timeout_new(api, c.null_time ? nullptr : &when, OnTimeout, &probe);
    // The disarmed case has no call to wait for; the settling time below shows that it stays
    // silent.
    if (c.calls > 0) {
      ASSERT_TRUE(test::RunUntil([&] { return probe.calls > 0; }));
      if (c.delay_ms > 0) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.delay_ms));
      }
    }
    // The timeout is still allocated here, so a second firing would be counted.
    test::RunFor(kSettle);
    EXPECT_EQ(probe.calls, c.calls);
    api->timeout_free(t);
  }
}

TEST(AvahiPollTest, TimeoutCanBeRearmedDisarmedAndFreedFromItsCallback) {
  test::App();
  AvahiQtPoll poll;
  const AvahiPoll* api = poll.Api();

  Probe rearm;
  rearm.api = api;
  rearm.rearm_inside = true;
  timeval now{};
  gettimeofday(&now, nullptr);
  AvahiTimeout* t = api->timeout_new(api, &now, OnTimeout, &rearm);
  // The first call comes from the time already reached, the second from the rearm inside the
  // callback.
  ASSERT_TRUE(test::RunUntil([&] { return rearm.calls == 2; }));
  api->timeout_update(t, nullptr);
  test::RunFor(kSettle);
  EXPECT_EQ(rearm.calls, 2);
  // The same `now` has long passed, so a disarmed timeout given a past time must fire promptly,
  // and can be used again after a null.
  api->timeout_update(t, &now);
  ASSERT_TRUE(test::RunUntil([&] { return rearm.calls == 3; }));
  api->timeout_free(t);

  Probe self_free;
  self_free.api = api;
  self_free.free_inside = true;
  // This needs the callback to run from the loop. Were it run inside timeout_new, the assignment
  // would overwrite the null it had stored.
  self_free.timeout = api->timeout_new(api, &now, OnTimeout, &self_free);
  ASSERT_TRUE(test::RunUntil([&] { return self_free.timeout == nullptr; }));
  test::RunFor(kSettle);  // the Qt timer goes later: nothing may touch the freed timeout
  EXPECT_EQ(self_free.calls, 1);

  Probe freed_early;
  freed_early.api = api;
  // Freed before the loop gets a turn, so even a time already reached must not lead to a call.
  api->timeout_free(api->timeout_new(api, &now, OnTimeout, &freed_early));
  test::RunFor(kSettle);
  EXPECT_EQ(freed_early.calls, 0);
}

TEST(AvahiPollTest, WatchReportsWhatTheFdIsReadyFor) {
  test::App();
  AvahiQtPoll poll;
  const AvahiPoll* api = poll.Api();
  Pipe pipe;

  Probe in;
  in.api = api;
  AvahiWatch* reader = api->watch_new(api, pipe.reader(), AVAHI_WATCH_IN, OnWatch, &in);
  test::RunFor(kSettle);
  EXPECT_EQ(in.calls, 0) << "nothing to read yet";
  ASSERT_EQ(::write(pipe.writer(), "x", 1), 1);
  ASSERT_TRUE(test::RunUntil([&] { return in.calls > 0; }));
  EXPECT_EQ(in.events, AVAHI_WATCH_IN);

  // Watching for nothing: data that arrives is left alone.
  api->watch_update(reader, AvahiWatchEvent{});
  // The count so far is kept rather than assumed to be 1, since the wait above only asks for at
  // least one call.
  const int before = in.calls;
  ASSERT_EQ(::write(pipe.writer(), "y", 1), 1);
  test::RunFor(kSettle);
  EXPECT_EQ(in.calls, before);
  api->watch_update(reader, AVAHI_WATCH_IN);
  // Nothing new is written: the "y" that came while the watch was off is still in the pipe and is
  // reported once reading is watched again.
  ASSERT_TRUE(test::RunUntil([&] { return in.calls > before; }));
  api->watch_free(reader);

  Probe out;
  out.api = api;
  out.free_inside = true;  // else an empty pipe stays writable forever
  // The returned pointer is not kept, because OnWatch frees the watch on its first call.
  api->watch_new(api, pipe.writer(), AVAHI_WATCH_OUT, OnWatch, &out);
  ASSERT_TRUE(test::RunUntil([&] { return out.calls > 0; }));
  test::RunFor(kSettle);
  EXPECT_EQ(out.calls, 1) << "freed inside its callback, so called no more";
  EXPECT_EQ(out.events, AVAHI_WATCH_OUT);
}

}  // namespace
}  // namespace chat
