// SPDX-License-Identifier: MIT
// The room's tray icon under a real tray host: an X server (Xvfb) and a tray
// (trayer) started by this program for itself, and the same window without a
// tray once the tray host has gone. A tray host that cannot be started fails
// the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

#include "ui/room_tray.h"

namespace {

// How long the X server may take to start and the tray to come up: far more
// than either needs on a quiet machine, for a loaded one.
constexpr int kStartMs = 30000;

// A child process started with `argv`, ended and reaped with the object.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  // `keep_fd` stays open in the child (-1: none).
  bool Start(const std::vector<std::string>& argv, int keep_fd = -1) {
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keep_fd && fd != 2) ::close(fd);
      }
      std::vector<char*> args;
      for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      std::fprintf(stderr, "ui_tray_tests: cannot run %s\n", args[0]);
      ::_exit(127);
    }
    return true;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// A private X server with a tray on it.
struct TrayHost {
  Child x;
  Child tray;
  std::string display;

  bool StartX(std::string& error) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      error = "pipe failed";
      return false;
    }
    if (!x.Start({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1024x768x24",
                  "-nolisten", "tcp"},
                 pipe_fds[1])) {
      error = "cannot start Xvfb";
      return false;
    }
    ::close(pipe_fds[1]);
    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd wait{pipe_fds[0], POLLIN, 0};
    while (::poll(&wait, 1, kStartMs) > 0) {
      char c;
      if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(pipe_fds[0]);
    if (number.empty()) {
      error = "Xvfb did not start (is the xvfb package installed?)";
      return false;
    }
    display = ":" + number;
    return true;
  }
  bool StartTray(std::string& error) {
    ::setenv("DISPLAY", display.c_str(), 1);
    if (!tray.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                     "--width", "200", "--height", "32"})) {
      error = "cannot start trayer";
      return false;
    }
    return true;
  }
};

TrayHost* host = nullptr;

// A window that closes to the tray when its tray says so.
class TrayWindow : public QWidget {
 public:
  TrayWindow() : tray(*this) { setWindowTitle(QStringLiteral(u"聊天室 — 測試")); }
  chat::RoomTray tray;
  bool closed = false;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (tray.CloseToTray()) {
      event->ignore();
      hide();
      return;
    }
    closed = true;
    event->accept();
  }
};

QWidget* TrayIconWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (QLatin1String(widget->metaObject()->className()) == QLatin1String("QSystemTrayIconSys")) {
      return widget;
    }
  }
  return nullptr;
}

}  // namespace

class TrayTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init() { QSettings(QStringLiteral("chatroom"), QStringLiteral("chatroom")).clear(); }
  void countsLinesWhileTheWindowIsAway();
  void closesToTheTrayOnlyWhenChosen();
  void activatingTheWindowClearsTheCount();
  void countsPastTheCapShowAsOne();
  void withoutATrayNothingChanges();

 private:
  QTemporaryDir settings_dir_;
};

void TrayTest::initTestCase() {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir_.path());
  QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
  QVERIFY2(host->tray.Running(), "trayer ended at its start");
  QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), kStartMs);
}

void TrayTest::countsLinesWhileTheWindowIsAway() {
  TrayWindow window;
  QVERIFY(window.tray.Available());
  QSystemTrayIcon* const icon = window.tray.Icon();
  QVERIFY(icon->isVisible());
  window.tray.SetConnected(true);
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  window.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&window));
  // Seen as they come: nothing counted.
  window.tray.LineShown();
  QCOMPARE(window.tray.Unread(), 0);

  // Another window in front: lines count.
  QWidget other;
  other.show();
  QVERIFY(QTest::qWaitForWindowExposed(&other));
  other.activateWindow();
  QTRY_VERIFY_WITH_TIMEOUT(!window.isActiveWindow(), kStartMs);
  window.tray.LineShown();
  window.tray.LineShown();
  QCOMPARE(window.tray.Unread(), 2);
  // Hidden: still counted; the icon's tip says how many.
  window.hide();
  window.tray.LineShown();
  QCOMPARE(window.tray.Unread(), 3);
  QTRY_COMPARE(icon->toolTip(), QStringLiteral(u"聊天室 — 測試\n3 則新訊息"));
  // The icon sits in the tray.
  QTRY_VERIFY_WITH_TIMEOUT(icon->geometry().isValid() && !icon->geometry().isEmpty(), kStartMs);

  // A click on the icon brings the window back and clears the count.
  QWidget* const tray_window = TrayIconWindow();
  QVERIFY(tray_window);
  QTest::mouseClick(tray_window, Qt::LeftButton);
  QTRY_VERIFY(window.isVisible());
  QCOMPARE(window.tray.Unread(), 0);
  QTRY_COMPARE(icon->toolTip(), QStringLiteral(u"聊天室 — 測試"));
}

void TrayTest::closesToTheTrayOnlyWhenChosen() {
  {
    TrayWindow window;
    QVERIFY(window.tray.CloseToTrayAction()->isEnabled());
    QVERIFY(!window.tray.CloseToTrayAction()->isChecked());  // off unless chosen
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.close();
    QVERIFY(window.closed);
  }
  {
    TrayWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.tray.CloseToTrayAction()->setChecked(true);
    window.close();
    QVERIFY(!window.closed);
    QVERIFY(window.isHidden());
  }
  // Remembered; the tray menu's end closes all the same.
  TrayWindow window;
  QVERIFY(window.tray.CloseToTrayAction()->isChecked());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QMenu* const menu = window.tray.Icon()->contextMenu();
  QVERIFY(menu);
  QAction* const quit = menu->findChild<QAction*>(QStringLiteral("TrayQuitAction"));
  QVERIFY(quit);
  quit->trigger();
  QVERIFY(window.closed);
}

void TrayTest::withoutATrayNothingChanges() {
  QSettings(QStringLiteral("chatroom"), QStringLiteral("chatroom"))
      .setValue(QStringLiteral("window/closeToTray"), true);
  host->tray.Stop();
  QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), kStartMs);
  TrayWindow window;
  QVERIFY(!window.tray.Available());
  QVERIFY(!window.tray.CloseToTrayAction()->isEnabled());
  QVERIFY(!window.tray.CloseToTray());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  window.hide();
  window.tray.LineShown();
  window.tray.SetConnected(true);
  QCOMPARE(window.tray.Unread(), 0);
  window.show();
  window.close();
  QVERIFY(window.closed);
}

// The user comes back to the window by any way (the task bar, a click on
// it), not only through the tray: what came meanwhile counts as seen.
void TrayTest::activatingTheWindowClearsTheCount() {
  TrayWindow window;
  QVERIFY(window.tray.Available());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  QWidget other;
  other.show();
  QVERIFY(QTest::qWaitForWindowExposed(&other));
  other.activateWindow();
  QTRY_VERIFY_WITH_TIMEOUT(!window.isActiveWindow(), kStartMs);
  window.tray.LineShown();
  window.tray.LineShown();
  QCOMPARE(window.tray.Unread(), 2);

  window.activateWindow();
  QTRY_VERIFY_WITH_TIMEOUT(window.isActiveWindow(), kStartMs);
  QCOMPARE(window.tray.Unread(), 0);
  QTRY_COMPARE(window.tray.Icon()->toolTip(), QStringLiteral(u"聊天室 — 測試"));
}

// The badge shows counts up to the cap as they are and every count past it
// alike ("99+"): 99 is drawn apart from 100, 100 like 250.
void TrayTest::countsPastTheCapShowAsOne() {
  TrayWindow window;
  QVERIFY(window.tray.Available());
  window.tray.SetConnected(true);
  const auto badge_at = [&](int count) {
    while (window.tray.Unread() < count) window.tray.LineShown();
    // The icon is redrawn once the loop runs.
    QCoreApplication::processEvents();
    return window.tray.Icon()->icon().pixmap(64, 64).toImage();
  };
  const QImage at_98 = badge_at(chat::RoomTray::kMaxShownUnread - 1);
  const QImage at_cap = badge_at(chat::RoomTray::kMaxShownUnread);
  const QImage past_cap = badge_at(chat::RoomTray::kMaxShownUnread + 1);
  const QImage far_past = badge_at(250);
  QVERIFY(at_98 != at_cap);
  QVERIFY2(at_cap != past_cap, "99 is drawn as 99+");
  QVERIFY2(past_cap == far_past, "a count past the cap is drawn as it is");
}

int main(int argc, char** argv) {
  TrayHost tray_host;
  std::string error;
  if (!tray_host.StartX(error) || !tray_host.StartTray(error)) {
    std::fprintf(stderr, "ui_tray_tests: %s\n", error.c_str());
    return 1;
  }
  host = &tray_host;
  // The XEmbed tray of the X server above, not a tray reached over D-Bus (a
  // bus that is not there: unset, the D-Bus library would try to launch one).
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  int status;
  {
    QApplication app(argc, argv);
    TrayTest test;
    status = QTest::qExec(&test, argc, argv);
  }
  host = nullptr;
  return status;
}

#include "tray_test.moc"
