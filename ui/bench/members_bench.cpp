// SPDX-License-Identifier: MIT
// chat-members-bench: a chat window in a large room that churns, and how
// typing fares meanwhile. A tool, not a test: nothing here is registered with
// CTest. The window runs on this process's event loop (offscreen); the raw
// server is a thread that sends the room's online list (6001) as a server
// does: the whole list once at login, then after changes. By default every
// change sends a list, as a server without pacing does; LISTS_PER_SECOND
// below CHANGES_PER_SECOND gathers the changes due into each list, as a
// paced server does.
//
//   chat-members-bench [MEMBERS [CHANGES_PER_SECOND [SECONDS [LISTS_PER_SECOND]]]]
//   (10000, 50, 20 and CHANGES_PER_SECOND by default)

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTimer>

#include "platform/text_edge.h"
#include "protocol/messages.h"
#include "protocol/online_list.h"
#include "ui/bench/window_bench.h"
#include "ui/chat_window.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the sender looks whether a list is due: small steps keep the
// rate even.
constexpr auto kSendStep = std::chrono::milliseconds(2);
// How often a key is typed into TALK: a fast typist's pace, so that a run of
// seconds gives hundreds of keys.
constexpr auto kKeyInterval = std::chrono::milliseconds(25);
// How often the window's list and the memory are read.
constexpr int kProbeMs = 25;
// How long the window may take to show the last change after the churn ends.
constexpr int kDrainLimitMs = 10000;
// The churn's random choices are the same in every run.
constexpr unsigned kSeed = 21;

struct Plan {
  long members;
  long changes_per_second;
  long seconds;
  long lists_per_second;
  long Changes() const { return changes_per_second * seconds; }
  // The number in the nickname of the last member to join: the changes
  // alternate a leave and a join, the last one a join.
  long LastJoiner() const { return members + Changes() / 2 - 1; }
};

// The row of member `number`: "小明N  來自:10.a.b.c" in Big5.
std::string MemberRow(long number) {
  return "\xA4\x70\xA9\xFA" + std::to_string(number) + std::string(chat::kFrom) + "10." +
         std::to_string(number >> 16 & 255) + "." + std::to_string(number >> 8 & 255) + "." +
         std::to_string(number & 255);
}

bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t took = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (took <= 0) return false;
    at += static_cast<std::size_t>(took);
  }
  return true;
}

// The raw server: accepts one connection, sends the room of plan.members
// (the first row the host's), then plan.Changes() changes at the planned
// rate: change 2k is a leave of a random row other than the host's, change
// 2k+1 the join of member plan.members+k at the end. `room` ends as the last
// list sent.
void Churn(int listener, const Plan& plan, chat::StringList& room, std::atomic<bool>& done,
           const std::atomic<bool>& finish) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  room.clear();
  room.push_back("host" + std::string(chat::kFrom) + "127.0.0.1");
  for (long number = 1; number < plan.members; ++number) room.push_back(MemberRow(number));
  std::mt19937 random(kSeed);
  bool sending = SendAll(fd, chat::OnlineListMessage(chat::EncodeOnlineList(room)));
  const auto start = Clock::now();
  const auto list_interval = std::chrono::duration<double>(1.0 / plan.lists_per_second);
  long made = 0;
  for (long list = 1; sending && made < plan.Changes(); ++list) {
    const auto due_at = start + std::chrono::duration_cast<Clock::duration>(list_interval * list);
    while (Clock::now() < due_at) std::this_thread::sleep_for(kSendStep);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const long due = std::min(plan.Changes(), static_cast<long>(elapsed * plan.changes_per_second));
    if (due == made) continue;
    for (; made < due; ++made) {
      if (made % 2 == 0) {
        std::uniform_int_distribution<std::size_t> row(1, room.size() - 1);
        room.erase(room.begin() + static_cast<std::ptrdiff_t>(row(random)));
      } else {
        room.push_back(MemberRow(plan.members + made / 2));
      }
    }
    sending = SendAll(fd, chat::OnlineListMessage(chat::EncodeOnlineList(room)));
  }
  done = true;
  // The connection stays until the window is done: its end would be logged.
  while (!finish) std::this_thread::sleep_for(kSendStep);
  ::close(fd);
}

// The number in the nickname of the window's last row, -1 before a list.
long LastRowNumber(const QListWidget* list) {
  if (list->count() == 0) return -1;
  const QString text = list->item(list->count() - 1)->text();
  const qsizetype from = text.indexOf(QStringLiteral("  "));
  return from < 2 ? -1 : text.mid(2, from - 2).toLong();
}

bool ShowsRoom(const QListWidget* list, const chat::StringList& room) {
  if (list->count() != static_cast<int>(room.size())) return false;
  for (std::size_t i = 0; i < room.size(); ++i) {
    if (list->item(static_cast<int>(i))->text() != chat::Shown(room[i])) return false;
  }
  return true;
}

long Argument(int argc, char** argv, int index, long otherwise) {
  return argc > index ? std::atol(argv[index]) : otherwise;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(
        "usage: chat-members-bench [MEMBERS [CHANGES_PER_SECOND [SECONDS [LISTS_PER_SECOND]]]]\n"
        "  (10000, 50, 20 and CHANGES_PER_SECOND by default)\n"
        "  A chat window (offscreen) in a large room that churns, and how typing fares "
        "meanwhile.\n",
        stdout);
    return 0;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Plan plan{};
  plan.members = std::max(2L, Argument(argc, argv, 1, 10000));
  plan.changes_per_second = std::max(2L, Argument(argc, argv, 2, 50));
  plan.seconds = std::max(1L, Argument(argc, argv, 3, 20));
  plan.lists_per_second = std::max(1L, Argument(argc, argv, 4, plan.changes_per_second));

  const chat::bench::Listener listener = chat::bench::ListenOnLoopback();
  if (listener.fd < 0) return 1;
  chat::StringList room;
  std::atomic<bool> churn_done{false};
  std::atomic<bool> finish{false};
  std::thread churner(Churn, listener.fd, std::cref(plan), std::ref(room), std::ref(churn_done),
                      std::cref(finish));

  chat::bench::StderrBoxes boxes;
  chat::InstallBoxes(&boxes);
  chat::ChatSession session;
  chat::bench::ShowWindowsJoining(session, listener.port);

  chat::bench::KeyProbe keys(kKeyInterval);
  const chat::bench::RunFigures figures = chat::bench::RunUntilShown(
      [] { return LastRowNumber(chat::Form1->ListBox1); }, plan.LastJoiner(), churn_done,
      plan.seconds * 1000 + kDrainLimitMs, keys, kProbeMs);
  const long rss_before = figures.rss_before_kib;
  const long rss_peak = figures.rss_peak_kib;
  const long first_shown_at_ms = figures.first_shown_at_ms;
  const long drained_at_ms = figures.drained_at_ms;
  finish = true;
  churner.join();
  ::close(listener.fd);

  const long changes_shown =
      std::max(0L, 2 * (LastRowNumber(chat::Form1->ListBox1) - plan.members + 1));
  std::printf("offered            %ld members, %ld changes/s in %ld lists/s for %ld s\n",
              plan.members, plan.changes_per_second, plan.lists_per_second, plan.seconds);
  if (drained_at_ms < 0) {
    std::printf("churn shown        %ld of %ld changes: the window fell behind\n", changes_shown,
                plan.Changes());
  } else {
    const double shown_seconds = (drained_at_ms - first_shown_at_ms) / 1000.0;
    std::printf("churn shown        %.1f changes/s (all %ld in %.2f s)\n",
                plan.Changes() / shown_seconds, plan.Changes(), shown_seconds);
  }
  const bool same = ShowsRoom(chat::Form1->ListBox1, room);
  std::printf("final list         %s (%d rows)\n", same ? "as sent" : "DIFFERS from the last sent",
              chat::Form1->ListBox1->count());
  std::printf("key latency        p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu keys)\n",
              keys.Quantile(0.5), keys.Quantile(0.99), keys.Max(), keys.Keys());
  std::printf("memory (RSS)       %.1f MiB before, %.1f MiB peak, %.1f MiB after\n",
              rss_before / 1024.0, rss_peak / 1024.0, chat::bench::RssKiB() / 1024.0);
  chat::bench::DeleteWindows();
  return drained_at_ms >= 0 && same ? 0 : 1;
}
