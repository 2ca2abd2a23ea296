// SPDX-License-Identifier: MIT
#pragma once

// Desktop notifications for chat lines and one-off notices, through the
// freedesktop notification service (org.freedesktop.Notifications) on the
// session bus. Calls are asynchronous: nothing here waits for the service.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <vector>

namespace chat {

// Lines of a burst (a paste, a busy room) are gathered this long and shown in
// one notification: long enough for a burst that arrives in several reads,
// short enough to feel immediate.
inline constexpr std::chrono::milliseconds kNotifyGatherDelay{500};
// A line that comes within this span of the one before joins the notification
// already on the screen (replacing it) instead of opening another: about the
// time a notification stays up before a reader has taken it in.
inline constexpr std::chrono::milliseconds kNotifyMergeWindow{3000};
// Each line is shown up to this many characters (then "…"): a notification
// bubble shows about one such line per row.
inline constexpr qsizetype kNotifyLineLength = 80;
// A merged notification shows the latest lines only: a bubble has room for
// about this many.
inline constexpr int kNotifyBodyLines = 5;

class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  // Notifies on `bus` (the session bus, or a private one in tests). With no
  // bus, or no notification service on it, every call does nothing, with one
  // qWarning for the whole life of the notifier.
  explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                           QObject* parent = nullptr);
  ~DesktopNotifier() override;

  // A chat line from `sender`. Lines are gathered for kNotifyGatherDelay and
  // shown as one notification: summary "<sender>" when they all come from one
  // sender, else "N 則新訊息"; the body has the latest kNotifyBodyLines lines,
  // each cut to kNotifyLineLength. Lines within kNotifyMergeWindow of the one
  // before replace that notification (replaces_id) with the merged lines.
  void AddLine(const QString& sender, const QString& text);
  // One notification of its own, at once (e.g. the connection was lost).
  void Notice(const QString& summary, const QString& body);

  // Off: no notifications, gathered lines dropped. On by default.
  void SetEnabled(bool enabled);
  bool Enabled() const { return enabled_; }

  // Other spans than kNotifyGatherDelay / kNotifyMergeWindow (tests, settings).
  void SetTiming(std::chrono::milliseconds gather, std::chrono::milliseconds merge_window);

 private:
  struct Line {
    QString sender;
    QString text;
  };

  void Flush();
  void Send(quint32 replaces_id, const QString& summary, const QString& body,
            const QString& category, bool for_lines);
  void WarnOnce(const QString& why);

  QDBusConnection bus_;
  bool enabled_ = true;
  std::chrono::milliseconds gather_ = kNotifyGatherDelay;
  std::chrono::milliseconds merge_window_ = kNotifyMergeWindow;
  QTimer* gather_timer_;
  // The lines of the notification being built or shown (the latest
  // kNotifyBodyLines), how many there were in all, and when the last came.
  std::vector<Line> lines_;
  int line_count_ = 0;
  bool mixed_senders_ = false;  // the lines come from more than one sender
  std::chrono::steady_clock::time_point last_line_{};
  quint32 shown_id_ = 0;    // the notification of these lines, 0 before its reply
  quint64 group_ = 0;       // which merged group a reply belongs to
  bool in_flight_ = false;  // a Notify for lines is waiting for its reply
  bool flush_after_reply_ = false;
  bool warned_ = false;
};

}  // namespace chat
