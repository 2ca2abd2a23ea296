// SPDX-License-Identifier: MIT
#pragma once

// What the window benchmarks share: a loopback listener for the raw server
// they play, the chat window joining it as a member, a probe that types keys
// into TALK and times them, and the process's memory.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "session/chat_session.h"
#include "ui/boxes.h"

namespace chat::bench {

// The resident memory of this process, in KiB (0 when unknown).
long RssKiB();

// Boxes written to stderr: a benchmark has nobody to click them, so every
// question is declined.
class StderrBoxes : public Boxes {
 public:
  void ShowError(QWidget* parent, const QString& caption, const QString& text) override;
  void ShowMessage(QWidget* parent, const QString& caption, const QString& text) override;
  bool Confirm(QWidget* parent, const QString& caption, const QString& text,
               const QString& action) override;
};

// A listening TCP socket on 127.0.0.1 at a free port; fd is -1 on failure
// (the cause is printed). The caller closes fd.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
};
Listener ListenOnLoopback();

// Makes Form1 and Form2 over `session`, shows them offscreen and, once the
// loop runs, joins 127.0.0.1:`port` as "bench" from the dialog. Delete them
// with DeleteWindows().
void ShowWindowsJoining(ChatSession& session, std::uint16_t port);
void DeleteWindows();

// A typist: a thread that types a key into TALK as the platform delivers one
// (an event queued for the window's loop from outside it, whatever the loop
// is busy with) every `interval` once the last key has shown, and records
// how long each took to reach the line edit. Form1 must outlive it.
class KeyProbe {
 public:
  explicit KeyProbe(std::chrono::milliseconds interval);
  ~KeyProbe();
  KeyProbe(const KeyProbe&) = delete;
  KeyProbe& operator=(const KeyProbe&) = delete;

  // Starts typing (once); Stop ends it and waits for the thread.
  void Start();
  void Stop();
  // The latency at quantile `q` (0..1) and the largest, in ms; 0 without
  // keys. Call after Stop.
  double Quantile(double q);
  double Max() const;
  std::size_t Keys() const { return latencies_ms_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  void Type();

  const std::chrono::milliseconds interval_;
  std::thread typist_;
  std::atomic<bool> stop_{false};
  // Nanoseconds (of Clock) when the key that has not shown yet was typed; 0
  // when none is on its way.
  std::atomic<std::int64_t> typed_at_ns_{0};
  std::vector<double> latencies_ms_;  // written on the window's thread only
};

// What one run of the window under load showed.
struct RunFigures {
  long rss_before_kib = 0;      // when the loop started
  long rss_peak_kib = 0;        // the most seen at a probe
  long first_shown_at_ms = -1;  // the first entry of the load on screen; -1: none
  long drained_at_ms = -1;      // the last entry on screen; -1: the window fell behind
};

// Runs the event loop, probing every `probe_ms`, until `newest()` (the number
// of the newest entry of the load on screen, -1 before any) reaches `last`, or
// until `fed` is set and `limit_ms` have passed since the start. `keys` types
// from the first entry shown on.
RunFigures RunUntilShown(const std::function<long()>& newest, long last,
                         const std::atomic<bool>& fed, long limit_ms, KeyProbe& keys, int probe_ms);

}  // namespace chat::bench
