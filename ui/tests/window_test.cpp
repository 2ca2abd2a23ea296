// SPDX-License-Identifier: MIT
#include "ui/tests/window_test.h"

void WindowTest::initTestCase() {
  QVERIFY(settings_dir_.isValid());
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir_.path());
  // Neither the machine's Avahi daemon nor the user's desktop hears of these
  // windows: both bus addresses lead to a socket that does not exist, and the
  // data folder (the daily log) is the test's own.
  const QByteArray nowhere = "unix:path=" + settings_dir_.filePath("no-bus").toUtf8();
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere);
  qputenv("DBUS_SESSION_BUS_ADDRESS", nowhere);
  qputenv("XDG_DATA_HOME", settings_dir_.filePath("data").toUtf8());
}

void WindowTest::init() {
  QSettings(QStringLiteral("chatroom"), QStringLiteral("chatroom")).clear();
  boxes_ = RecordingBoxes();
  modal_shows_ = 0;
  terminations_ = 0;
  chat::InstallBoxes(&boxes_);
  MakeWindows(chat::ChatOptions{});
}

void WindowTest::MakeWindows(const chat::ChatOptions& options) {
  delete Form2;
  delete Form1;
  session_ = std::make_unique<chat::ChatSession>(options);
  Form1 = new chat::TForm1(*session_);
  Form2 = new chat::TForm2(*session_, Form1);
  Form1->SetModalShow([this](QDialog& dialog) {
    ++modal_shows_;
    dialog.open();
  });
  Form1->SetTerminate([this] { ++terminations_; });
  // Nothing in these tests may connect off this machine.
  Form2->SetLocalAddressLookup([] { return std::string("127.0.0.1"); });
  Form2->SetBindAddress("127.0.0.1");
}

void WindowTest::cleanup() {
  delete Form2;
  Form2 = nullptr;
  delete Form1;
  Form1 = nullptr;
  session_.reset();
  chat::InstallBoxes(nullptr);
}

bool WindowTest::ShowWindows() {
  Form1->show();
  return QTest::qWaitFor([] { return Form2->isVisible(); }, kWait);
}

bool WindowTest::ActivateElsewhere(QWidget& elsewhere) {
  elsewhere.resize(50, 50);
  elsewhere.show();
  elsewhere.activateWindow();
  return QTest::qWaitForWindowActive(&elsewhere);
}

void WindowTest::ConnectClient(quint16 port, const QString& nickname) {
  Form2->NAME->setText(nickname);
  Form2->IPADDR->setText(QStringLiteral("127.0.0.1"));
  Form2->PORT->setText(QString::number(port));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
}

quint16 WindowTest::StartHost(const QString& nickname) {
  const quint16 port = FreePort();
  QTest::mouseClick(Form2->RadioButton2, Qt::LeftButton);
  Form2->NAME->setText(nickname);
  Form2->PORT->setText(QString::number(port));
  // Server mode takes no address from the box: the host's own connection
  // goes to the looked-up local address.
  Form2->IPADDR->setText(QStringLiteral("bogus"));
  QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  return session_->Hosting() ? port : 0;
}

std::unique_ptr<RawPeer> WindowTest::AcceptFrom(QTcpServer& server) {
  // Waits with the event loop running: the window may still have to start
  // the attempt (a host name's lookup, a timed new attempt).
  if (!QTest::qWaitFor([&] { return server.hasPendingConnections(); }, kWait)) return nullptr;
  return std::make_unique<RawPeer>(server.nextPendingConnection());
}

std::unique_ptr<RawPeer> WindowTest::ConnectedPeer(QTcpServer& server) {
  ConnectClient(server.serverPort(), QStringLiteral("sky"));
  std::unique_ptr<RawPeer> peer = AcceptFrom(server);
  // The hello may come on its own before the login.
  const auto logged_in = [&] {
    return peer->received.contains("1001\r") && peer->received.endsWith('\x1b');
  };
  if (!peer || !QTest::qWaitFor(logged_in, kWait)) {
    return nullptr;
  }
  peer->received.clear();
  return peer;
}

quint16 WindowTest::StartChatServer(QProcess& server, const QStringList& options, QString& error) {
  server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  server.start(qEnvironmentVariable("CHAT_BIN_DIR") + "/chatroom-server",
               QStringList{"--port", "0", "--bind", "127.0.0.1"} + options);
  if (!server.waitForStarted(kWait)) {
    error = server.errorString();
    return 0;
  }
  if (!QTest::qWaitFor([&] { return server.canReadLine(); }, kWait)) {
    error = QStringLiteral("no banner");
    return 0;
  }
  const QString banner = QString::fromUtf8(server.readLine()).trimmed();
  const QRegularExpressionMatch match =
      QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$")).match(banner);
  if (!match.hasMatch()) {
    error = banner;
    return 0;
  }
  return match.captured(1).toUShort();
}
