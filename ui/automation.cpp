// SPDX-License-Identifier: MIT
#include "ui/automation.h"

#include <cstdio>
#include <exception>
#include <string>

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>

#include "protocol/flag_scope.h"
#include "ui/chat_window.h"
#include "ui/connection_dialog.h"

namespace chat {

namespace {

// Text goes out as UTF-8 whatever the locale. The flush matters because stdout is block-buffered
// when it is a pipe: without it a driver waiting for an echo would see nothing until the buffer
// filled.
void Print(const QString& line) {
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
  std::fflush(stdout);
}

// Complaints go to stderr, so stdout carries only the rows a driver parses. No flush here, since
// stderr is not fully buffered.
void Complain(const QString& line) {
  const QByteArray bytes = "automation: " + line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
}

// sendEvent delivers synchronously, so the widget's key handlers have run by the time this
// returns, and the events can live on the stack.
void PressEnter(QWidget* widget) {
  for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
    QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QCoreApplication::sendEvent(widget, &key);
  }
}

// `picture` of `form` under a plain title bar with its icon and title, as a
// window manager would draw it (offscreen there is none).
QPixmap WithTitleBar(const QWidget& form, const QPixmap& picture) {
  constexpr int kBarHeight = 26;  // a common title bar's height
  constexpr int kIconSize = 18;
  const qreal ratio = picture.devicePixelRatio();
  // The picture's size is in device pixels and the bar's height in logical ones, hence the
  // scaling: at ratio 2 the bar adds 52 rows. Once the ratio is set on `framed`, the painter works
  // in logical units, so the drawing below uses 26 unscaled.
  QPixmap framed(picture.width(), picture.height() + qRound(kBarHeight * ratio));
  framed.setDevicePixelRatio(ratio);
  framed.fill(QColor(0xDD, 0xDD, 0xDD));
  QPainter painter(&framed);
  const int width = qRound(picture.width() / ratio);
  form.windowIcon().paint(&painter, QRect(5, (kBarHeight - kIconSize) / 2, kIconSize, kIconSize));
  painter.setFont(form.font());
  // The text starts at x = 30, clear of the icon that ends at 23, and stops 4 short of the right
  // edge.
  painter.drawText(QRect(kIconSize + 12, 0, width - kIconSize - 16, kBarHeight),
                   Qt::AlignVCenter | Qt::AlignLeft, form.windowTitle());
  painter.drawPixmap(0, kBarHeight, picture);
  return framed;
}

}  // namespace

// An unset variable and an empty one both read as an empty path, so either leaves the automation
// off.
std::unique_ptr<Automation> Automation::StartIfRequested(TForm1& form1, TForm2& form2) {
  const QString path = qEnvironmentVariable("CHATROOM_AUTOMATION");
  if (path.isEmpty()) return nullptr;
  return std::make_unique<Automation>(path, form1, form2);
}

Automation::Automation(const QString& path, TForm1& form1, TForm2& form2)
    : path_(path), form1_(form1), form2_(form2) {
  InstallBoxes(this);
  connect(&timer_, &QTimer::timeout, this, &Automation::Poll);
  timer_.start(20);
  // Commands already in the file run at the loop's first turn, before the
  // dialog shows: a driver can act at the earliest moment a user could.
  QTimer::singleShot(0, this, &Automation::Poll);
}

// Uninstalls this object as the boxes' handler before it is gone, so no later box calls into a
// destroyed object.
Automation::~Automation() { InstallBoxes(nullptr); }

// Takes the bytes added since the last poll, then runs each complete line. If the file ends in
// "echo a\nech", "echo a" runs now and "ech" waits in pending_ until its newline arrives.
void Automation::Poll() {
  // A command may spin a nested event loop in which the timer fires again. Returning before
  // anything is read leaves new bytes for a later poll, so commands neither overlap nor overtake
  // each other.
  if (busy_) return;
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly) || !file.seek(offset_)) return;
  const QByteArray fresh = file.readAll();
  offset_ += fresh.size();
  // Bytes are gathered undecoded: a read may end in the middle of a UTF-8 character, and only
  // whole lines are converted to text.
  pending_ += fresh;
  const FlagScope busy(busy_);
  for (qsizetype end; (end = pending_.indexOf('\n')) >= 0;) {
    const QString line = QString::fromUtf8(pending_.left(end));
    // The line leaves the buffer before it runs, so a command that throws is reported once and not
    // tried again. The catch also keeps the exception from travelling through Qt's event dispatch.
    pending_.remove(0, end + 1);
    try {
      Run(line);
    } catch (const std::exception& failure) {
      // A command the program refuses (a setting it cannot change now, say).
      Complain(QString::fromLocal8Bit(failure.what()) + " in: " + line);
    }
  }
}

// Each command and what it does: on the windows as a whole, or on the
// control its target names (which must exist). A control command that does
// not apply to its control answers false.
struct Automation::CommandRow {
  const char* name;
  // Exactly one of the two pointers is set in each row. Run relies on it: a row without on_windows
  // is called through on_control unchecked.
  void (Automation::*on_windows)(const Command&);
  bool (Automation::*on_control)(const Command&, QWidget*);
};

const Automation::CommandRow Automation::kCommands[] = {
    {"echo", &Automation::Echo, nullptr},
    {"local-address", &Automation::LocalAddress, nullptr},
    {"grab", &Automation::Grab, nullptr},
    {"grab-titled", &Automation::Grab, nullptr},
    {"rooms", &Automation::Rooms, nullptr},
    {"pick-room", &Automation::Rooms, nullptr},
    {"grab-rooms", &Automation::GrabRooms, nullptr},
    {"open-rooms", &Automation::OpenRooms, nullptr},
    {"where", &Automation::Where, nullptr},
    {"focus-elsewhere", &Automation::FocusElsewhere, nullptr},
    {"activate", &Automation::Activate, nullptr},
    {"active", &Automation::Activate, nullptr},
    {"title", &Automation::Title, nullptr},
    {"trigger", &Automation::Trigger, nullptr},
    {"close", &Automation::Close, nullptr},
    {"type", nullptr, &Automation::Type},
    {"paste", nullptr, &Automation::Paste},
    {"click", nullptr, &Automation::Click},
    {"enter", nullptr, &Automation::Enter},
    {"print", nullptr, &Automation::PrintControl},
};

// "type Form2.NAME Ann Lee" splits into name "type", target "Form2.NAME" and rest "Ann Lee". An
// unknown command still goes through the control lookup, so it is reported as "no control" or
// "cannot", depending on whether its target exists.
void Automation::Run(const QString& line) {
  const Command c{line, line.section(QLatin1Char(' '), 0, 0), line.section(QLatin1Char(' '), 1, 1),
                  line.section(QLatin1Char(' '), 2)};  // the rest may hold blanks
  if (c.name.isEmpty() || c.name.startsWith(QLatin1Char('#'))) return;
  const CommandRow* row = nullptr;
  for (const CommandRow& candidate : kCommands) {
    if (c.name == QLatin1String(candidate.name)) row = &candidate;
  }
  if (row && row->on_windows) {
    (this->*row->on_windows)(c);
    return;
  }
  QWidget* const widget = Find(c.target);
  if (!widget) {
    Complain("no control " + c.target + " in: " + line);
    return;
  }
  // The order of the tests matters: an unknown command has no row, and the short circuit keeps the
  // null pointer from being used.
  if (!row || !(this->*row->on_control)(c, widget)) Complain("cannot " + c.name + " " + c.target);
}

QWidget* Automation::Form(const QString& target) {
  return target == QLatin1String("Form2") ? static_cast<QWidget*>(&form2_)
                                          : static_cast<QWidget*>(&form1_);
}

// Cuts the text from the whole line, since the split into target and rest would divide it after
// its first word.
void Automation::Echo(const Command& c) { Print(c.line.section(QLatin1Char(' '), 1)); }

void Automation::LocalAddress(const Command& c) {
  const std::string address = c.target.toStdString();
  // The lambda holds its own copy of the address, because `c` ends with Run while the lookup may
  // be called later.
  form2_.SetLocalAddressLookup([address] { return address; });
  form2_.SetBindAddress(address);
}

void Automation::Grab(const Command& c) {
  QWidget* const form = Form(c.target);
  QPixmap picture = form->grab();
  if (c.name == QLatin1String("grab-titled")) picture = WithTitleBar(*form, picture);
  if (!picture.save(c.rest, "PNG")) Complain("cannot save " + c.rest);
}

void Automation::Rooms(const Command& c) {
  // The menu is refilled first, so both commands see the rooms as they are now. Row numbers from
  // an earlier "rooms" may therefore have shifted by the time of "pick-room".
  form2_.FillRoomMenu();
  const QList<QAction*> rows = form2_.RoomMenu->actions();
  if (c.name == QLatin1String("rooms")) {
    Print(QStringLiteral("rooms %1").arg(rows.size()));
    for (const QAction* row : rows) {
      Print((row->isEnabled() ? QStringLiteral("| ") : QStringLiteral("| (disabled) ")) +
            row->text());
    }
    return;
  }
  // Rows count from 1: "pick-room Form2 3" gives index 2. Text that is not a number converts to 0,
  // hence index -1, which the range check refuses.
  const int index = c.rest.toInt() - 1;
  if (index < 0 || index >= rows.size() || !rows[index]->isEnabled()) {
    Complain("no room to pick in: " + c.line);
    return;
  }
  rows[index]->trigger();
}

void Automation::GrabRooms(const Command& c) {
  // The dialog with its drop-down of rooms open below IPADDR, in one
  // picture (offscreen the popup is a window of its own).
  const QString file = c.line.section(QLatin1Char(' '), 1);
  form2_.ShowRoomMenu();
  QMenu* const menu = form2_.RoomMenu;
  if (!menu->isVisible()) {
    Complain("the drop-down of rooms did not open");
    return;
  }
  const QPixmap dialog = form2_.grab();
  const QPixmap rooms = menu->grab();
  const QPoint at = menu->pos() - form2_.pos();
  // The menu may reach beyond the dialog on any side, so the union's corner can be negative. With
  // a 300x200 dialog and a 150x100 menu at (-10, 40), the whole is 310x200 from (-10, 0).
  // Subtracting that corner puts the dialog at (10, 0) and the menu at (0, 40).
  const QRect whole = QRect(QPoint(0, 0), form2_.size()).united(QRect(at, menu->size()));
  QPixmap picture(whole.size() * dialog.devicePixelRatio());
  picture.setDevicePixelRatio(dialog.devicePixelRatio());
  picture.fill(Qt::white);
  QPainter painter(&picture);
  painter.drawPixmap(-whole.topLeft(), dialog);
  painter.drawPixmap(at - whole.topLeft(), rooms);
  // Painting must be finished before the pixmap is saved.
  painter.end();
  menu->close();
  if (!picture.save(file, "PNG")) Complain("cannot save " + file);
}

void Automation::OpenRooms(const Command&) { form2_.RoomsAction->trigger(); }

void Automation::Where(const Command& c) {
  // Find answers null for a bare form name, and it skips the room menu because a popup is its own
  // window. These three names are therefore matched separately, before the null check.
  QWidget* widget = Find(c.target);
  if (c.target == QLatin1String("Form1")) widget = &form1_;
  if (c.target == QLatin1String("Form2")) widget = &form2_;
  if (c.target == QLatin1String("Form2.RoomMenu")) widget = form2_.RoomMenu;
  if (!widget) {
    Complain("no control " + c.target + " in: " + c.line);
    return;
  }
  const QWidget* const window = widget->window();
  const QPoint at = widget->mapTo(window, QPoint(0, 0));
  // winId() creates the native window if there is none yet, so it is asked only for a visible
  // widget; a hidden one reports 0.
  const WId id = widget->isVisible() ? window->winId() : 0;
  Print(QStringLiteral("where %1 1").arg(c.target));
  Print(QStringLiteral("| %1 %2 %3 %4 %5")
            .arg(id)
            .arg(at.x())
            .arg(at.y())
            .arg(widget->width())
            .arg(widget->height()));
}

void Automation::FocusElsewhere(const Command&) {
  if (!elsewhere_) {
    // Without a parent the widget is a separate top-level window. It is made once and reused by
    // later commands.
    elsewhere_ = std::make_unique<QWidget>();
    elsewhere_->setWindowTitle(QStringLiteral("elsewhere"));
    elsewhere_->resize(50, 50);
  }
  elsewhere_->show();
  elsewhere_->activateWindow();
}

void Automation::Activate(const Command& c) {
  QWidget* const form = Form(c.target);
  if (c.name == QLatin1String("activate")) {
    form->activateWindow();
  } else {
    Print("active " + c.target + (form->isActiveWindow() ? " yes" : " no"));
  }
}

void Automation::Title(const Command& c) {
  Print("title " + c.target + " " + Form(c.target)->windowTitle());
}

void Automation::Trigger(const Command& c) {
  // Only the part after the first dot is looked up, as the action's object name:
  // "Form1.ReconnectNow" searches form1_ for "ReconnectNow".
  const QString name = c.target.section(QLatin1Char('.'), 1);
  if (auto* action = form1_.findChild<QAction*>(name)) {
    action->trigger();
  } else {
    Complain("no action " + c.target);
  }
}

// close() sends a close event, so the window's own handler still takes part. Unlike Form, an
// unknown target is refused here instead of falling back to Form1.
void Automation::Close(const Command& c) {
  if (c.target == QLatin1String("Form1")) {
    form1_.close();
  } else if (c.target == QLatin1String("Form2")) {
    form2_.close();
  } else {
    Complain("no window " + c.target);
  }
}

bool Automation::Type(const Command& c, QWidget* widget) {
  auto* edit = qobject_cast<QLineEdit*>(widget);
  if (!edit) return false;
  edit->setFocus(Qt::OtherFocusReason);
  edit->selectAll();
  // insert() replaces the selection, so an empty TEXT clears the field. It also applies the edit's
  // validator to the result.
  edit->insert(c.rest);
  return true;
}

bool Automation::Paste(const Command& c, QWidget* widget) {
  QString text = c.rest;
  // A real line break would end the command, so the file spells it as a backslash and a letter.
  // The clipboard must be filled before the keys are sent, as the widget handles Ctrl+V during
  // sendEvent.
  text.replace(QLatin1String("\\n"), QLatin1String("\n"));
  text.replace(QLatin1String("\\r"), QLatin1String("\r"));
  QGuiApplication::clipboard()->setText(text);
  widget->setFocus(Qt::OtherFocusReason);
  for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
    QKeyEvent key(type, Qt::Key_V, Qt::ControlModifier);
    QCoreApplication::sendEvent(widget, &key);
  }
  return true;
}

bool Automation::Click(const Command&, QWidget* widget) {
  auto* button = qobject_cast<QAbstractButton*>(widget);
  if (!button) return false;
  button->click();
  return true;
}

bool Automation::Enter(const Command&, QWidget* widget) {
  widget->setFocus(Qt::OtherFocusReason);
  PressEnter(widget);
  return true;
}

bool Automation::PrintControl(const Command& c, QWidget* widget) {
  QStringList rows;
  if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) {
    // Splitting an empty string would yield one empty row; the check makes an empty memo print a
    // count of 0.
    if (!memo->document()->isEmpty()) rows = memo->toPlainText().split(QLatin1Char('\n'));
  } else if (auto* list = qobject_cast<QListWidget*>(widget)) {
    for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
  } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    // One row, whatever breaks the text holds.
    rows << QString(edit->text()).replace(QLatin1Char('\n'), QLatin1String("\\n"));
  } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
    rows << group->title();
  }
  // The count comes first so that a driver knows how many "| " rows to read. A widget of another
  // kind prints 0 rows and still counts as handled.
  Print(QStringLiteral("print %1 %2").arg(c.target).arg(rows.size()));
  for (const QString& row : rows) Print("| " + row);
  return true;
}

// "Form2.NAME" splits at the first dot into the window and the control's object name. A bare
// "Form1" gives null, so control commands cannot act on a whole window.
QWidget* Automation::Find(const QString& name) const {
  const QString form = name.section(QLatin1Char('.'), 0, 0);
  const QString control = name.section(QLatin1Char('.'), 1);
  QWidget* root = nullptr;
  if (form == QLatin1String("Form1")) root = &form1_;
  if (form == QLatin1String("Form2")) root = &form2_;
  if (!root || control.isEmpty()) return nullptr;
  // The dialog is a child window of the chat window: search the dialog's
  // controls in the dialog only.
  for (QWidget* child : root->findChildren<QWidget*>(control)) {
    if (child->window() == root) return child;
  }
  return nullptr;
}

void Automation::ShowError(QWidget*, const QString&, const QString& text) {
  Print("box error: " + text);
}

void Automation::ShowMessage(QWidget*, const QString&, const QString& text) {
  Print("box message: " + text);
}

bool Automation::Confirm(QWidget*, const QString&, const QString& text, const QString&) {
  // Line breaks become blanks, which keeps a question on a single output line.
  Print("box question: " + QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
  return true;
}

}  // namespace chat
