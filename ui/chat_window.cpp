#include "ui/chat_window.h"

#include <limits>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHostAddress>
#include <QHostInfo>
#include <QIcon>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTime>
#include <QTimer>
#include <QToolButton>

#include "platform/socket_events.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"
#include "session/run_handler.h"
#include "ui/boxes.h"
#include "ui/connection_dialog.h"
#include "ui/log_text.h"
#include "ui/window_font.h"

// The compiled-in icon; named outside any namespace, as Qt's resource
// initialiser must be, so that the linker keeps it in the static library.
static void InitIconResource() { Q_INIT_RESOURCE(icons); }

namespace chat {

TForm1* Form1 = nullptr;

namespace {

constexpr int kClientWidth = 567;
constexpr int kClientHeight = 385;
constexpr int kPanelHeight = 39;
constexpr int kGroupBoxWidth = 185;
// The caption row of the members list, above the list.
constexpr int kCaptionHeight = 15;
// The grey of the notices: apart from the chat lines, still easy to read.
constexpr QRgb kNoticeColour = 0x707070;

const QString kTitle = QStringLiteral(u"聊天室");

QString StateText(ConnectionState state) {
  switch (state) {
    case ConnectionState::kConnecting:
      return QStringLiteral(u"連線中…");
    case ConnectionState::kConnected:
      return QStringLiteral(u"已連線");
    case ConnectionState::kDisconnected:
      return QStringLiteral(u"已中斷");
    case ConnectionState::kIdle:
      break;
  }
  return QString();
}

// Host names through Qt's lookup, answered on the event loop; an answer for
// a window that has gone is dropped.
HostResolver QtResolver(QObject* context) {
  return [context](const std::string& host,
                   std::function<void(std::string address, QString reason)> done) {
    QHostInfo::lookupHost(Shown(host), context, [done = std::move(done)](const QHostInfo& info) {
      for (const QHostAddress& address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
          done(address.toString().toStdString(), QString());
          return;
        }
      }
      done(std::string(), info.error() == QHostInfo::NoError ? QStringLiteral(u"沒有 IPv4 位址")
                                                             : info.errorString());
    });
  };
}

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
      ConnectionMenu(new QToolButton(GroupBox1)),
      ReconnectNow(new QAction(QStringLiteral(u"立即重新連線"), this)),
      StopReconnecting(new QAction(QStringLiteral(u"停止自動重新連線"), this)),
      session_(*this, *this),
      modal_show_([](QDialog& dialog) { dialog.exec(); }),
      terminate_([] { QCoreApplication::exit(0); }) {
  setWindowTitle(kTitle);
  InitIconResource();
  setWindowIcon(QIcon(QStringLiteral(":/icons/chatroom.svg")));
  setFont(WindowFont(12));  // a size up from the design: CJK glyphs need it
  // The design's size is the default and the least; the log and the list
  // take what the window grows by.
  setMinimumSize(kClientWidth, kClientHeight);
  resize(kClientWidth, kClientHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }

  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setTabChangesFocus(true);
  Memo1->setReadOnly(true);
  Memo1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Every entry is one block, so the bound (FlushLog) keeps entries whole; a
  // log has no undo.
  Memo1->document()->setUndoRedoEnabled(false);
  Memo1->setContextMenuPolicy(Qt::CustomContextMenu);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  ListBox1->setObjectName(QStringLiteral("ListBox1"));
  ListBox1->setSortingEnabled(false);
  ListBox1->setUniformItemSizes(true);  // an online list of many thousand rows lays out at once
  ListBox1->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  ConnectionMenu->setObjectName(QStringLiteral("ConnectionMenu"));
  ConnectionMenu->setText(QStringLiteral(u"連線"));
  ConnectionMenu->setToolTip(QStringLiteral(u"重新連線或停止自動重新連線"));
  ConnectionMenu->setPopupMode(QToolButton::InstantPopup);
  ConnectionMenu->setAutoRaise(true);
  ConnectionMenu->setFocusPolicy(Qt::NoFocus);
  ReconnectNow->setObjectName(QStringLiteral("ReconnectNow"));
  StopReconnecting->setObjectName(QStringLiteral("StopReconnecting"));
  auto* menu = new QMenu(ConnectionMenu);
  menu->addAction(ReconnectNow);
  menu->addAction(StopReconnecting);
  ConnectionMenu->setMenu(menu);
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
  UpdateConnectionActions();

  setTabOrder(Memo1, ListBox1);
  setTabOrder(ListBox1, Button1);
  setTabOrder(Button1, TALK);
  setTabOrder(TALK, Button3);
  TALK->setFocus();

  log_flush_.setSingleShot(true);
  log_flush_.setInterval(0);
  connect(&log_flush_, &QTimer::timeout, this, [this] { FlushLog(); });
  session_.ClientSide().SetListener(this);
  session_.ClientSide().SetResolver(QtResolver(this));

  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(ReconnectNow, &QAction::triggered, this,
          [this] { RunHandler(*this, [this] { session_.ClientSide().ReconnectNow(); }); });
  connect(StopReconnecting, &QAction::triggered, this,
          [this] { RunHandler(*this, [this] { session_.ClientSide().StopReconnecting(); }); });
  connect(Memo1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu* const context = Memo1->createStandardContextMenu(at);
    context->addSeparator();
    context->addAction(ReconnectNow);
    context->addAction(StopReconnecting);
    context->setAttribute(Qt::WA_DeleteOnClose);
    context->popup(Memo1->viewport()->mapToGlobal(at));
  });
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
  session_.ClientSide().SetListener(nullptr);
  SetEventFailureHandler(nullptr);
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::SetModalShow(ModalShow show) { modal_show_ = std::move(show); }

void TForm1::SetTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }

void TForm1::FormActivate() {
  if (!Form2) return;
  // Whichever way the dialog closes, typing goes on in TALK.
  // (FormActivate runs once in the run.)
  connect(Form2, &QDialog::finished, this, [this] { TALK->setFocus(Qt::OtherFocusReason); });
  modal_show_(*Form2);
}

void TForm1::FormCloseQuery() {
  // The program ends right after: the leave leaves the queue before return.
  RunHandler(*this, [this] { session_.ClientSide().Leave(); });
}

void TForm1::Button3Click() { close(); }

void TForm1::TALKKeyPress() { Button1Click(); }

void TForm1::Button1Click() {
  if (session_.ClientSide().Connected()) {
    if (const int lost = UnencodableCount(TALK->text()); lost > 0) {
      ConnectionNotice(QStringLiteral(u"%1 個字元無法以 Big5 傳送，已改為 ?").arg(lost));
    }
  }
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

void TForm1::AppendChatLine(std::string_view line) { QueueLogEntry(false, Shown(line)); }

void TForm1::SetMembers(const StringList& rows) {
  QStringList shown;
  shown.reserve(static_cast<qsizetype>(rows.size()));
  for (const std::string& row : rows) shown << Shown(row);
  ListBox1->clear();
  ListBox1->addItems(shown);
  UpdateListCaption();
}

void TForm1::ConnectionStateChanged(ConnectionState) {
  UpdateTitle();
  UpdateConnectionActions();
}

void TForm1::ConnectionNotice(const QString& text) { QueueLogEntry(true, text); }

void TForm1::QueueLogEntry(bool notice, QString text) {
  // Entries past the bound would be trimmed right after they were laid out.
  if (pending_log_.size() == static_cast<std::size_t>(kMaxLogEntries)) pending_log_.pop_front();
  pending_log_.push_back({notice, std::move(text)});
  if (!log_flush_.isActive()) log_flush_.start();
}

void TForm1::FlushLog() {
  log_flush_.stop();
  if (pending_log_.empty()) return;
  const QString prefix = LogTimePrefix(QTime::currentTime());
  QTextCharFormat chat_format;
  QTextCharFormat notice_format;
  notice_format.setForeground(QColor(kNoticeColour));
  notice_format.setFontItalic(true);

  QTextDocument* const document = Memo1->document();
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  bool first = document->isEmpty();
  // Runs of entries of one kind go in with one insertion: a new block each.
  QString run;
  bool run_notice = false;
  const auto insert_run = [&] {
    if (!run.isEmpty()) cursor.insertText(run, run_notice ? notice_format : chat_format);
    run.clear();
  };
  for (const LogEntry& entry : pending_log_) {
    if (entry.notice != run_notice) {
      insert_run();
      run_notice = entry.notice;
    }
    if (!first) run += QChar(QChar::ParagraphSeparator);
    first = false;
    run += LogEntryText(prefix, entry.notice ? QStringLiteral(u"＊ ") + entry.text : entry.text);
  }
  insert_run();
  // The oldest entries past the bound go in one cut. (Not by maximumBlockCount:
  // its trimming steps over the blocks one by one and lays out each of them.)
  if (const int excess = document->blockCount() - kMaxLogEntries; excess > 0) {
    QTextCursor oldest(document);
    oldest.setPosition(document->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
    oldest.removeSelectedText();
  }
  cursor.endEditBlock();
  pending_log_.clear();

  QScrollBar* const bar = Memo1->verticalScrollBar();
  bar->setValue(bar->maximum());
  if (!isActiveWindow()) QApplication::alert(this);
}

void TForm1::UpdateTitle() {
  const ClientSession& client = session_.ClientSide();
  if (client.State() == ConnectionState::kIdle) {
    setWindowTitle(kTitle);
    return;
  }
  const QString role =
      session_.Hosting() ? QStringLiteral(u"Server端") : QStringLiteral(u"Client端");
  setWindowTitle(QStringLiteral(u"%1 — %2 %3 @ %4:%5 — %6")
                     .arg(kTitle, role, Shown(Nickname()), Shown(client.Address()))
                     .arg(client.Port())
                     .arg(StateText(client.State())));
}

void TForm1::UpdateListCaption() {
  const int count = ListBox1->count();
  GroupBox1->setTitle(count > 0 ? QStringLiteral(u"站上列表 (%1)").arg(count)
                                : QStringLiteral(u"站上列表"));
}

void TForm1::UpdateConnectionActions() {
  const ClientSession& client = session_.ClientSide();
  ReconnectNow->setEnabled(client.CanReconnect());
  StopReconnecting->setEnabled(client.Reconnecting());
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

void TForm1::AlignControls() {
  const int w = width();
  const int h = height();
  const int upper = h - kPanelHeight;
  Panel1->setGeometry(0, upper, w, kPanelHeight);
  GroupBox1->setGeometry(w - kGroupBoxWidth, 0, kGroupBoxWidth, upper);
  Memo1->setGeometry(0, 0, w - kGroupBoxWidth, upper);
  ListBox1->setGeometry(2, kCaptionHeight, kGroupBoxWidth - 4, upper - kCaptionHeight - 2);
  const int menu_width = ConnectionMenu->sizeHint().width();
  ConnectionMenu->setGeometry(kGroupBoxWidth - 2 - menu_width, 0, menu_width, kCaptionHeight);
}

QWidget* TForm1::BoxParent() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return this;
}

}  // namespace chat
