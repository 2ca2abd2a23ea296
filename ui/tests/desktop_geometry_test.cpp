// SPDX-License-Identifier: MIT
// Where the windows really land on a screen: an X server (Xvfb) and a window
// manager (openbox) of the test's own, on a display number the server picks.
// What is compared is what the display says, not what Qt believes, since the
// faults found here are the two disagreeing. A machine without Xvfb or openbox
// fails these tests.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <sys/prctl.h>
#include <xcb/xcb.h>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include "app/tests/chatroom_program.h"
#include "session/chat_session.h"
#include "ui/boxes.h"
#include "ui/chat_window.h"
#include "ui/connection_dialog.h"

namespace {

// The screen of the reported faults: a common laptop's.
constexpr int kScreenWidth = 1366;
constexpr int kScreenHeight = 768;
// Fresh program starts for the drop-down: the fault came in 4 of 13.
constexpr int kStarts = 20;
// The chat window's designed width, the least it takes where the screen has room.
constexpr int kDesignWidth = 567;
// Rounding of scaled coordinates may put a window one pixel off.
constexpr int kSlack = 1;
// Room a box's button keeps from a button below it, so that a click a little
// off the box's button lands on nothing: a few pixels.
constexpr int kClearance = 4;
// Where the connection dialog is when its box shows.
enum class DialogEdge { kWhereShown, kTop, kBottom };

// Xvfb and openbox, started for the test program and ended with it.
class XSession {
 public:
  // Starts both; an empty text when done, else what failed.
  QString Start() {
    // Both end with the test program, even when it is killed.
    for (QProcess* process : {&server_, &manager_}) {
      process->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
    }
    server_.setProgram(QStringLiteral("Xvfb"));
    // -displayfd 1: the server takes a free display number and writes it out.
    server_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                          QStringLiteral("-screen"), QStringLiteral("0"),
                          QStringLiteral("%1x%2x24").arg(kScreenWidth).arg(kScreenHeight),
                          QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server_.start();
    if (!server_.waitForStarted(kWait)) return QStringLiteral("cannot start Xvfb");
    while (!server_.canReadLine()) {
      if (!server_.waitForReadyRead(kWait)) return QStringLiteral("Xvfb named no display");
    }
    display_ = ':' + QString::fromLatin1(server_.readLine()).trimmed();
    qputenv("DISPLAY", display_.toLatin1());
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) return "cannot reach Xvfb on " + display_;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;

    manager_.setProgram(QStringLiteral("openbox"));
    manager_.setArguments({QStringLiteral("--sm-disable")});
    manager_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    manager_.start();
    if (!manager_.waitForStarted(kWait)) return QStringLiteral("cannot start openbox");
    // The manager is up once it names its check window on the root.
    const xcb_atom_t check = Atom("_NET_SUPPORTING_WM_CHECK");
    QElapsedTimer waited;
    waited.start();
    while (!HasProperty(root_, check)) {
      if (waited.elapsed() > kWait || manager_.state() == QProcess::NotRunning) {
        return QStringLiteral("openbox did not take the display");
      }
      QThread::msleep(20);
    }
    return QString();
  }
  ~XSession() {
    if (connection_) xcb_disconnect(connection_);
    for (QProcess* process : {&manager_, &server_}) {
      process->kill();
      process->waitForFinished(kWait);
    }
  }

  // Where window `id` is on the screen (device pixels), as the display says.
  QRect Place(quint32 id) const {
    auto* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, id), nullptr);
    auto* place = xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, id, root_, 0, 0), nullptr);
    QRect rect;
    if (geometry && place)
      rect = QRect(place->dst_x, place->dst_y, geometry->width, geometry->height);
    std::free(geometry);
    std::free(place);
    return rect;
  }
  // The manager's frame around window `id`: its parent under the root.
  QRect Frame(quint32 id) const {
    for (;;) {
      auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, id), nullptr);
      if (!tree) return QRect();
      const xcb_window_t parent = tree->parent;
      std::free(tree);
      if (parent == root_ || parent == XCB_NONE) return Place(id);
      id = parent;
    }
  }
  // The least size the program asks the manager for (WM_NORMAL_HINTS).
  std::optional<QSize> MinimumHint(quint32 id) const {
    auto* reply =
        xcb_get_property_reply(connection_,
                               xcb_get_property(connection_, 0, id, XCB_ATOM_WM_NORMAL_HINTS,
                                                XCB_ATOM_WM_SIZE_HINTS, 0, 18),
                               nullptr);
    std::optional<QSize> least;
    constexpr quint32 kMinSizeFlag = 1u << 4;  // PMinSize
    if (reply && xcb_get_property_value_length(reply) >= 7 * 4) {
      const auto* words = static_cast<const quint32*>(xcb_get_property_value(reply));
      if (words[0] & kMinSizeFlag)
        least = QSize(static_cast<int>(words[5]), static_cast<int>(words[6]));
    }
    std::free(reply);
    return least;
  }

 private:
  xcb_atom_t Atom(const char* name) const {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }
  bool HasProperty(xcb_window_t window, xcb_atom_t property) const {
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, XCB_ATOM_ANY, 0, 1),
        nullptr);
    const bool has = reply && reply->type != XCB_ATOM_NONE;
    std::free(reply);
    return has;
  }

  QProcess server_;
  QProcess manager_;
  QString display_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
};

XSession* session = nullptr;

// What "where W" answers: the native id of W's window (0 while W is hidden)
// and W's place in that window.
struct Where {
  quint32 window = 0;
  QRect in_window;
};
Where Ask(Program& program, const QString& control) {
  const QStringList rows = program.Rows("where " + control, "where " + control + ' ');
  const QStringList words = rows.value(0).split(QLatin1Char(' '));
  if (words.size() != 5) return Where();
  return Where{words[0].toUInt(),
               QRect(words[1].toInt(), words[2].toInt(), words[3].toInt(), words[4].toInt())};
}

}  // namespace

class GeometryTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void dropDownUnderItsField();
  void boxButtonClearOfTheDialogsButtons_data();
  void boxButtonClearOfTheDialogsButtons();
  void scaledWindowFitsASmallScreen();
  void dialogShowsItsFocusAtOnce();

 private:
  // A chatroom on the test's display; `env` is put over the test's settings.
  std::unique_ptr<Program> Start(const QString& name,
                                 const QProcessEnvironment& env = QProcessEnvironment());
  // Asks `program` where `control` is; waits until it is shown.
  Where AwaitShown(Program& program, const QString& control);
  // The chat window and the dialog over it, in this process.
  bool ShowWindows();

  QTemporaryDir dir_;
  int starts_ = 0;
  std::unique_ptr<chat::ChatSession> room_;  // of the windows in this process
};

void GeometryTest::initTestCase() {
  QVERIFY(dir_.isValid());
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
  const QByteArray nowhere = "unix:path=" + dir_.filePath("no-bus").toUtf8();
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere);
  qputenv("DBUS_SESSION_BUS_ADDRESS", nowhere);
  qputenv("XDG_DATA_HOME", dir_.filePath("data").toUtf8());
  // Qt wants a private runtime folder on X11; the test's own.
  QVERIFY(QDir(dir_.path()).mkdir(QStringLiteral("runtime")));
  QFile::setPermissions(dir_.filePath("runtime"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qputenv("XDG_RUNTIME_DIR", dir_.filePath("runtime").toUtf8());
}

void GeometryTest::init() {
  QSettings(QStringLiteral("chatroom"), QStringLiteral("chatroom")).clear();
  qApp->setProperty("chatroom.noAnnounce", true);
}

void GeometryTest::cleanup() {
  delete chat::Form2;
  chat::Form2 = nullptr;
  delete chat::Form1;
  chat::Form1 = nullptr;
  room_.reset();
}

std::unique_ptr<Program> GeometryTest::Start(const QString& name, const QProcessEnvironment& env) {
  QProcessEnvironment extra = env;
  extra.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  extra.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("DISPLAY"));
  auto program = std::make_unique<Program>(QStringLiteral("%1-%2").arg(name).arg(++starts_), dir_,
                                           QStringList{QStringLiteral("--no-announce")}, extra);
  return program;
}

Where GeometryTest::AwaitShown(Program& program, const QString& control) {
  Where where;
  // Either way, what it answered last tells.
  [[maybe_unused]] const bool shown =
      QTest::qWaitFor([&] { return (where = Ask(program, control)).window != 0; }, kWait);
  return where;
}

bool GeometryTest::ShowWindows() {
  room_ = std::make_unique<chat::ChatSession>();
  chat::Form1 = new chat::TForm1(*room_);
  chat::Form2 = new chat::TForm2(*room_, chat::Form1);
  chat::Form1->SetModalShow([](QDialog& dialog) { dialog.open(); });
  chat::Form1->SetTerminate([] {});
  chat::Form2->SetLocalAddressLookup([] { return std::string("127.0.0.1"); });
  chat::Form2->SetBindAddress("127.0.0.1");
  chat::Form1->show();
  return QTest::qWaitFor(
      [] { return chat::Form2->windowHandle() && chat::Form2->windowHandle()->isExposed(); },
      kWait);
}

void GeometryTest::dropDownUnderItsField() {
  for (int start = 1; start <= kStarts; ++start) {
    const std::unique_ptr<Program> program = Start(QStringLiteral("rooms"));
    QVERIFY(program->Started());
    // Asked for at once, before the dialog is on the screen: the earliest a
    // hand on Alt+Down could.
    program->Do(QStringLiteral("open-rooms Form2"));
    const Where menu = AwaitShown(*program, QStringLiteral("Form2.RoomMenu"));
    QVERIFY2(menu.window != 0, qPrintable(QStringLiteral("start %1: no drop-down").arg(start)));
    const Where dialog = Ask(*program, QStringLiteral("Form2"));
    const Where field = Ask(*program, QStringLiteral("Form2.IPADDR"));
    const QPoint under =
        session->Place(dialog.window).topLeft() + field.in_window.bottomLeft() + QPoint(0, 1);
    const QPoint shown = session->Place(menu.window).topLeft();
    QVERIFY2((shown - under).manhattanLength() <= kSlack,
             qPrintable(QStringLiteral("start %1: drop-down at %2,%3, its field's foot at %4,%5")
                            .arg(start)
                            .arg(shown.x())
                            .arg(shown.y())
                            .arg(under.x())
                            .arg(under.y())));
  }
}

void GeometryTest::boxButtonClearOfTheDialogsButtons_data() {
  QTest::addColumn<QString>("port");
  QTest::addColumn<QString>("box");
  QTest::addColumn<int>("dialog_edge");
  // The message of an empty address, and the error box of a port in letters.
  QTest::newRow("message") << QStringLiteral("7878") << QStringLiteral(u"無法連線到SERVER端")
                           << int(DialogEdge::kWhereShown);
  QTest::newRow("error") << QStringLiteral("abc")
                         << QStringLiteral("'abc' is not a valid integer value.")
                         << int(DialogEdge::kWhereShown);
  // The dialog against an edge of the screen: the way clear of its buttons
  // that keeps the box on the screen is the only one to take.
  QTest::newRow("dialog_at_the_top")
      << QStringLiteral("7878") << QStringLiteral(u"無法連線到SERVER端") << int(DialogEdge::kTop);
  QTest::newRow("dialog_at_the_bottom")
      << QStringLiteral("7878") << QStringLiteral(u"無法連線到SERVER端")
      << int(DialogEdge::kBottom);
}

void GeometryTest::boxButtonClearOfTheDialogsButtons() {
  QFETCH(QString, port);
  QFETCH(QString, box);
  QFETCH(int, dialog_edge);
  chat::InstallBoxes(nullptr);  // the real boxes
  QVERIFY(ShowWindows());
  const QRect screen(0, 0, kScreenWidth, kScreenHeight);
  if (dialog_edge != int(DialogEdge::kWhereShown)) {
    const auto id = static_cast<quint32>(chat::Form2->winId());
    const int height = session->Frame(id).height();
    const int y = dialog_edge == int(DialogEdge::kTop) ? 0 : kScreenHeight - height;
    chat::Form2->move(chat::Form2->x(), y);
    QVERIFY(QTest::qWaitFor([&] { return session->Frame(id).y() == y; }, kWait));
  }
  QRect box_frame;
  QString unsettled;
  chat::Form2->IPADDR->clear();
  chat::Form2->PORT->setText(port);
  QString shown_text;
  QRect ok;
  QList<QRect> below;
  QTimer::singleShot(0, this, [&] {
    QMessageBox* shown = nullptr;
    const QAbstractButton* button = nullptr;  // the box's only button, which Enter presses too
    // Where the display shows the OK and the dialog's buttons now.
    const auto measure = [&] {
      below.clear();
      const QPoint box_at = session->Place(static_cast<quint32>(shown->winId())).topLeft();
      ok = QRect(box_at + button->mapTo(shown, QPoint(0, 0)), button->size());
      const QPoint dialog_at = session->Place(static_cast<quint32>(chat::Form2->winId())).topLeft();
      for (const QWidget* control : {static_cast<QWidget*>(chat::Form2->Button1),
                                     static_cast<QWidget*>(chat::Form2->Button2),
                                     static_cast<QWidget*>(chat::Form2->RadioButton1),
                                     static_cast<QWidget*>(chat::Form2->RadioButton2),
                                     static_cast<QWidget*>(chat::Form2->Announce)}) {
        below << QRect(dialog_at + control->mapTo(chat::Form2, QPoint(0, 0)), control->size());
      }
      box_frame = session->Frame(static_cast<quint32>(shown->winId()));
      return std::none_of(below.begin(), below.end(), [&](const QRect& control) {
        return control.adjusted(-kClearance, -kClearance, kClearance, kClearance).intersects(ok);
      });
    };
    // Once the manager has framed the box, its place is final, or it becomes
    // so by the box's own correction; a box that stays over a button fails
    // below with what it covers. Framed as the display says: Qt may keep the
    // frame it saw before the manager reparented the box (none) for good on a
    // loaded machine, and the wait would then run out.
    const auto framed = [&] {
      const auto id = static_cast<quint32>(shown->winId());
      return session->Frame(id) != session->Place(id);
    };
    [[maybe_unused]] const bool settled = QTest::qWaitFor(
        [&] {
          shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
          button = shown ? shown->button(QMessageBox::Ok) : nullptr;
          return button && shown->windowHandle() && shown->windowHandle()->isExposed() &&
                 framed() && measure();
        },
        kWait);
    if (!button) return;
    if (!ok.isValid()) {
      // Never measured: what kept it from settling.
      const QRect at = session->Frame(static_cast<quint32>(shown->winId()));
      unsettled = QStringLiteral("box exposed %1, framed %2, at %3,%4 %5x%6")
                      .arg(shown->windowHandle() && shown->windowHandle()->isExposed())
                      .arg(framed())
                      .arg(at.x())
                      .arg(at.y())
                      .arg(at.width())
                      .arg(at.height());
    }
    shown_text = shown->text();
    shown->accept();
  });
  chat::Form2->Button1->click();
  chat::InstallBoxes(nullptr);
  QCOMPARE(shown_text, box);
  QVERIFY2(ok.isValid(), qPrintable(unsettled));
  QVERIFY2(screen.contains(box_frame), qPrintable(QStringLiteral("box at %1,%2 %3x%4")
                                                      .arg(box_frame.x())
                                                      .arg(box_frame.y())
                                                      .arg(box_frame.width())
                                                      .arg(box_frame.height())));
  for (const QRect& control : below) {
    QVERIFY2(!ok.intersects(control.adjusted(-kClearance, -kClearance, kClearance, kClearance)),
             qPrintable(QStringLiteral("OK at %1,%2 %3x%4 over or next to a button at %5,%6 %7x%8")
                            .arg(ok.x())
                            .arg(ok.y())
                            .arg(ok.width())
                            .arg(ok.height())
                            .arg(control.x())
                            .arg(control.y())
                            .arg(control.width())
                            .arg(control.height())));
  }
  // Still the dialog's box: beside it, not somewhere across the screen.
  const QRect dialog = session->Frame(static_cast<quint32>(chat::Form2->winId()));
  QVERIFY(ok.center().x() > dialog.left() && ok.center().x() < dialog.right());
  QVERIFY(std::abs(ok.center().y() - dialog.center().y()) < dialog.height() * 2);
}

void GeometryTest::scaledWindowFitsASmallScreen() {
  QProcessEnvironment scaled;
  scaled.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
  const std::unique_ptr<Program> program = Start(QStringLiteral("scaled"), scaled);
  QVERIFY(program->Started());
  QVERIFY(AwaitShown(*program, QStringLiteral("Form2")).window != 0);
  const quint32 window = Ask(*program, QStringLiteral("Form1")).window;
  QVERIFY(window != 0);
  const QRect screen(0, 0, kScreenWidth, kScreenHeight);
  // The least size asked of the manager, and the framed window, fit the screen.
  std::optional<QSize> least;
  QVERIFY(
      QTest::qWaitFor([&] { return (least = session->MinimumHint(window)).has_value(); }, kWait));
  QVERIFY2(least->width() <= screen.width() && least->height() <= screen.height(),
           qPrintable(QStringLiteral("least %1x%2").arg(least->width()).arg(least->height())));
  QRect frame;
  QVERIFY2(QTest::qWaitFor([&] { return screen.contains(frame = session->Frame(window)); }, kWait),
           qPrintable(QStringLiteral("framed window at %1,%2 %3x%4")
                          .arg(frame.x())
                          .arg(frame.y())
                          .arg(frame.width())
                          .arg(frame.height())));
  // Still as large as the screen allows: the design's width, which fits.
  QCOMPARE(least->width(), 2 * kDesignWidth);
}

void GeometryTest::dialogShowsItsFocusAtOnce() {
  QVERIFY(ShowWindows());
  // What the style draws the radio button from: with focus, and the focus
  // frame shown, before any key was pressed.
  QStyleOptionButton option;
  QVERIFY(QTest::qWaitFor([] { return chat::Form2->RadioButton1->hasFocus(); }, kWait));
  option.initFrom(chat::Form2->RadioButton1);
  QVERIFY(option.state & QStyle::State_HasFocus);
  QVERIFY(option.state & QStyle::State_KeyboardFocusChange);
}

int main(int argc, char** argv) {
  // This program's windows go to the test's own display, as the programs it starts do.
  XSession x;
  const QString failed = x.Start();
  if (!failed.isEmpty()) {
    std::fprintf(stderr, "desktop_geometry_tests: %s\n", qPrintable(failed));
    return 1;
  }
  session = &x;
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  GeometryTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "desktop_geometry_test.moc"
