// SPDX-License-Identifier: MIT
#include "ui/connection_dialog.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStyle>
#include <QTimer>
#include <QWindow>

#include "platform/local_host.h"
#include "platform/room_browser.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"
#include "protocol/fields.h"
#include "protocol/messages.h"
#include "session/run_handler.h"
#include "ui/chat_window.h"
#include "ui/settings.h"
#include "ui/window_font.h"

namespace chat {

TForm2* Form2 = nullptr;

namespace {

// The dialog's size: the design's 248×120 and a row below it for Announce.
constexpr int kDialogWidth = 248;
constexpr int kDialogHeight = 140;

constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

// The dialog's last choices, in the windows' store (ChoicesStore).
constexpr char kRoleKey[] = "connection/role";
constexpr char kNicknameKey[] = "connection/nickname";
constexpr char kAddressKey[] = "connection/address";
constexpr char kPortKey[] = "connection/port";
constexpr char kAnnounceKey[] = "connection/announce";
constexpr char kServerRole[] = "server";
constexpr char kClientRole[] = "client";

QLineEdit* MakeEdit(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(name));
  edit->setGeometry(x, y, w, h);
  return edit;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, int x, int y) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(QLatin1String(name));
  label->move(x, y);
  label->adjustSize();  // a label sizes itself to its caption
  return label;
}

}  // namespace

QString RoomRowText(const Room& room) {
  QString row = QStringLiteral(u"%1 — %2:%3").arg(room.name, room.address).arg(room.port);
  if (room.members >= 0)
    row += QCoreApplication::translate("chat::TForm2", "（%1 人）").arg(room.members);
  return row;
}

TForm2::TForm2(ChatSession& session, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      Panel1(new QFrame(this)),
      RadioGroup1(new QGroupBox(tr("設定網路存取模式"), Panel1)),
      RadioButton1(new QRadioButton(tr("Client端"), Panel1)),
      RadioButton2(new QRadioButton(tr("Server端"), Panel1)),
      Panel2(new QFrame(Panel1)),
      Label1(MakeLabel(Panel2, "Label1", tr("IP位址"), 3, 30)),
      Label2(MakeLabel(Panel2, "Label2", QStringLiteral("PORT"), 3, 54)),
      Label3(MakeLabel(Panel2, "Label3", tr("稱呼"), 3, 6)),
      IPADDR(MakeEdit(Panel2, "IPADDR", 39, 27, 112, 20)),
      PORT(MakeEdit(Panel2, "PORT", 39, 51, 61, 20)),
      NAME(MakeEdit(Panel2, "NAME", 39, 3, 112, 20)),
      Button1(new QPushButton(tr("連線"), Panel1)),
      Button2(new QPushButton(tr("結束"), Panel1)),
      Announce(new QCheckBox(tr("在區域網路上公告"), Panel1)),
      RoomsAction(new QAction(this)),
      RoomMenu(new QMenu(this)),
      session_(session),
      local_address_(LocalHostAddress) {
  setWindowTitle(tr("連線設定"));
  setFont(WindowFont(11));  // the design size: the captions fit their places
  setFixedSize(kDialogWidth, kDialogHeight);

  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(0, 0, kDialogWidth, kDialogHeight);
  Panel1->setFrameStyle(QFrame::Box | QFrame::Raised);  // raised outside, lowered inside
  Panel1->setLineWidth(1);
  RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
  // The caption's row ends above the radio buttons (at 18): the box starts
  // at the top and keeps its bottom edge, and its caption is a size smaller.
  RadioGroup1->setGeometry(6, 0, 160, 40);
  RadioGroup1->setFont(WindowFont(10));
  RadioButton1->setObjectName(QStringLiteral("RadioButton1"));
  RadioButton1->setGeometry(9, 18, 91, 17);
  RadioButton1->setChecked(true);
  RadioButton2->setObjectName(QStringLiteral("RadioButton2"));
  RadioButton2->setGeometry(87, 18, 70, 17);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setGeometry(3, 39, 160, 79);
  Panel2->setFrameStyle(QFrame::NoFrame);
  IPADDR->setFrame(true);
  // Each field is named by its label, for a screen reader.
  Label1->setBuddy(IPADDR);
  Label2->setBuddy(PORT);
  Label3->setBuddy(NAME);
  RoomsAction->setText(tr("區域網路上的聊天室"));
  PORT->setText(QString::number(kDefaultPort));
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(171, 9, 70, 46);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setGeometry(171, 66, 70, 46);
  // Below the design's controls, under the labels' left edge.
  Announce->setObjectName(QStringLiteral("Announce"));
  Announce->setGeometry(6, 117, 235, 18);
  Announce->setChecked(true);
  Announce->setToolTip(tr("讓區域網路上的其他人在「IP位址」的清單中看到這個聊天室"));
  // A drop-down button inside IPADDR, at its end: the field keeps its place
  // and size, and typing an address works as before.
  RoomsAction->setObjectName(QStringLiteral("RoomsAction"));
  RoomsAction->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
  RoomsAction->setToolTip(tr("區域網路上的聊天室 (Alt+↓)"));
  IPADDR->addAction(RoomsAction, QLineEdit::TrailingPosition);
  IPADDR->installEventFilter(this);
  RoomMenu->setObjectName(QStringLiteral("RoomMenu"));
  connect(RoomsAction, &QAction::triggered, this, [this] { ShowRoomMenu(); });
  connect(RoomMenu, &QMenu::aboutToShow, this, [this] { FillRoomMenu(); });
  // Neither button is a default button: Enter presses a button only when it
  // has the focus (keyPressEvent).
  for (QPushButton* button : {Button1, Button2}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }

  setTabOrder(RadioButton1, RadioButton2);
  setTabOrder(RadioButton2, IPADDR);
  setTabOrder(IPADDR, PORT);
  setTabOrder(PORT, NAME);
  setTabOrder(NAME, Button1);
  setTabOrder(Button1, Button2);
  setTabOrder(Button2, Announce);
  UpdateRadioTabStops();
  RadioButton1->setFocus();

  for (QRadioButton* radio : {RadioButton1, RadioButton2}) {
    connect(radio, &QRadioButton::toggled, this, [this](bool checked) {
      UpdateRadioTabStops();
      UpdateModeControls();
      if (checked && Form1) RunHandler(*Form1, [this] { RadioButton1Click(); });
    });
  }
  connect(Button1, &QPushButton::clicked, this, [this] {
    if (Form1) RunHandler(*Form1, [this] { Button1Click(); });
  });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  // The rooms are looked for only while the dialog is up.
  connect(this, &QDialog::finished, this, [this] {
    RoomMenu->close();
    delete browser_;
    browser_ = nullptr;
  });

  FormCreate();
  UpdateModeControls();
}

void TForm2::SetLocalAddressLookup(std::function<std::string()> lookup) {
  local_address_ = std::move(lookup);
}

void TForm2::SetBindAddress(std::string address) { bind_address_ = std::move(address); }

void TForm2::FormCreate() {
  const QSettings settings = ChoicesStore();
  NAME->setText(settings.value(QLatin1String(kNicknameKey), Shown(LocalHostName())).toString());
  IPADDR->setText(settings.value(QLatin1String(kAddressKey)).toString());
  PORT->setText(settings.value(QLatin1String(kPortKey), PORT->text()).toString());
  if (settings.value(QLatin1String(kRoleKey)).toString() == QLatin1String(kServerRole)) {
    RadioButton2->setChecked(true);
  }
  Announce->setChecked(settings.value(QLatin1String(kAnnounceKey), true).toBool());
  if (!session_.MayAnnounce()) {
    Announce->setChecked(false);
    Announce->setToolTip(tr("以 --no-announce 啟動：這次不在區域網路上公告"));
  }
}

void TForm2::UpdateModeControls() {
  const bool server = RadioButton2->isChecked();
  Announce->setEnabled(server && session_.MayAnnounce());
  RoomsAction->setVisible(!server);
  if (server) RoomMenu->close();
}

void TForm2::FillRoomMenu() {
  RoomMenu->clear();
  const std::vector<Room> none;
  const std::vector<Room>& rooms = browser_ ? browser_->Rooms() : none;
  if (rooms.empty()) {
    RoomMenu->addAction(tr("找不到聊天室"))->setEnabled(false);
    return;
  }
  for (const Room& room : rooms) {
    QAction* const pick = RoomMenu->addAction(RoomRowText(room));
    connect(pick, &QAction::triggered, this, [this, address = room.address, port = room.port] {
      IPADDR->setText(address);
      PORT->setText(QString::number(port));
      IPADDR->setFocus(Qt::OtherFocusReason);
    });
  }
}

void TForm2::ShowRoomMenu() {
  if (!RoomsAction->isVisible()) return;
  // Until the dialog is exposed the window manager may still place it, so
  // where the field will be is not known yet.
  if (!windowHandle() || !windowHandle()->isExposed()) {
    rooms_wanted_ = true;
    return;
  }
  rooms_wanted_ = false;
  RoomMenu->popup(ScreenPoint(*IPADDR, QPoint(0, IPADDR->height())));
}

void TForm2::Remember() const {
  QSettings settings = ChoicesStore();
  const bool server = RadioButton2->isChecked();
  settings.setValue(QLatin1String(kRoleKey), QLatin1String(server ? kServerRole : kClientRole));
  settings.setValue(QLatin1String(kNicknameKey), NAME->text());
  settings.setValue(QLatin1String(kPortKey), PORT->text());
  // A run with --no-announce does not change the remembered choice.
  if (session_.MayAnnounce()) settings.setValue(QLatin1String(kAnnounceKey), Announce->isChecked());
  // In server mode the box shows this machine's address, not one typed.
  if (!server) settings.setValue(QLatin1String(kAddressKey), IPADDR->text());
}

void TForm2::JoinOwnRoomInstead() {
  if (!RadioButton2->isChecked()) return;
  bool number = false;
  const int port = PORT->text().toInt(&number);
  if (!number || port < kMinPort || port > kMaxPort) return;
  if (!TcpPortTaken(port, bind_address_)) return;
  // The first start hosts there: this one joins it.
  RadioButton1->setChecked(true);
  RadioButton1Click();
  IPADDR->setText(Shown(local_address_()));
}

void TForm2::RadioButton1Click() {
  if (RadioButton2->isChecked()) {
    IPADDR->setText(Shown(local_address_()));
    Button1->setText(tr("聽候"));
  } else {
    Button1->setText(tr("連線"));
  }
}

void TForm2::Button1Click() {
  Remember();
  // The session tells the chat window once the room is entered, which
  // closes the dialog; for a host, once it listens, whatever its own join
  // meets.
  if (RadioButton2->isChecked()) {
    session_.Host(Typed(NAME->text()), PortNumber(), local_address_(), bind_address_,
                  Announce->isChecked());
  } else {
    session_.Join(Typed(NAME->text()), Typed(IPADDR->text()), PortNumber());
  }
}

void TForm2::Button2Click() {
  if (Form1) Form1->close();
}

int TForm2::PortNumber() const {
  const std::int32_t port = TextToInt(Typed(PORT->text()));
  if (port < kMinPort || port > kMaxPort) {
    throw Exception("Port " + std::to_string(port) + " is out of range (" +
                    std::to_string(kMinPort) + "-" + std::to_string(kMaxPort) + ")");
  }
  return port;
}

void TForm2::UpdateRadioTabStops() {
  for (QRadioButton* radio : {RadioButton1, RadioButton2}) {
    radio->setFocusPolicy(radio->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
  }
}

void TForm2::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The focus shows from the first moment, not only after the first Tab: a
  // keyboard user sees where typing goes.
  setAttribute(Qt::WA_KeyboardFocusChange);
  // Decided when it shows, not at creation: the bind address and the local
  // address lookup are set after it.
  if (!shown_) {
    shown_ = true;
    JoinOwnRoomInstead();
  }
  // A drop-down asked for early opens once the dialog is exposed.
  if (QWindow* const handle = windowHandle()) handle->installEventFilter(this);
  if (!browser_) {
    browser_ = new RoomBrowser(this);
    // An open drop-down follows the rooms as they come and go.
    connect(browser_, &RoomBrowser::roomsChanged, this, [this] {
      if (RoomMenu->isVisible()) FillRoomMenu();
    });
  }
  // Centred over the chat window's frame (Qt's own placement guesses the
  // frame of a frameless dialog from its parent's).
  if (const QWidget* over = parentWidget(); over && over->isVisible()) {
    move(over->frameGeometry().center() - rect().center());
  }
}

void TForm2::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      event->accept();  // the dialog has no cancel button
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (auto* button = qobject_cast<QPushButton*>(focusWidget())) button->click();
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void TForm2::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  // An open drop-down stays under its field when the dialog is moved (or its
  // real place becomes known).
  if (RoomMenu->isVisible()) RoomMenu->move(ScreenPoint(*IPADDR, QPoint(0, IPADDR->height())));
}

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
  if (watched == windowHandle() && event->type() == QEvent::Expose && rooms_wanted_ &&
      windowHandle()->isExposed()) {
    // Out of the expose's delivery: the popup grabs the pointer.
    QTimer::singleShot(0, this, [this] {
      if (rooms_wanted_) ShowRoomMenu();
    });
  }
  if (watched == IPADDR && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Down && (key->modifiers() & Qt::AltModifier)) ||
        key->key() == Qt::Key_F4) {
      ShowRoomMenu();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TForm2::closeEvent(QCloseEvent* event) {
  // The dialog has no close box; a close from elsewhere (the window manager)
  // ends the program like its second button.
  event->ignore();
  Button2Click();
}

}  // namespace chat
