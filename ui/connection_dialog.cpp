#include "ui/connection_dialog.h"

#include <cstdint>
#include <string>

#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>

#include "platform/local_host.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"
#include "protocol/fields.h"
#include "session/run_handler.h"
#include "ui/chat_window.h"
#include "ui/window_font.h"

namespace chat {

TForm2* Form2 = nullptr;

namespace {

constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

// Where the dialog remembers its last choices.
constexpr char kOrganisation[] = "chatroom";
constexpr char kApplication[] = "chatroom";
constexpr char kRoleKey[] = "connection/role";
constexpr char kNicknameKey[] = "connection/nickname";
constexpr char kAddressKey[] = "connection/address";
constexpr char kPortKey[] = "connection/port";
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

TForm2::TForm2(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      Panel1(new QFrame(this)),
      RadioGroup1(new QGroupBox(QStringLiteral(u"設定網路存取模式"), Panel1)),
      RadioButton1(new QRadioButton(QStringLiteral(u"Client端"), Panel1)),
      RadioButton2(new QRadioButton(QStringLiteral(u"Server端"), Panel1)),
      Panel2(new QFrame(Panel1)),
      Label1(MakeLabel(Panel2, "Label1", QStringLiteral(u"IP位址"), 3, 30)),
      Label2(MakeLabel(Panel2, "Label2", QStringLiteral("PORT"), 3, 54)),
      Label3(MakeLabel(Panel2, "Label3", QStringLiteral(u"稱呼"), 3, 6)),
      IPADDR(MakeEdit(Panel2, "IPADDR", 39, 27, 112, 20)),
      PORT(MakeEdit(Panel2, "PORT", 39, 51, 61, 20)),
      NAME(MakeEdit(Panel2, "NAME", 39, 3, 112, 20)),
      Button1(new QPushButton(QStringLiteral(u"連線"), Panel1)),
      Button2(new QPushButton(QStringLiteral(u"結束"), Panel1)),
      local_address_(LocalHostAddress) {
  setWindowTitle(QStringLiteral(u"連線設定"));
  setFont(WindowFont(11));  // the design size: the captions fit their places
  setFixedSize(248, 120);

  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(0, 0, 248, 120);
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
  PORT->setText(QStringLiteral("7878"));
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(171, 9, 70, 46);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setGeometry(171, 66, 70, 46);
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
  UpdateRadioTabStops();
  RadioButton1->setFocus();

  for (QRadioButton* radio : {RadioButton1, RadioButton2}) {
    connect(radio, &QRadioButton::toggled, this, [this](bool checked) {
      UpdateRadioTabStops();
      if (checked && Form1) RunHandler(*Form1, [this] { RadioButton1Click(); });
    });
  }
  connect(Button1, &QPushButton::clicked, this, [this] {
    if (Form1) RunHandler(*Form1, [this] { Button1Click(); });
  });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });

  FormCreate();
}

void TForm2::SetLocalAddressLookup(std::function<std::string()> lookup) {
  local_address_ = std::move(lookup);
}

void TForm2::SetBindAddress(std::string address) { bind_address_ = std::move(address); }

void TForm2::FormCreate() {
  const QSettings settings{QLatin1String(kOrganisation), QLatin1String(kApplication)};
  NAME->setText(settings.value(QLatin1String(kNicknameKey), Shown(LocalHostName())).toString());
  IPADDR->setText(settings.value(QLatin1String(kAddressKey)).toString());
  PORT->setText(settings.value(QLatin1String(kPortKey), PORT->text()).toString());
  if (settings.value(QLatin1String(kRoleKey)).toString() == QLatin1String(kServerRole)) {
    RadioButton2->setChecked(true);
  }
}

void TForm2::Remember() const {
  QSettings settings{QLatin1String(kOrganisation), QLatin1String(kApplication)};
  const bool server = RadioButton2->isChecked();
  settings.setValue(QLatin1String(kRoleKey), QLatin1String(server ? kServerRole : kClientRole));
  settings.setValue(QLatin1String(kNicknameKey), NAME->text());
  settings.setValue(QLatin1String(kPortKey), PORT->text());
  // In server mode the box shows this machine's address, not one typed.
  if (!server) settings.setValue(QLatin1String(kAddressKey), IPADDR->text());
}

void TForm2::RadioButton1Click() {
  if (RadioButton2->isChecked()) {
    IPADDR->setText(Shown(local_address_()));
    Button1->setText(QStringLiteral(u"聽候"));
  } else {
    Button1->setText(QStringLiteral(u"連線"));
  }
}

void TForm2::Button1Click() {
  Remember();
  ChatSession& session = Form1->Session();
  if (RadioButton2->isChecked()) {
    // Once it listens the dialog closes, whatever the host's own join meets.
    session.Host(
        PortNumber(), local_address_(), [this] { done(QDialog::Accepted); }, bind_address_);
  } else {
    session.Join(Typed(IPADDR->text()), PortNumber());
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

void TForm2::closeEvent(QCloseEvent* event) {
  // The dialog has no close box; a close from elsewhere (the window manager)
  // ends the program like its second button.
  event->ignore();
  Button2Click();
}

}  // namespace chat
