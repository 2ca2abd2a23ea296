// SPDX-License-Identifier: MIT
#include "platform/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <QtDebug>

namespace chat {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
// The desktop entry (data/chatroom.desktop) and its icon.
constexpr char kDesktopEntry[] = "chatroom";
// A service that has not answered in 5 s is not going to: the reply only
// carries the id for replacing, so giving up early costs one merge at most.
constexpr int kNotifyCallTimeoutMs = 5000;
// The server's default time on the screen.
constexpr int kExpireDefault = -1;

// Whitespace runs, line breaks included, collapse to one space first, so a pasted block stays on
// one row. A text of 81 characters comes out as its first 80 plus the ellipsis.
QString Cut(const QString& text) {
  const QString line = text.simplified();
  if (line.size() <= kNotifyLineLength) return line;
  return line.left(kNotifyLineLength) + QStringLiteral("…");
}

}  // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), gather_timer_(new QTimer(this)) {
  gather_timer_->setSingleShot(true);
  connect(gather_timer_, &QTimer::timeout, this, &DesktopNotifier::Flush);
}

DesktopNotifier::~DesktopNotifier() = default;

// A gather timer already running keeps its old span; the new one counts from the next start.
void DesktopNotifier::SetTiming(std::chrono::milliseconds gather,
                                std::chrono::milliseconds merge_window) {
  gather_ = gather;
  merge_window_ = merge_window;
}

// Switching off leaves in_flight_ set, because a call already sent still gets its reply. The new
// group number keeps that reply from storing its id.
void DesktopNotifier::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (enabled) return;
  gather_timer_->stop();
  lines_.clear();
  line_count_ = 0;
  shown_id_ = 0;
  ++group_;
  flush_after_reply_ = false;
}

void DesktopNotifier::AddLine(const QString& sender, const QString& text) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (line_count_ > 0 && now - last_line_ > merge_window_) {
    // Quiet long enough: this line starts a notification of its own.
    lines_.clear();
    line_count_ = 0;
    shown_id_ = 0;
    ++group_;
  }
  if (line_count_ == 0) mixed_senders_ = false;
  // Comparing neighbours is enough to catch a second sender, and the flag stays set even after
  // that sender's lines have dropped out of lines_.
  if (line_count_ > 0 && sender != lines_.back().sender) mixed_senders_ = true;
  last_line_ = now;
  lines_.push_back({sender, text});
  if (lines_.size() > static_cast<std::size_t>(kNotifyBodyLines)) lines_.erase(lines_.begin());
  // Counts dropped lines too: after 7 lines the body holds 5 and a mixed summary says 7.
  ++line_count_;
  if (in_flight_) {
    // Replacing needs the id that the pending reply brings.
    flush_after_reply_ = true;
  } else if (!gather_timer_->isActive()) {
    // Later lines don't restart the timer, so a steady stream can't put off the flush.
    gather_timer_->start(gather_);
  }
}

void DesktopNotifier::Notice(const QString& summary, const QString& body) {
  if (!enabled_) return;
  Send(0, summary, body.toHtmlEscaped(), QStringLiteral("network"), false);
}

void DesktopNotifier::Flush() {
  if (lines_.empty()) return;
  const bool one_sender = !mixed_senders_;
  const QString summary =
      one_sender ? lines_.front().sender : QStringLiteral("%1 則新訊息").arg(line_count_);
  QStringList body;
  for (const Line& line : lines_) {
    // The body may be read as markup by the service: a line's "<" or "&" is text.
    const QString shown =
        one_sender ? Cut(line.text) : Cut(line.sender + QStringLiteral(": ") + line.text);
    // Escaped after the cut, so that an entity such as "&amp;" is never split.
    body << shown.toHtmlEscaped();
  }
  Send(shown_id_, summary, body.join(QLatin1Char('\n')), QStringLiteral("im.received"), true);
}

void DesktopNotifier::Send(quint32 replaces_id, const QString& summary, const QString& body,
                           const QString& category, bool for_lines) {
  // Returns before in_flight_ is set; otherwise later lines would wait for a reply that never
  // comes.
  if (!bus_.isConnected()) {
    WarnOnce(QStringLiteral("no session bus"));
    return;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry));
  hints.insert(QStringLiteral("category"), category);
  // Argument order and types form the D-Bus signature of Notify: replaces_id must stay a quint32,
  // the timeout an int.
  call << QStringLiteral("聊天室") << replaces_id << QString::fromLatin1(kDesktopEntry) << summary
       << body << QStringList() << hints << kExpireDefault;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kNotifyCallTimeoutMs), this);
  if (for_lines) in_flight_ = true;
  const quint64 group = group_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, for_lines, group](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            const QDBusPendingReply<quint32> reply = *done;
            if (reply.isError()) WarnOnce(reply.error().message());
            if (!for_lines) return;
            in_flight_ = false;
            // A reply to group 4 that arrives once group 5 has begun is ignored, so new lines
            // don't replace the old notification. After an error, 0 makes the next flush open a
            // fresh one.
            if (group == group_) shown_id_ = reply.isError() ? 0 : reply.value();
            if (flush_after_reply_) {
              flush_after_reply_ = false;
              // Lines that came during the wait are gathered once more, then sent with the id just
              // stored.
              if (!gather_timer_->isActive()) gather_timer_->start(gather_);
            }
          });
}

void DesktopNotifier::WarnOnce(const QString& why) {
  if (warned_) return;
  warned_ = true;
  qWarning("desktop notifications unavailable: %s", qUtf8Printable(why));
}

}  // namespace chat
