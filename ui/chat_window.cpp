#include "ui/chat_window.h"

#include <limits>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>

#include "platform/socket_events.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"
#include "session/run_handler.h"
#include "ui/boxes.h"
#include "ui/connection_dialog.h"
#include "ui/window_font.h"

namespace chat {

TForm1* Form1 = nullptr;

namespace {

constexpr int kClientWidth = 567;
constexpr int kClientHeight = 385;
constexpr int kPanelHeight = 39;
constexpr int kGroupBoxWidth = 185;

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      Memo1(new QPlainTextEdit(this)),
      GroupBox1(new QGroupBox(QStringLiteral(u"站上列表"), this)),
      ListBox1(new QListWidget(GroupBox1)),
      Panel1(new QFrame(this)),
      TALK(new QLineEdit(Panel1)),
      Button1(new QPushButton(QStringLiteral("SAY"), Panel1)),
      Button3(new QPushButton(QStringLiteral(u"離開聊天室"), Panel1)),
      session_(*this, *this),
      modal_show_([](QDialog& dialog) { dialog.exec(); }),
      terminate_([] { QCoreApplication::exit(0); }) {
  setWindowTitle(QStringLiteral(u"聊天室"));
  setFont(WindowFont(12));  // a size up from the design: CJK glyphs need it
  setFixedSize(kClientWidth, kClientHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }

  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setTabChangesFocus(true);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  ListBox1->setObjectName(QStringLiteral("ListBox1"));
  ListBox1->setSortingEnabled(false);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel1->setLineWidth(1);
  TALK->setObjectName(QStringLiteral("TALK"));
  TALK->setGeometry(6, 7, 397, 21);
  TALK->setMaxLength(std::numeric_limits<int>::max());  // no limit (Qt's default is 32767)
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(408, 6, 75, 22);
  Button3->setObjectName(QStringLiteral("Button3"));
  Button3->setGeometry(483, 6, 76, 22);
  AlignControls();

  setTabOrder(Memo1, ListBox1);
  setTabOrder(ListBox1, Button1);
  setTabOrder(Button1, TALK);
  setTabOrder(TALK, Button3);
  Memo1->setFocus();

  connect(Button1, &QPushButton::clicked, this,
          [this] { RunHandler(*this, [this] { session_.ClientSide().Say(); }); });
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
  connect(TALK, &QLineEdit::returnPressed, this, [this] { TALKKeyPress(); });
  // Failures that escape a socket event raised straight from the event loop
  // (not through one of the handlers above) reach the error box too.
  SetEventFailureHandler([this](const std::exception& failure) { ErrorBox(FailureText(failure)); });
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // A log-off or shutdown asks the main window's close query, too.
    connect(app, &QGuiApplication::commitDataRequest, this, [this] { FormCloseQuery(); });
  }
}

TForm1::~TForm1() {
  SetEventFailureHandler(nullptr);
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::SetModalShow(ModalShow show) { modal_show_ = std::move(show); }

void TForm1::SetTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }

void TForm1::FormActivate() {
  if (Form2) modal_show_(*Form2);
}

void TForm1::FormCloseQuery() {
  // The program ends right after: the leave leaves the queue before return.
  RunHandler(*this, [this] { session_.ClientSide().Leave(); });
}

void TForm1::Button3Click() { close(); }

void TForm1::TALKKeyPress() {
  RunHandler(*this, [this] { session_.ClientSide().Say(); });
}

bool TForm1::ServerActive() const { return session_.Hosting(); }

std::string TForm1::Nickname() const { return Form2 ? Typed(Form2->NAME->text()) : std::string(); }

void TForm1::CloseDialog() {
  // Setting the result of a dialog that is not showing does nothing.
  if (Form2 && Form2->isVisible()) Form2->done(QDialog::Accepted);
}

std::string TForm1::TalkText() const { return Typed(TALK->text()); }

void TForm1::ClearTalk() { TALK->clear(); }

void TForm1::AppendChatLine(std::string_view line) {
  Memo1->appendPlainText(Shown(line));
  QScrollBar* const bar = Memo1->verticalScrollBar();
  bar->setValue(bar->maximum());
  if (!isActiveWindow()) QApplication::alert(this);
}

void TForm1::SetMembers(const StringList& rows) {
  ListBox1->clear();
  for (const std::string& row : rows) ListBox1->addItem(Shown(row));
}

void TForm1::MessageBox(std::string_view text) {
  CurrentBoxes().ShowMessage(BoxParent(), ApplicationTitle(), Shown(text));
}

void TForm1::ErrorBox(std::string_view message) {
  if (error_box_open_) return;
  struct Open {
    bool& flag;
    explicit Open(bool& f) : flag(f) { flag = true; }
    ~Open() { flag = false; }
  } open(error_box_open_);
  CurrentBoxes().ShowError(BoxParent(), ApplicationTitle(), Shown(ErrorBoxText(message)));
}

bool TForm1::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate && !activated_) {
    // Leave the activation's delivery before the dialog's loop starts.
    QTimer::singleShot(0, this, [this] { FirstActivation(); });
  }
  return QWidget::event(event);
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Where nothing activates the window (no window manager, offscreen), the
  // dialog comes up all the same.
  if (!activated_) QTimer::singleShot(0, this, [this] { FirstActivation(); });
}

void TForm1::FirstActivation() {
  if (activated_ || ending_) return;
  activated_ = true;
  FormActivate();
}

void TForm1::closeEvent(QCloseEvent* event) {
  FormCloseQuery();
  event->accept();
  if (ending_) return;
  ending_ = true;
  if (Form2 && Form2->isVisible()) Form2->done(QDialog::Rejected);
  terminate_();
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  AlignControls();
}

void TForm1::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    // A single fixed border: the size is fixed except while maximised.
    if (isMaximized()) {
      setMinimumSize(kClientWidth, kClientHeight);
      setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    } else if (!isMinimized()) {
      setFixedSize(kClientWidth, kClientHeight);
    }
  }
  QWidget::changeEvent(event);
}

void TForm1::AlignControls() {
  const int w = width();
  const int h = height();
  const int upper = h - kPanelHeight;
  Panel1->setGeometry(0, upper, w, kPanelHeight);
  GroupBox1->setGeometry(w - kGroupBoxWidth, 0, kGroupBoxWidth, upper);
  Memo1->setGeometry(0, 0, w - kGroupBoxWidth, upper);
  ListBox1->setGeometry(2, 15, kGroupBoxWidth - 4, upper - 17);
}

QWidget* TForm1::BoxParent() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return this;
}

}  // namespace chat
