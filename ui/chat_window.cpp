// SPDX-License-Identifier: MIT
#include "ui/chat_window.h"

#include <algorithm>
#include <limits>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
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
#include <QSaveFile>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QTime>
#include <QTimer>
#include <QToolButton>

#include "platform/desktop_notifier.h"
#include "platform/socket_events.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"
#include "protocol/messages.h"
#include "server/nickname.h"
#include "session/run_handler.h"
#include "ui/boxes.h"
#include "ui/connection_dialog.h"
#include "ui/settings.h"
#include "ui/daily_log.h"
#include "ui/log_layout.h"
#include "ui/log_style.h"
#include "ui/log_text.h"
#include "ui/member_changes.h"
#include "ui/member_row_delegate.h"
#include "ui/room_tray.h"
#include "ui/talk_breaks.h"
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
// The find bar: one row of a line edit and small buttons.
constexpr int kFindBarHeight = 26;
constexpr int kFindTextWidth = 180;
constexpr int kFindButtonWidth = 24;
// Matches marked at once: far more than a screen shows; a search of a common
// letter in a full log (10,000 entries) would otherwise lay out tens of
// thousands of selections on every keystroke.
constexpr int kMaxFindMarks = 2000;
// The marks of the matches: a light yellow under the text, as finders do.
constexpr QRgb kFindMarkColour = 0xFFF0A0;

// The window's choices, kept with the dialog's (ChoicesStore).
constexpr char kNotifyKey[] = "window/notifications";
constexpr char kDailyLogKey[] = "window/dailyLog";
constexpr char kSaveFolderKey[] = "window/saveFolder";

QToolButton* MakeFindButton(QWidget* parent, const char* name, const QString& text,
                            const QString& tip) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QLatin1String(name));
  button->setText(text);
  button->setToolTip(tip);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::NoFocus);  // typing stays in FindText
  return button;
}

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
      CopyAction(new QAction(QStringLiteral(u"複製"), this)),
      SelectAllAction(new QAction(QStringLiteral(u"全選"), this)),
      SaveLogAction(new QAction(QStringLiteral(u"儲存對話紀錄…"), this)),
      ClearLogAction(new QAction(QStringLiteral(u"清除"), this)),
      NotifyAction(new QAction(QStringLiteral(u"桌面通知"), this)),
      DailyLogAction(new QAction(QStringLiteral(u"每天自動記錄到檔案"), this)),
      FindAction(new QAction(QStringLiteral(u"尋找…"), this)),
      CopyAddressAction(new QAction(QStringLiteral(u"複製位址"), this)),
      FindBar(new QFrame(this)),
      FindText(new QLineEdit(FindBar)),
      FindPrevious(MakeFindButton(FindBar, "FindPrevious", QStringLiteral(u"▲"),
                                  QStringLiteral(u"上一個 (Shift+Enter)"))),
      FindNext(MakeFindButton(FindBar, "FindNext", QStringLiteral(u"▼"),
                              QStringLiteral(u"下一個 (Enter)"))),
      FindCount(new QLabel(FindBar)),
      FindClose(MakeFindButton(FindBar, "FindClose", QStringLiteral(u"✕"),
                               QStringLiteral(u"關閉 (Esc)"))),
      session_(*this, *this),
      modal_show_([](QDialog& dialog) { dialog.exec(); }),
      terminate_([] { QCoreApplication::exit(0); }),
      save_file_query_([this](const QString& suggested) {
        return QFileDialog::getSaveFileName(this, QStringLiteral(u"儲存對話紀錄"), suggested,
                                            QStringLiteral(u"文字檔 (*.txt);;所有檔案 (*)"));
      }),
      notifier_(std::make_unique<DesktopNotifier>()),
      daily_log_folder_(DailyLog::DefaultFolder()),
      member_watch_(new MemberWatch(this)),
      tray_(new RoomTray(*this)) {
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
  {
    auto* log = new QTextDocument(Memo1);
    log->setDocumentLayout(new HangingIndentLayout(log));  // wrapped lines under the text
    Memo1->setDocument(log);
  }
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
  ListBox1->setItemDelegate(new MemberRowDelegate(ListBox1));  // the address stays in sight
  ListBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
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
  ListBox1->setContextMenuPolicy(Qt::CustomContextMenu);
  CopyAddressAction->setObjectName(QStringLiteral("CopyAddressAction"));
  for (auto [action, name] : {std::pair{CopyAction, "CopyAction"},
                              {SelectAllAction, "SelectAllAction"},
                              {SaveLogAction, "SaveLogAction"},
                              {ClearLogAction, "ClearLogAction"},
                              {NotifyAction, "NotifyAction"},
                              {DailyLogAction, "DailyLogAction"},
                              {FindAction, "FindAction"}}) {
    action->setObjectName(QLatin1String(name));
  }
  CopyAction->setShortcut(QKeySequence::Copy);
  SelectAllAction->setShortcut(QKeySequence::SelectAll);
  FindAction->setShortcut(QKeySequence::Find);
  FindAction->setShortcutContext(Qt::WindowShortcut);
  addAction(FindAction);  // Ctrl+F anywhere in the window
  NotifyAction->setCheckable(true);
  DailyLogAction->setCheckable(true);
  DailyLogAction->setToolTip(QStringLiteral(u"每一行都寫進 %1 下當天的檔案").arg(
      QDir::toNativeSeparators(daily_log_folder_)));
  {
    const QSettings settings = ChoicesStore();
    NotifyAction->setChecked(settings.value(QLatin1String(kNotifyKey), true).toBool());
    DailyLogAction->setChecked(settings.value(QLatin1String(kDailyLogKey), false).toBool());
  }
  notifier_->SetEnabled(NotifyAction->isChecked());

  FindBar->setObjectName(QStringLiteral("FindBar"));
  FindBar->setFrameStyle(QFrame::Panel | QFrame::Raised);
  FindBar->setAutoFillBackground(true);
  FindBar->hide();
  FindText->setObjectName(QStringLiteral("FindText"));
  FindText->setPlaceholderText(QStringLiteral(u"尋找"));
  FindText->setClearButtonEnabled(true);
  FindText->installEventFilter(this);
  FindCount->setObjectName(QStringLiteral("FindCount"));
  FindText->setGeometry(3, 2, kFindTextWidth, kFindBarHeight - 4);
  FindPrevious->setGeometry(kFindTextWidth + 5, 2, kFindButtonWidth, kFindBarHeight - 4);
  FindNext->setGeometry(kFindTextWidth + 5 + kFindButtonWidth, 2, kFindButtonWidth,
                        kFindBarHeight - 4);
  FindCount->move(kFindTextWidth + 9 + 2 * kFindButtonWidth, 5);

  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel1->setLineWidth(1);
  TALK->setObjectName(QStringLiteral("TALK"));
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
    QMenu* const menu = MakeLogMenu();
    menu->addAction(member_watch_->Action());
    menu->addAction(tray_->CloseToTrayAction());
    menu->popup(Memo1->viewport()->mapToGlobal(at));
  });
  connect(ListBox1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    MakeMemberMenu(at)->popup(ListBox1->viewport()->mapToGlobal(at));
  });
  connect(CopyAction, &QAction::triggered, Memo1, &QPlainTextEdit::copy);
  connect(SelectAllAction, &QAction::triggered, Memo1, &QPlainTextEdit::selectAll);
  connect(SaveLogAction, &QAction::triggered, this, [this] { SaveLog(); });
  connect(ClearLogAction, &QAction::triggered, this, [this] {
    // What waits goes in first (and to the daily log), so that each entry is
    // written there once whatever the user clears.
    FlushLog();
    Memo1->clear();
    UpdateFindMatches();
  });
  connect(NotifyAction, &QAction::toggled, this, [this](bool on) {
    notifier_->SetEnabled(on);
    ChoicesStore().setValue(QLatin1String(kNotifyKey), on);
  });
  connect(DailyLogAction, &QAction::toggled, this, [this](bool on) {
    if (!on) daily_log_.reset();
    daily_log_failed_.clear();
    ChoicesStore().setValue(QLatin1String(kDailyLogKey), on);
  });
  connect(CopyAddressAction, &QAction::triggered, this, [this] {
    if (const QListWidgetItem* item = ListBox1->currentItem()) {
      QGuiApplication::clipboard()->setText(item->data(Qt::UserRole).toString());
    }
  });
  connect(FindAction, &QAction::triggered, this, [this] { OpenFind(); });
  // What is typed is looked for from where the last match began, so that a
  // longer text keeps to the match as long as it still matches.
  connect(FindText, &QLineEdit::textChanged, this,
          [this] { FindFrom(Memo1->textCursor().selectionStart(), false); });
  connect(FindNext, &QToolButton::clicked, this, [this] { FindStep(false); });
  connect(FindPrevious, &QToolButton::clicked, this, [this] { FindStep(true); });
  connect(FindClose, &QToolButton::clicked, this, [this] { CloseFind(); });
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

void TForm1::SetSaveFileQuery(SaveFileQuery query) { save_file_query_ = std::move(query); }

void TForm1::SetNotifier(std::unique_ptr<DesktopNotifier> notifier) {
  notifier_ = std::move(notifier);
  notifier_->SetEnabled(NotifyAction->isChecked());
}

void TForm1::SetDailyLogFolder(const QString& folder) {
  daily_log_folder_ = folder;
  daily_log_.reset();
  daily_log_failed_.clear();
}

QMenu* TForm1::MakeLogMenu() {
  FlushLog();  // the menu acts on the whole log
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const bool empty = Memo1->document()->isEmpty();
  CopyAction->setEnabled(Memo1->textCursor().hasSelection());
  SelectAllAction->setEnabled(!empty);
  SaveLogAction->setEnabled(!empty);
  ClearLogAction->setEnabled(!empty);
  menu->addAction(CopyAction);
  menu->addAction(SelectAllAction);
  menu->addAction(FindAction);
  menu->addSeparator();
  menu->addAction(SaveLogAction);
  menu->addAction(ClearLogAction);
  menu->addSeparator();
  menu->addAction(ReconnectNow);
  menu->addAction(StopReconnecting);
  menu->addSeparator();
  menu->addAction(NotifyAction);
  menu->addAction(DailyLogAction);
  return menu;
}

QMenu* TForm1::MakeMemberMenu(const QPoint& at) {
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QListWidgetItem* const item = ListBox1->itemAt(at);
  if (item) ListBox1->setCurrentItem(item);
  CopyAddressAction->setEnabled(item && !item->data(Qt::UserRole).toString().isEmpty());
  menu->addAction(CopyAddressAction);
  return menu;
}

void TForm1::SaveLog() {
  FlushLog();
  QSettings settings = ChoicesStore();
  const QString folder = settings.value(QLatin1String(kSaveFolderKey), QDir::homePath()).toString();
  const QString suggested =
      folder + QStringLiteral(u"/聊天室-%1.txt")
                   .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmm")));
  const QString path = save_file_query_(suggested);
  if (path.isEmpty()) return;
  settings.setValue(QLatin1String(kSaveFolderKey), QFileInfo(path).absolutePath());
  // Written aside and renamed over the old file: a failed save leaves it whole.
  QSaveFile file(path);
  QString text = Memo1->document()->toPlainText();
  if (!text.isEmpty()) text += QLatin1Char('\n');
  const QByteArray bytes = text.toUtf8();
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    CurrentBoxes().ShowError(BoxParent(), ApplicationTitle(),
                             QStringLiteral(u"無法儲存對話紀錄到 %1：%2")
                                 .arg(QDir::toNativeSeparators(path), file.errorString()));
  }
}

void TForm1::OpenFind() {
  FindBar->show();
  FindBar->raise();
  AlignControls();
  FindText->setFocus(Qt::ShortcutFocusReason);
  FindText->selectAll();
  UpdateFindMatches();
}

void TForm1::CloseFind() {
  FindBar->hide();
  Memo1->setExtraSelections({});
  AlignControls();
  TALK->setFocus(Qt::OtherFocusReason);
}

void TForm1::FindStep(bool backward) {
  const QTextCursor current = Memo1->textCursor();
  FindFrom(backward ? current.selectionStart() : current.selectionEnd(), backward);
}

void TForm1::FindFrom(int position, bool backward) {
  const QString text = FindText->text();
  if (text.isEmpty()) {
    UpdateFindMatches();
    return;
  }
  QTextDocument* const document = Memo1->document();
  QTextDocument::FindFlags flags;
  if (backward) flags |= QTextDocument::FindBackward;
  QTextCursor from(document);
  from.setPosition(std::min(position, document->characterCount() - 1));
  QTextCursor found = document->find(text, from, flags);
  if (found.isNull()) {
    // Round the end to the other end.
    QTextCursor wrap(document);
    if (backward) wrap.movePosition(QTextCursor::End);
    found = document->find(text, wrap, flags);
  }
  if (found.isNull()) {
    UpdateFindMatches();
    return;
  }
  Memo1->setTextCursor(found);
  Memo1->ensureCursorVisible();
  UpdateFindMatches();
}

void TForm1::UpdateFindMatches() {
  if (FindBar->isHidden()) return;
  const QString text = FindText->text();
  QList<QTextEdit::ExtraSelection> marks;
  int count = 0;
  int current = 0;
  const QTextCursor selected = Memo1->textCursor();
  if (!text.isEmpty()) {
    QTextDocument* const document = Memo1->document();
    QTextCharFormat mark;
    mark.setBackground(QColor(kFindMarkColour));
    for (QTextCursor at = document->find(text, 0); !at.isNull(); at = document->find(text, at)) {
      ++count;
      if (at.selectionStart() == selected.selectionStart() &&
          at.selectionEnd() == selected.selectionEnd()) {
        current = count;
      }
      if (count <= kMaxFindMarks) marks.append({at, mark});
    }
  }
  Memo1->setExtraSelections(marks);
  FindCount->setText(text.isEmpty() ? QString()
                     : count == 0  ? QStringLiteral(u"找不到")
                     : current > 0 ? QStringLiteral("%1/%2").arg(current).arg(count)
                                   : QString::number(count));
  FindCount->adjustSize();
  FindText->setStyleSheet(!text.isEmpty() && count == 0 ? QStringLiteral("background: #FFD8D8")
                                                        : QString());
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == FindText && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
      case Qt::Key_Escape:
        CloseFind();
        return true;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        FindStep((key->modifiers() & Qt::ShiftModifier) != 0);
        return true;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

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
  RunHandler(*this, [this] { session_.ClientSide().Say(); });
}

bool TForm1::ServerActive() const { return session_.Hosting(); }

std::string TForm1::Nickname() const { return Form2 ? Typed(Form2->NAME->text()) : std::string(); }

void TForm1::CloseDialog() {
  // Setting the result of a dialog that is not showing does nothing.
  if (Form2 && Form2->isVisible()) Form2->done(QDialog::Accepted);
}

std::string TForm1::TalkText() const { return Typed(UnmarkBreaks(TALK->text())); }

void TForm1::ClearTalk() { TALK->clear(); }

void TForm1::AppendChatLine(std::string_view line) {
  const ChatLineParts parts = SplitChatLine(line);
  QueueLogEntry({false, Shown(line), Shown(parts.sender), Shown(parts.text)});
}

void TForm1::SetMembers(const StringList& rows) {
  // Only a host can tell its own row: the one under its own nickname (the
  // server keeps others from taking it). A member sees no mark on anybody.
  const std::string own = session_.Hosting() ? std::string(CutNickname(Nickname())) : std::string();
  ListBox1->clear();
  QStringList names;
  for (const std::string& row : rows) {
    auto* item = new QListWidgetItem(Shown(row));
    const MemberRowParts parts = SplitMemberRow(row);
    names << Shown(parts.nickname);
    item->setData(Qt::UserRole, Shown(parts.address));
    if (!own.empty() && parts.nickname == own) {
      QFont bold = item->font();
      bold.setBold(true);
      item->setFont(bold);
      item->setToolTip(QStringLiteral(u"站長（你自己）"));
    }
    ListBox1->addItem(item);
  }
  UpdateListCaption();
  for (const QString& line : member_watch_->Update(names)) {
    QueueLogEntry({true, line, QString(), QString(), true});
  }
}

void TForm1::ConnectionStateChanged(ConnectionState state) {
  // The end of a connection that was made; its notice comes next.
  lost_pending_ = last_state_ == ConnectionState::kConnected &&
                  state == ConnectionState::kDisconnected;
  last_state_ = state;
  if (state != ConnectionState::kConnected) member_watch_->Reset();
  tray_->SetConnected(state == ConnectionState::kConnected);
  UpdateTitle();
  UpdateConnectionActions();
}

void TForm1::ConnectionNotice(const QString& text) {
  if (lost_pending_) {
    lost_pending_ = false;
    if (!isActiveWindow()) notifier_->Notice(QStringLiteral(u"聊天室連線中斷"), text);
  }
  QueueLogEntry({true, text, QString(), QString()});
}

void TForm1::QueueLogEntry(LogEntry entry) {
  // Entries past the bound would be trimmed right after they were laid out.
  if (pending_log_.size() == static_cast<std::size_t>(kMaxLogEntries)) pending_log_.pop_front();
  pending_log_.push_back(std::move(entry));
  if (!log_flush_.isActive()) log_flush_.start();
}

void TForm1::WriteDailyLog(const QDateTime& when, const QString& entry) {
  if (!daily_log_) daily_log_ = std::make_unique<DailyLog>(daily_log_folder_);
  const QDate date = when.date();
  if (daily_log_->Append(date, entry)) {
    daily_log_failed_.clear();
    return;
  }
  // Told once per file, not once per line.
  const QString path = daily_log_->FilePath(date);
  if (daily_log_failed_ == path) return;
  daily_log_failed_ = path;
  QueueLogEntry({true,
                 QStringLiteral(u"無法寫入每日記錄 %1：%2")
                     .arg(QDir::toNativeSeparators(path), daily_log_->Error()),
                 QString(), QString()});
}

void TForm1::FlushLog() {
  log_flush_.stop();
  if (pending_log_.empty()) return;
  const QDateTime now = QDateTime::currentDateTime();
  const QString prefix = LogTimePrefix(now.time());
  const bool away = !isActiveWindow();
  const bool daily = DailyLogAction->isChecked();
  // Entries added while this batch goes out (a failure of the daily log)
  // come in the next one.
  std::deque<LogEntry> batch;
  batch.swap(pending_log_);
  const QString host_name = Shown(kHostName);
  bool attention = false;

  QTextDocument* const document = Memo1->document();
  QTextCursor cursor(document);
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  {
    const LogStyle style(Memo1->palette(), document->defaultFont());
    LogAppender append(cursor, style, prefix, document->isEmpty());
    for (const LogEntry& entry : batch) {
      const QString text =
          LogEntryText(prefix, entry.notice ? QStringLiteral(u"＊ ") + entry.text : entry.text);
      if (entry.notice) {
        append.AddNotice(text);
      } else {
        append.AddChatLine(text, entry.sender, entry.sender == host_name);
        tray_->LineShown();
      }
      attention |= !entry.quiet;
      if (daily) WriteDailyLog(now, text);
      // A line without "說: " names nobody: it comes under the room's name.
      if (away && !entry.notice) {
        notifier_->AddLine(entry.sender.isEmpty() ? kTitle : entry.sender, entry.said);
      }
    }
  }
  // The oldest entries past the bound go in one cut. (Not by maximumBlockCount:
  // its trimming steps over the blocks one by one and lays out each of them.)
  if (const int excess = document->blockCount() - kMaxLogEntries; excess > 0) {
    QTextCursor oldest(document);
    oldest.setPosition(document->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
    oldest.removeSelectedText();
  }
  cursor.endEditBlock();

  QScrollBar* const bar = Memo1->verticalScrollBar();
  bar->setValue(bar->maximum());
  UpdateFindMatches();
  if (away && attention) QApplication::alert(this);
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
  if (!ending_ && tray_->CloseToTray()) {
    // Kept in the tray: the room goes on; the tray's menu ends the program.
    event->ignore();
    hide();
    return;
  }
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
