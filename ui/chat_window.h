// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QDateTime>
#include <QTextCursor>
#include <QTextFormat>
#include <QTimer>
#include <QWidget>

#include "protocol/vocabulary.h"
#include "session/chat_session.h"
#include "session/session_view.h"
#include "ui/log_style.h"

class QAction;
class QDialog;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace chat {

class DailyLog;
class DesktopNotifier;
class MemberWatch;
class PrivateChat;
class RoomTray;

// The chat window, the program's main window: the chat log, the members list
// and the input line. Shows a chat session (not owned) and wires the
// window's events to it; it is the session's view (SessionView: the chat
// lines, the members list, the boxes, the connection's state and notices):
// the title bar shows the role, nickname, address and the connection's
// state, and the log shows the session's notices.
//
// The log is read-only. Each entry is one block, prefixed with the local time;
// chat lines and notices (grey, italic) that arrive in one pass of the event
// loop are appended in one batch, and the log keeps the newest
// kMaxLogEntries entries. The time is grey, each sender's name has its colour
// and the host's is bold (LogStyle); wrapped lines hang under the text
// (HangingIndentLayout). Changes of the online list add join and leave
// notices (MemberWatch), which ask for no attention. Where the desktop has a
// tray, RoomTray counts the lines that come while the window is away and may
// keep the window there when it is closed.
//
// At its first activation (or, where nothing activates it, right after its
// first show) it shows the connection dialog Form2 modally, once in the run.
// Every close of the window sends the leave when connected and ends the
// program, unless the user chose to keep the room in the tray (RoomTray): the
// window then only hides. A host with other members in the room is asked
// first whether to close it; a client, or a host alone, is never asked.
//
// While the window is not the active one, a chat line makes the taskbar
// entry ask for attention and shows a desktop notification (sender and the
// start of the line; the notifier gathers a burst into one), and so does a
// lost connection; NotifyAction turns the notifications off. The log's menu
// copies, selects, saves (SaveLogAction) and clears the log, and DailyLogAction
// writes every entry as it comes to a file a day (DailyLog). Ctrl+F opens the
// find bar above the input panel. The members list's menu copies a member's
// address; the host's row is bold (a server of ours names it; this instance's
// own while it hosts). The choices of the menus are remembered in QSettings.
//
// Lines said before this login (a server of ours replays them) show dimmed
// with the time they were said, a date too when not today, under a separator
// placed when the replay ends, with a notice when the host no longer keeps
// some of what was missed. They never alert nor notify. The daily log gets
// the replays of reconnects (what this run missed while cut off), not that of
// the first login: those lines were said before this run came, and an
// earlier run may have logged them. While this instance hosts, the log's menu
// also clears the room's history (ClearHistoryAction), after a question.
class TForm1 : public QWidget, public SessionView {
  Q_OBJECT
 public:
  // Entries the log keeps: a screenful many times over, while a flood of
  // lines costs bounded memory and a bounded time to lay out.
  static constexpr int kMaxLogEntries = 10000;
  // The property of the text format that marks a replayed line in the log,
  // whatever colours it is shown in.
  static constexpr int kReplayedProperty = kReplayedLineProperty;

  // How the dialog is shown modally: exec() by default, which returns once it
  // has closed.
  using ModalShow = std::function<void(QDialog& dialog)>;
  // Asks where to save the log: `suggested` is the path offered; an empty
  // answer cancels.
  using SaveFileQuery = std::function<QString(const QString& suggested)>;

  // Shows `session`, which must outlive the window; the dialog starts it.
  explicit TForm1(ChatSession& session, QWidget* parent = nullptr);
  ~TForm1() override;

  // The controls; owned by the window.
  QPlainTextEdit* const Memo1;  // chat log
  QGroupBox* const GroupBox1;
  QListWidget* const ListBox1;  // members list
  QFrame* const Panel1;
  QLineEdit* const TALK;       // input line
  QPushButton* const Button1;  // SAY
  QPushButton* const Button3;  // leave the chat room
  // In the list's caption row: disconnect, copy the host's address, reconnect
  // now, stop reconnecting.
  QToolButton* const ConnectionMenu;
  QAction* const DisconnectAction;       // a member's connection ended in order
  QAction* const CopyHostAddressAction;  // the address the room is reached at
  QAction* const ReconnectNow;
  QAction* const StopReconnecting;
  // The log's menu.
  QAction* const CopyAction;
  QAction* const SelectAllAction;
  QAction* const SaveLogAction;
  QAction* const ClearLogAction;
  QAction* const NotifyAction;        // checkable: desktop notifications
  QAction* const DailyLogAction;      // checkable: the log written to a file a day
  QAction* const FindAction;          // Ctrl+F: opens the find bar
  QAction* const ClearHistoryAction;  // while hosting: the room's kept lines dropped
  // The members list's menu.
  QAction* const CopyAddressAction;
  QAction* const PrivateAction;  // opens a conversation with the member (Enter, double-click)
  // The find bar, hidden until FindAction.
  QFrame* const FindBar;
  QLineEdit* const FindText;
  QToolButton* const FindPrevious;
  QToolButton* const FindNext;
  QLabel* const FindCount;
  QToolButton* const FindClose;

  // Handlers of the window's events.
  void FormActivate();    // shows Form2 modally and waits until it has closed
  void FormCloseQuery();  // sends the leave when connected; never refuses
  void Button3Click();    // closes the window
  void TALKKeyPress();    // Enter in TALK: the SAY action
  void Button1Click();    // SAY: says TALK

  // Seams of the toolkit services, for tests. The defaults are exec() and
  // ending the application's event loops (QCoreApplication::exit).
  void SetModalShow(ModalShow show);
  void SetTerminate(std::function<void()> terminate);
  // How the taskbar entry asks for attention; QApplication::alert by default.
  void SetAlert(std::function<void()> alert);
  // The default is QFileDialog::getSaveFileName.
  void SetSaveFileQuery(SaveFileQuery query);
  // The desktop notifications (tests point them at a private bus); the
  // default is on the session bus.
  DesktopNotifier& Notifier() { return *notifier_; }
  void SetNotifier(std::unique_ptr<DesktopNotifier> notifier);
  // Where DailyLogAction writes; DailyLog::DefaultFolder() by default.
  void SetDailyLogFolder(const QString& folder);

  // The log's menu and the members list's menu, for the row at `at`.
  QMenu* MakeLogMenu();
  QMenu* MakeMemberMenu(const QPoint& at);

  // Saves the log as UTF-8 text, asking where; a failure shows a box.
  void SaveLog();
  // While hosting: asks, then drops every line the room keeps, so that
  // nobody who joins or comes back is replayed them.
  void ClearHistory();
  // The find bar: opens it with the focus in FindText; closes it with the
  // focus back in TALK; moves to the next (or previous) match.
  void OpenFind();
  void CloseFind();
  void FindStep(bool backward);

  // SessionView: the dialog closes once the room is entered; the members
  // list changes ListBox1 only by the rows that came or went, so the rows
  // that stay keep their selection; the host's own row is bold, and so is
  // the row the server names as the host's.
  void RoomEntered() override;
  std::string TalkText() const override;
  void ClearTalk() override;
  void AppendChatLine(const ChatLine& line) override;
  void EditMembers(const MemberEdits& change) override;
  // The rows ListBox1 shows, as the session told them.
  const std::vector<MemberRow>& Members() const { return members_; }
  void ReplayDone(std::uint64_t gone) override;

  // Private messages (chat_window_private.cpp). A conversation is a small
  // window of its own per member (PrivateChat), known by the member's
  // logged-in name. A message that comes opens its conversation without
  // taking the focus; while that window is away it counts as unread there
  // and in the tray, and notifies with the sender marked private. Rows of
  // members whose program cannot receive them are marked in the list, and
  // PrivateAction is disabled for them. The daily log, when on, keeps the
  // user's own conversations, each line marked private.
  void SetPrivateTargets(const std::vector<PrivateTarget>& rows) override;
  void AppendPrivateMessage(const PrivateDelivered& message) override;
  void PrivateAnswered(const PrivateAnswer& answer) override;
  // Opens (or brings up) the conversation with the member of `row`; nothing
  // when that member cannot receive private messages or is this user.
  PrivateChat* OpenPrivate(int row);
  // Whether the member of `row` can be sent private messages.
  bool CanMessage(int row) const;
  // The conversation with `name` (as shown), if there is one.
  PrivateChat* Conversation(const QString& name) const;

  // Notices. At most one error box shows at a time: an error reported while
  // one is open is not shown in a box of its own (a flood of bad messages
  // would otherwise nest boxes without bound).
  void MessageBox(std::string_view text) override;
  void ErrorBox(std::string_view message) override;

  // ConnectionListener
  void ConnectionStateChanged(ConnectionState state) override;
  void ConnectionNotice(const QString& text) override;
  // The outage's first line is added as a notice; each later text replaces
  // that line's text in place (its time stays the outage's start) and is not
  // written to the daily log again.
  void OutageNotice(const QString& text, bool first) override;

  // Appends what waits for the log now rather than at the end of the pass.
  void FlushLog();

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  enum class EntryKind {
    kChat,          // a received chat line
    kNotice,        // a local notice
    kReplayed,      // a chat line said before this login
    kReplayNotice,  // the end of a replay and what it lacks: a notice that never alerts
  };
  struct LogEntry {
    EntryKind kind;
    QString text;
    QString sender;                // of a chat line "name說: text": name; empty without one
    QString said;                  // of a chat line: what follows "說: " (all of it without one)
    QDateTime time = QDateTime();  // of a replayed line: when it was said
    bool daily = true;             // goes to the daily log (while that is on)
    // Asks for no attention (the taskbar's) while the window is away.
    bool quiet = false;
    bool outage = false;  // the line of an outage, which OutageNotice replaces
    bool host = false;    // a chat line the host said: its name in the host's style
  };

  // The constructor's steps, in order: the window's place and size, the log
  // (chat_window_log.cpp), the members list with the connection menu, the
  // log's menu, the find bar (chat_window_find.cpp), the input panel, saving
  // and the daily log (chat_window_files.cpp), and the session's reports.
  void PlaceWindow();
  void SetUpLog();
  void SetUpMembersList();
  void SetUpMenus();
  void SetUpFindBar();
  void SetUpInputPanel();
  void SetUpSaving();
  void ConnectToSession();
  // For a host with other members in the room, asks once whether to close
  // it; true when the close goes on.
  bool ConfirmClose();
  // Runs FormActivate at the first activation and never again.
  void FirstActivation();
  // Places the aligned controls for the current size of the window.
  void AlignControls();
  // The design's size as the least, unless the screen's available area is
  // smaller (a small or highly scaled screen); the window shrinks to fit.
  void FitToScreen();
  QWidget* BoxParent();
  void QueueLogEntry(LogEntry entry);
  void WriteDailyLog(const QDateTime& when, const QString& entry);
  // Marks every match of FindText in the log and counts them; keeps the
  // current match.
  void UpdateFindMatches();
  // Moves to the first match at or after (before) `position`, round the end.
  void FindFrom(int position, bool backward);
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The menu of the log or of the members list, opened from the keyboard
  // (the menu key, Shift+F10) at the text cursor or the current row.
  void OpenMenuFromKeyboard(QWidget* control);
  // A chat line's sender as a notification names it: the host's lines,
  // which carry "[站長]:", by the host's nickname, as 阿明（站長）.
  QString NotifiedSender(const LogEntry& entry) const;
  void UpdateTitle();
  void UpdateListCaption();
  void UpdateConnectionActions();
  PrivateChat* MakeConversation(const QString& name);
  void SendPrivate(PrivateChat* chat);
  void WritePrivateDaily(const QString& with, const QString& line);
  // Shows `item` as the host's row (the own one while hosting) or as any other.
  enum class HostMark { kNone, kHost, kOwnHost };
  static void MarkHost(QListWidgetItem* item, HostMark mark);

  ChatSession& session_;
  ModalShow modal_show_;
  std::function<void()> terminate_;
  std::function<void()> alert_;
  SaveFileQuery save_file_query_;
  std::unique_ptr<DesktopNotifier> notifier_;
  QString daily_log_folder_;
  std::unique_ptr<DailyLog> daily_log_;  // while DailyLogAction is on
  QString daily_log_failed_;             // the file whose failure the log has told
  ConnectionState last_state_ = ConnectionState::kIdle;
  bool lost_pending_ = false;         // the connection just ended: its notice goes to the desktop
  int connections_made_ = 0;          // logins since the window was made
  int replayed_pending_ = 0;          // lines replayed since the last separator
  int own_rows_ = 0;                  // rows of members_ that are this instance's own
  bool activated_ = false;            // FormActivate has run (or is running)
  bool ending_ = false;               // the close flow has told the application to end
  bool error_box_open_ = false;       // an application error box is showing
  bool asking_close_ = false;         // ConfirmClose's question is showing
  int other_members_ = 0;             // rows of the members list not this instance's own
  std::deque<LogEntry> pending_log_;  // entries of this pass, at most kMaxLogEntries
  QTimer log_flush_;                  // appends pending_log_ once the pass is done
  // At the block of the latest outage's line once it is in the log; that
  // block's user state is kOutageBlock while it is there.
  QTextCursor outage_line_;
  MemberWatch* const member_watch_;     // join and leave lines from the online lists
  RoomTray* const tray_;                // the room in the desktop's tray, where there is one
  std::vector<MemberRow> members_;      // the rows ListBox1 shows, as the session gave them
  std::vector<PrivateTarget> targets_;  // of members_, in its order; empty: none can receive
  std::map<QString, PrivateChat*> conversations_;  // by the other's name; children of the window
  SenderHues sender_hues_{kSenderHueCount};        // the names' colours, apart while present
};

// The chat window, alive from start to exit; set by main() (and by tests).
extern TForm1* Form1;

}  // namespace chat
