// SPDX-License-Identifier: MIT
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QPersistentModelIndex>
#include <QTimer>
#include <QWidget>

#include "protocol/vocabulary.h"
#include "session/chat_session.h"
#include "session/session_view.h"

class QAction;
class QDialog;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace chat {

class DailyLog;
class DesktopNotifier;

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
// kMaxLogEntries entries.
//
// At its first activation (or, where nothing activates it, right after its
// first show) it shows the connection dialog Form2 modally, once in the run.
// Every close of the window sends the leave when connected, is never refused
// and ends the program.
//
// While the window is not the active one, a chat line makes the taskbar
// entry ask for attention and shows a desktop notification (sender and the
// start of the line; the notifier gathers a burst into one), and so does a
// lost connection; NotifyAction turns the notifications off. The log's menu
// copies, selects, saves (SaveLogAction) and clears the log, and DailyLogAction
// writes every entry as it comes to a file a day (DailyLog). Ctrl+F opens the
// find bar above the input panel. The members list's menu copies a member's
// address; the host's own row is bold while this instance hosts. The choices
// of the menus are remembered in QSettings.
class TForm1 : public QWidget, public SessionView {
  Q_OBJECT
 public:
  // Entries the log keeps: a screenful many times over, while a flood of
  // lines costs bounded memory and a bounded time to lay out.
  static constexpr int kMaxLogEntries = 10000;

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
  QLineEdit* const TALK;              // input line
  QPushButton* const Button1;         // SAY
  QPushButton* const Button3;         // leave the chat room
  QToolButton* const ConnectionMenu;  // in the list's caption row: reconnect now / stop
  QAction* const ReconnectNow;
  QAction* const StopReconnecting;
  // The log's menu.
  QAction* const CopyAction;
  QAction* const SelectAllAction;
  QAction* const SaveLogAction;
  QAction* const ClearLogAction;
  QAction* const NotifyAction;    // checkable: desktop notifications
  QAction* const DailyLogAction;  // checkable: the log written to a file a day
  QAction* const FindAction;      // Ctrl+F: opens the find bar
  // The members list's menu.
  QAction* const CopyAddressAction;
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
  // The find bar: opens it with the focus in FindText; closes it with the
  // focus back in TALK; moves to the next (or previous) match.
  void OpenFind();
  void CloseFind();
  void FindStep(bool backward);

  // SessionView: the dialog closes once the room is entered; a members list
  // changes ListBox1 only by the rows that came or went (DiffRows), so the
  // rows that stay keep their selection; the host's own row is bold.
  void RoomEntered() override;
  std::string TalkText() const override;
  void ClearTalk() override;
  void AppendChatLine(std::string_view line) override;
  void SetMembers(const StringList& rows, int own_row) override;

  // Notices. At most one error box shows at a time: an error reported while
  // one is open is not shown in a box of its own (a flood of bad messages
  // would otherwise nest boxes without bound).
  void MessageBox(std::string_view text) override;
  void ErrorBox(std::string_view message) override;

  // ConnectionListener
  void ConnectionStateChanged(ConnectionState state) override;
  void ConnectionNotice(const QString& text) override;

  // Appends what waits for the log now rather than at the end of the pass.
  void FlushLog();

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct LogEntry {
    bool notice;  // a local notice, not a received chat line
    QString text;
    QString sender;  // of a chat line "name說: text": name; empty without one
    QString said;    // of a chat line: what follows "說: " (all of it without one)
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
  void UpdateTitle();
  void UpdateListCaption();
  void UpdateConnectionActions();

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
  bool lost_pending_ = false;  // the connection just ended: its notice goes to the desktop
  bool activated_ = false;            // FormActivate has run (or is running)
  bool ending_ = false;               // the close flow has told the application to end
  bool error_box_open_ = false;       // an application error box is showing
  std::deque<LogEntry> pending_log_;  // entries of this pass, at most kMaxLogEntries
  QTimer log_flush_;                  // appends pending_log_ once the pass is done

  StringList members_;             // the rows ListBox1 shows, as the session gave them
  QPersistentModelIndex own_row_;  // the row shown as this instance's own, as rows move
};

// The chat window, alive from start to exit; set by main() (and by tests).
extern TForm1* Form1;

}  // namespace chat
