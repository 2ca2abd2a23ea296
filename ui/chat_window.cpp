// SPDX-License-Identifier: MIT
#include "ui/chat_window.h"

#include <algorithm>
#include <limits>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHostAddress>
#include <QHostInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include "platform/desktop_notifier.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"
#include "protocol/flag_scope.h"
#include "protocol/messages.h"
#include "session/run_handler.h"
#include "ui/boxes.h"
#include "ui/chat_window_parts.h"
#include "ui/connection_dialog.h"
#include "ui/daily_log.h"
#include "ui/log_text.h"
#include "ui/member_changes.h"
#include "ui/member_row_delegate.h"
#include "ui/room_tray.h"
#include "ui/settings.h"
#include "ui/talk_breaks.h"
#include "ui/talk_forwarding.h"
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
// The caption's font size: the largest whose glyphs fit that row.
constexpr int kCaptionPixels = 10;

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
      done(std::string(), info.error() == QHostInfo::NoError
                              ? QCoreApplication::translate("chat::TForm1", "沒有 IPv4 位址")
                              : info.errorString());
    });
  };
}

// The chat window as assistive technology sees it: a frame (a top-level
// widget alone is a plain client area, which a screen reader does not
// announce as a window), named by its title.
QAccessibleInterface* ChatWindowAccessible(const QString& key, QObject* object) {
  if (key != QLatin1String(TForm1::staticMetaObject.className())) return nullptr;
  auto* const widget = qobject_cast<QWidget*>(object);
  return widget ? new QAccessibleWidget(widget, QAccessible::Window) : nullptr;
}

}  // namespace

TForm1::TForm1(ChatSession& session, QWidget* parent)
    : QWidget(parent),
      Memo1(new QPlainTextEdit(this)),
      GroupBox1(new QGroupBox(tr("站上列表"), this)),
      ListBox1(new QListWidget(GroupBox1)),
      Panel1(new QFrame(this)),
      TALK(new QLineEdit(Panel1)),
      Button1(new QPushButton(QStringLiteral("SAY"), Panel1)),
      Button3(new QPushButton(tr("離開聊天室"), Panel1)),
      ConnectionMenu(new QToolButton(GroupBox1)),
      DisconnectAction(new QAction(this)),
      CopyHostAddressAction(new QAction(this)),
      ReconnectNow(new QAction(tr("立即重新連線"), this)),
      StopReconnecting(new QAction(tr("停止自動重新連線"), this)),
      CopyAction(new QAction(tr("複製"), this)),
      SelectAllAction(new QAction(tr("全選"), this)),
      SaveLogAction(new QAction(tr("儲存對話紀錄…"), this)),
      ClearLogAction(new QAction(tr("清除"), this)),
      NotifyAction(new QAction(tr("桌面通知"), this)),
      DailyLogAction(new QAction(tr("每天自動記錄到檔案"), this)),
      FindAction(new QAction(tr("尋找…"), this)),
      ClearHistoryAction(new QAction(tr("清除聊天室紀錄…"), this)),
      CopyAddressAction(new QAction(tr("複製位址"), this)),
      PrivateAction(new QAction(tr("私訊…"), this)),
      FindBar(new QFrame(this)),
      FindText(new QLineEdit(FindBar)),
      FindPrevious(MakeFindButton(FindBar, "FindPrevious", QStringLiteral(u"▲"),
                                  tr("上一個 (Shift+Enter)"))),
      FindNext(MakeFindButton(FindBar, "FindNext", QStringLiteral(u"▼"), tr("下一個 (Enter)"))),
      FindCount(new QLabel(FindBar)),
      FindClose(MakeFindButton(FindBar, "FindClose", QStringLiteral(u"✕"), tr("關閉 (Esc)"))),
      session_(session),
      modal_show_([](QDialog& dialog) { dialog.exec(); }),
      terminate_([] { QCoreApplication::exit(0); }),
      alert_([this] { QApplication::alert(this); }),
      save_file_query_([this](const QString& suggested) {
        return QFileDialog::getSaveFileName(this, tr("儲存對話紀錄"), suggested,
                                            tr("文字檔 (*.txt);;所有檔案 (*)"));
      }),
      notifier_(std::make_unique<DesktopNotifier>()),
      daily_log_folder_(DailyLog::DefaultFolder()),
      member_watch_(new MemberWatch(this)),
      tray_(new RoomTray(*this)) {
  PlaceWindow();
  SetUpLog();
  SetUpMembersList();
  SetUpMenus();
  SetUpFindBar();
  SetUpInputPanel();
  SetUpSaving();
  ConnectToSession();
}
void TForm1::PlaceWindow() {
  static const bool accessible_installed = [] {
    QAccessible::installFactory(ChatWindowAccessible);
    return true;
  }();
  (void)accessible_installed;
  setWindowTitle(Title());
  InitIconResource();
  setWindowIcon(QIcon(QStringLiteral(":/icons/chatroom.svg")));
  setFont(WindowFont(12));  // a size up from the design: CJK glyphs need it
  // The design's size is the default and the least; the log and the list
  // take what the window grows by.
  resize(kClientWidth, kClientHeight);
  FitToScreen();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

void TForm1::SetUpMembersList() {
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  ListBox1->setObjectName(QStringLiteral("ListBox1"));
  ListBox1->setSortingEnabled(false);
  ListBox1->setUniformItemSizes(true);  // an online list of many thousand rows lays out at once
  ListBox1->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  ListBox1->setItemDelegate(new MemberRowDelegate(ListBox1));  // the address stays in sight
  ListBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ListBox1->setAccessibleName(tr("站上列表"));
  // The caption a size smaller, as the dialog's group box has it, so that its
  // glyphs end above the list in the design's 15 pixels; the rows and the
  // menu button keep the window's size.
  GroupBox1->setFont(WindowFont(kCaptionPixels));
  ListBox1->setFont(font());
  ConnectionMenu->setFont(font());
  ConnectionMenu->setObjectName(QStringLiteral("ConnectionMenu"));
  ConnectionMenu->setText(tr("連線"));
  ConnectionMenu->setToolTip(tr("中斷連線、複製主機位址、重新連線 (F10)"));
  ConnectionMenu->setAccessibleDescription(ConnectionMenu->toolTip());
  ConnectionMenu->setPopupMode(QToolButton::InstantPopup);
  ConnectionMenu->setAutoRaise(true);
  ConnectionMenu->setFocusPolicy(Qt::NoFocus);
  ReconnectNow->setObjectName(QStringLiteral("ReconnectNow"));
  StopReconnecting->setObjectName(QStringLiteral("StopReconnecting"));
  DisconnectAction->setObjectName(QStringLiteral("DisconnectAction"));
  DisconnectAction->setText(tr("中斷連線"));
  CopyHostAddressAction->setObjectName(QStringLiteral("CopyHostAddressAction"));
  CopyHostAddressAction->setText(tr("複製主機位址"));
  auto* menu = new QMenu(ConnectionMenu);
  menu->addAction(DisconnectAction);
  menu->addAction(CopyHostAddressAction);
  menu->addSeparator();
  menu->addAction(ReconnectNow);
  menu->addAction(StopReconnecting);
  ConnectionMenu->setMenu(menu);
  ListBox1->setContextMenuPolicy(Qt::CustomContextMenu);
  ListBox1->installEventFilter(this);  // its menu from the keyboard
  CopyAddressAction->setObjectName(QStringLiteral("CopyAddressAction"));
  connect(ListBox1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    MakeMemberMenu(at)->popup(ListBox1->viewport()->mapToGlobal(at));
  });
  PrivateAction->setObjectName(QStringLiteral("PrivateAction"));
  connect(PrivateAction, &QAction::triggered, this,
          [this] { OpenPrivate(ListBox1->currentRow()); });
  connect(ListBox1, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* item) { OpenPrivate(ListBox1->row(item)); });
  connect(CopyAddressAction, &QAction::triggered, this, [this] {
    if (const QListWidgetItem* item = ListBox1->currentItem()) {
      QGuiApplication::clipboard()->setText(item->data(Qt::UserRole).toString());
    }
  });
}

void TForm1::SetUpMenus() {
  for (auto [action, name] : {std::pair{CopyAction, "CopyAction"},
                              {SelectAllAction, "SelectAllAction"},
                              {SaveLogAction, "SaveLogAction"},
                              {ClearLogAction, "ClearLogAction"},
                              {NotifyAction, "NotifyAction"},
                              {DailyLogAction, "DailyLogAction"},
                              {FindAction, "FindAction"},
                              {ClearHistoryAction, "ClearHistoryAction"}}) {
    action->setObjectName(QLatin1String(name));
  }
  Memo1->installEventFilter(this);  // its menu from the keyboard
  CopyAction->setShortcut(QKeySequence::Copy);
  SelectAllAction->setShortcut(QKeySequence::SelectAll);
  FindAction->setShortcut(QKeySequence::Find);
  FindAction->setShortcutContext(Qt::WindowShortcut);
  addAction(FindAction);  // Ctrl+F anywhere in the window
  // F10, as a menu bar's key: the connection menu, which has no focus of
  // its own to reach it by Tab.
  auto* const menu_key = new QAction(this);
  menu_key->setObjectName(QStringLiteral("ConnectionMenuKey"));
  menu_key->setShortcut(Qt::Key_F10);
  menu_key->setShortcutContext(Qt::WindowShortcut);
  addAction(menu_key);
  connect(menu_key, &QAction::triggered, ConnectionMenu, &QToolButton::showMenu);
  NotifyAction->setCheckable(true);
  {
    const QSettings settings = ChoicesStore();
    NotifyAction->setChecked(settings.value(QLatin1String(kNotifyKey), true).toBool());
  }
  notifier_->SetEnabled(NotifyAction->isChecked());
  ClearHistoryAction->setToolTip(tr("刪除主機保存的訊息：之後加入或重新連線的成員不會再看到它們"));
  connect(ClearHistoryAction, &QAction::triggered, this, [this] { ClearHistory(); });
  connect(NotifyAction, &QAction::toggled, this, [this](bool on) {
    notifier_->SetEnabled(on);
    ChoicesStore().setValue(QLatin1String(kNotifyKey), on);
  });
}

void TForm1::SetUpInputPanel() {
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel1->setLineWidth(1);
  TALK->setObjectName(QStringLiteral("TALK"));
  TALK->setAccessibleName(tr("輸入訊息"));
  TALK->setAccessibleDescription(tr("按 Enter 送出"));
  TALK->setGeometry(6, 7, 397, 21);
  TALK->setMaxLength(std::numeric_limits<int>::max());  // no limit (Qt's default is 32767)
  ShowBreaksIn(*TALK);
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
  // The log and the list take no text: what is typed there goes to TALK.
  auto* const forwarding = new TalkForwarding(*TALK, this);
  forwarding->Watch(*Memo1);
  forwarding->Watch(*ListBox1);
  // Enter on a row opens its conversation before typing goes on to TALK:
  // installed again, the window's filter runs first.
  ListBox1->installEventFilter(this);
  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(ReconnectNow, &QAction::triggered, this,
          [this] { RunHandler(*this, [this] { session_.ClientSide().ReconnectNow(); }); });
  connect(StopReconnecting, &QAction::triggered, this,
          [this] { RunHandler(*this, [this] { session_.ClientSide().StopReconnecting(); }); });
  connect(DisconnectAction, &QAction::triggered, this,
          [this] { RunHandler(*this, [this] { session_.ClientSide().Disconnect(); }); });
  connect(CopyHostAddressAction, &QAction::triggered, this, [this] {
    // With its port: what another member types to reach the room.
    const ClientSession& client = session_.ClientSide();
    QGuiApplication::clipboard()->setText(
        QStringLiteral("%1:%2").arg(Shown(client.Address())).arg(client.Port()));
  });
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(); });
  connect(TALK, &QLineEdit::returnPressed, this, [this] { TALKKeyPress(); });
}

void TForm1::ConnectToSession() {
  session_.SetView(this);
  session_.ClientSide().SetResolver(QtResolver(this));
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // A log-off or shutdown asks the main window's close query, too.
    connect(app, &QGuiApplication::commitDataRequest, this, [this] { FormCloseQuery(); });
  }
}

TForm1::~TForm1() {
  session_.SetView(nullptr);
  session_.ClientSide().SetResolver(nullptr);
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::SetModalShow(ModalShow show) { modal_show_ = std::move(show); }

void TForm1::SetTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }

void TForm1::SetAlert(std::function<void()> alert) { alert_ = std::move(alert); }

void TForm1::SetSaveFileQuery(SaveFileQuery query) { save_file_query_ = std::move(query); }

void TForm1::SetNotifier(std::unique_ptr<DesktopNotifier> notifier) {
  notifier_ = std::move(notifier);
  notifier_->SetEnabled(NotifyAction->isChecked());
}

bool OpensMenu(const QKeyEvent& key) {
  return key.key() == Qt::Key_Menu ||
         (key.key() == Qt::Key_F10 && key.modifiers() == Qt::ShiftModifier);
}

void TForm1::OpenMenuFromKeyboard(QWidget* control) {
  if (control == ListBox1) {
    const QListWidgetItem* const item = ListBox1->currentItem();
    const QPoint at = item ? ListBox1->visualItemRect(item).center() : QPoint(0, 0);
    MakeMemberMenu(at)->popup(ListBox1->viewport()->mapToGlobal(at));
    return;
  }
  const QPoint at = Memo1->cursorRect().center();
  MakeLogMenu()->popup(Memo1->viewport()->mapToGlobal(at));
}

QMenu* TForm1::MakeMemberMenu(const QPoint& at) {
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QListWidgetItem* const item = ListBox1->itemAt(at);
  if (item) ListBox1->setCurrentItem(item);
  CopyAddressAction->setEnabled(item && !item->data(Qt::UserRole).toString().isEmpty());
  menu->addAction(CopyAddressAction);
  PrivateAction->setEnabled(item && CanMessage(ListBox1->row(item)));
  menu->addAction(PrivateAction);
  return menu;
}

void TForm1::FormActivate() {
  if (!Form2) return;
  // Whichever way the dialog closes, the focus is back in the log, the first
  // control in tab order; what is typed there goes on to TALK.
  // (FormActivate runs once in the run.)
  connect(Form2, &QDialog::finished, this, [this] { Memo1->setFocus(Qt::OtherFocusReason); });
  modal_show_(*Form2);
}

void TForm1::FormCloseQuery() {
  // The program ends right after: the leave leaves the queue before return,
  // and a host's members of ours are told that the room is closed, not lost.
  RunHandler(*this, [this] {
    session_.ClientSide().Leave();
    if (session_.Hosting()) session_.HostSide().EndRoom();
  });
}

void TForm1::Button3Click() { close(); }

void TForm1::TALKKeyPress() { Button1Click(); }

void TForm1::Button1Click() {
  RunHandler(*this, [this] { session_.ClientSide().Say(); });
}

void TForm1::RoomEntered() {
  // Setting the result of a dialog that is not showing does nothing.
  if (Form2 && Form2->isVisible()) Form2->done(QDialog::Accepted);
}

std::string TForm1::TalkText() const { return Typed(UnmarkBreaks(TALK->text())); }

void TForm1::ClearTalk() { TALK->clear(); }

void TForm1::AppendChatLine(const ChatLine& line) {
  if (line.replayed) {
    ++replayed_pending_;
    // The first login's replay is older than this run; a later one is what
    // this run missed while it was cut off.
    QueueLogEntry({EntryKind::kReplayed, Shown(ChatLineText(line)), QString(), QString(),
                   line.said_at ? QDateTime::fromSecsSinceEpoch(*line.said_at) : QDateTime(),
                   connections_made_ > 1});
    return;
  }
  LogEntry entry{EntryKind::kChat, Shown(ChatLineText(line)),
                 Shown(line.sender.value_or(std::string())), Shown(line.text)};
  entry.host = line.from_host;
  QueueLogEntry(std::move(entry));
}

QString TForm1::NotifiedSender(const LogEntry& entry) const {
  if (!entry.host) return entry.sender;
  QString host;
  if (session_.Hosting()) {
    host = Shown(session_.Nickname());
  } else if (const auto row = std::find_if(members_.begin(), members_.end(),
                                           [](const MemberRow& r) { return r.is_host; });
             row != members_.end()) {
    host = Nickname(*row);
  }
  return host.isEmpty() ? tr("站長") : tr("%1（站長）").arg(host);
}

void TForm1::ClearHistory() {
  if (!session_.Hosting()) return;
  if (!CurrentBoxes().Confirm(
          BoxParent(), ApplicationTitle(),
          tr("要清除這個聊天室保存的所有訊息嗎？\n"
             "之後加入或重新連線的成員不會再看到它們；已經顯示的對話不受影響。"),
          tr("清除"))) {
    return;
  }
  // The box runs a loop of its own: the room may have changed meanwhile.
  if (!session_.Hosting()) return;
  RunHandler(*this, [this] { session_.HostSide().ClearHistory(); });
  QueueLogEntry({EntryKind::kNotice, tr("已清除聊天室紀錄"), QString(), QString()});
}

void TForm1::MessageBox(std::string_view text) {
  CurrentBoxes().ShowMessage(BoxParent(), ApplicationTitle(), Shown(text));
}

void TForm1::ErrorBox(std::string_view message) {
  if (error_box_open_) return;
  const FlagScope open(error_box_open_);
  CurrentBoxes().ShowError(BoxParent(), ApplicationTitle(), Shown(ErrorBoxText(message)));
}

void TForm1::FitToScreen() { FitOnScreen(*this, QSize(kClientWidth, kClientHeight)); }

bool TForm1::event(QEvent* event) {
  // The screen, or the frame the window manager gives, is known or changes.
  if (event->type() == QEvent::Show || event->type() == QEvent::ScreenChangeInternal ||
      event->type() == QEvent::Move) {
    FitToScreen();
  }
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
  if (!ending_ && tray_->CloseToTray()) {
    // Kept in the tray: the room goes on; the tray's menu ends the program.
    event->ignore();
    hide();
    return;
  }
  if (!ending_ && !ConfirmClose()) {
    event->ignore();
    return;
  }
  FormCloseQuery();
  event->accept();
  if (ending_) return;
  ending_ = true;
  if (Form2 && Form2->isVisible()) Form2->done(QDialog::Rejected);
  terminate_();
}

bool TForm1::ConfirmClose() {
  if (asking_close_) return false;  // a second close while the question shows
  if (!session_.Hosting() || other_members_ <= 0) return true;
  const FlagScope asking(asking_close_);
  return CurrentBoxes().Confirm(BoxParent(), ApplicationTitle(),
                                tr("關閉聊天室？%1 位成員將中斷連線。").arg(other_members_),
                                tr("關閉聊天室"));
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
  // The open find bar takes the bottom row of the log's place.
  const int find_height = FindBar->isHidden() ? 0 : kFindBarHeight;
  Memo1->setGeometry(0, 0, w - kGroupBoxWidth, upper - find_height);
  FindBar->setGeometry(0, upper - find_height, w - kGroupBoxWidth, find_height);
  FindClose->setGeometry(w - kGroupBoxWidth - 3 - kFindButtonWidth, 2, kFindButtonWidth,
                         kFindBarHeight - 4);
  ListBox1->setGeometry(2, kCaptionHeight, kGroupBoxWidth - 4, upper - kCaptionHeight - 2);
  const int menu_width = ConnectionMenu->sizeHint().width();
  ConnectionMenu->setGeometry(kGroupBoxWidth - 2 - menu_width, 0, menu_width, kCaptionHeight);
}

QWidget* TForm1::BoxParent() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return this;
}

}  // namespace chat
