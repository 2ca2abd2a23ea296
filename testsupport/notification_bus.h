// SPDX-License-Identifier: MIT
#pragma once

// A session bus of the test's own and a stand-in for the desktop's
// notification service on it (a peer the program talks to but we do not
// ship), for the tests of desktop notifications at every level.

#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

namespace chat::test {

// dbus-daemon --session on a socket in a folder of its own, for the life of
// the object. A test that cannot start it fails: Error() says why.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty while the daemon runs.
  const QString& Error() const { return error_; }
  const QString& Address() const { return address_; }

  // A connection of this process to the bus under `name`; closed by
  // Disconnect() or with the bus.
  QDBusConnection Connect(const QString& name);
  void Disconnect();

 private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QString address_;
  QString error_;
  std::vector<QString> names_;
};

// Stands in for org.freedesktop.Notifications: records every Notify and
// answers with a new id, at once or, while replies are held, when released
// (a slow service).
class FakeNotifications : public QDBusVirtualObject {
 public:
  struct Call {
    QString app_name;
    quint32 replaces_id;
    QString app_icon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expire_timeout;
  };

  // Registers the service on `bus`; an empty text, or why not.
  QString Serve(PrivateBus& bus);

  // Held replies wait until ReleaseReplies(), which sends them in order.
  void HoldReplies() { hold_ = true; }
  void ReleaseReplies();

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
  QString introspect(const QString&) const override { return {}; }

  std::vector<Call> calls;
  quint32 last_id = 40;  // the id the latest reply carried

 private:
  struct Held {
    QDBusMessage reply;
    QDBusConnection connection;
  };
  bool hold_ = false;
  std::vector<Held> held_;
};

}  // namespace chat::test
