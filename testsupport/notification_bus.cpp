// SPDX-License-Identifier: MIT
#include "testsupport/notification_bus.h"

#include <QDBusArgument>
#include <QDBusError>

namespace chat::test {

namespace {

// The daemon prints its address within milliseconds; 10 s is for a loaded
// machine.
constexpr int kBusStartMs = 10000;

constexpr char kServiceName[] = "org.freedesktop.Notifications";
constexpr char kServicePath[] = "/org/freedesktop/Notifications";
// The D-Bus types of Notify's eight arguments, in the order of the fields of Call: `as` is the
// action list, `a{sv}` the hints, the last `i` the timeout.
constexpr char kNotifySignature[] = "susssasa{sv}i";

}  // namespace

PrivateBus::PrivateBus() {
  // --nofork keeps the daemon our direct child, so that terminate() reaches it; --print-address=1
  // writes the address to its standard output, where QProcess collects it.
  daemon_.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"),
                 QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1"),
                 QStringLiteral("--address=unix:tmpdir=") + dir_.path()});
  if (!daemon_.waitForStarted(kBusStartMs)) {
    error_ = QStringLiteral("cannot run dbus-daemon: ") + daemon_.errorString();
    return;
  }
  // Waits for a whole line, so that half an address is never taken. If the daemon exits first, the
  // loop ends and the empty address becomes the error below.
  while (!daemon_.canReadLine() && daemon_.state() == QProcess::Running) {
    daemon_.waitForReadyRead(kBusStartMs);
  }
  address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  if (address_.isEmpty()) {
    error_ = QStringLiteral("dbus-daemon --session printed no address: ") +
             QString::fromUtf8(daemon_.readAllStandardError());
  }
}

PrivateBus::~PrivateBus() {
  // Our connections go before the daemon does, so none of them sees the bus vanish. The last wait
  // reaps a daemon that had to be killed.
  Disconnect();
  daemon_.terminate();
  if (!daemon_.waitForFinished(kBusStartMs)) daemon_.kill();
  daemon_.waitForFinished();
}

QDBusConnection PrivateBus::Connect(const QString& name) {
  // Qt keeps connections in a process-wide table by name; the names are remembered so that
  // Disconnect() can remove them.
  names_.push_back(name);
  return QDBusConnection::connectToBus(address_, name);
}

void PrivateBus::Disconnect() {
  for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
  names_.clear();
}

QString FakeNotifications::Serve(PrivateBus& bus) {
  QDBusConnection service = bus.Connect(QStringLiteral("fake-notifications"));
  if (!service.isConnected()) {
    return QStringLiteral("cannot connect to the private bus: ") + service.lastError().message();
  }
  // The object comes before the name: once a client can find the service, its calls already have a
  // receiver.
  if (!service.registerVirtualObject(QLatin1String(kServicePath), this) ||
      !service.registerService(QLatin1String(kServiceName))) {
    return QStringLiteral("cannot register the stand-in notification service");
  }
  return QString();
}

void FakeNotifications::ReleaseReplies() {
  hold_ = false;
  // The list is emptied before anything is sent, so no reply can go out twice.
  std::vector<Held> held;
  held.swap(held_);
  for (Held& h : held) h.connection.send(h.reply);
}

bool FakeNotifications::handleMessage(const QDBusMessage& message,
                                      const QDBusConnection& connection) {
  // False leaves the message unhandled, and QtDBus answers the caller with an error. The signature
  // check also guarantees that the eight arguments read below are there.
  if (message.interface() != QLatin1String(kServiceName) ||
      message.member() != QLatin1String("Notify") ||
      message.signature() != QLatin1String(kNotifySignature)) {
    return false;
  }
  const QList<QVariant> a = message.arguments();
  // The hints arrive as a still-packed QDBusArgument, which qdbus_cast unpacks into a map; the
  // basic types convert directly.
  calls.push_back({a[0].toString(), a[1].toUInt(), a[2].toString(), a[3].toString(),
                   a[4].toString(), a[5].toStringList(), qdbus_cast<QVariantMap>(a[6]),
                   a[7].toInt()});
  // The id is raised first, so with the initial 40 the first reply carries 41. It is given when
  // the call arrives, even if the reply is then held. The value is a quint32 because it sets the
  // reply's D-Bus type, `u`.
  Held answer{message.createReply(QVariant::fromValue(++last_id)), connection};
  if (hold_) {
    held_.push_back(std::move(answer));
  } else {
    answer.connection.send(answer.reply);
  }
  return true;
}

}  // namespace chat::test
