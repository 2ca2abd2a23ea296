#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include <QTimer>
#include <QWidget>

#include "client/client_port.h"
#include "protocol/vocabulary.h"
#include "session/chat_session.h"

class QAction;
class QDialog;
class QFrame;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace chat {

// The chat window, the program's main window: the chat log, the members list
// and the input line. Owns the session (both socket components and both
// cores) and wires the window's events to it. It is the client core's window
// (ClientView), the boxes of both cores (Notices) and the client session's
// listener: the title bar shows the role, nickname, address and the
// connection's state, and the log shows the session's notices.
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
class TForm1 : public QWidget, public ClientView, public Notices, public ConnectionListener {
  Q_OBJECT
 public:
  // Entries the log keeps: a screenful many times over, while a flood of
  // lines costs bounded memory and a bounded time to lay out.
  static constexpr int kMaxLogEntries = 10000;

  // How the dialog is shown modally: exec() by default, which returns once it
  // has closed.
  using ModalShow = std::function<void(QDialog& dialog)>;

  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // The chat room this window shows; the dialog starts it.
  ChatSession& Session() { return session_; }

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

  // Handlers of the window's events.
  void FormActivate();    // shows Form2 modally and waits until it has closed
  void FormCloseQuery();  // sends the leave when connected; never refuses
  void Button3Click();    // closes the window
  void TALKKeyPress();    // Enter in TALK: the SAY action
  void Button1Click();    // SAY: names the characters Big5 lacks, then says TALK

  // Seams of the toolkit services, for tests. The defaults are exec() and
  // ending the application's event loops (QCoreApplication::exit).
  void SetModalShow(ModalShow show);
  void SetTerminate(std::function<void()> terminate);

  // ClientView
  bool ServerActive() const override;
  std::string Nickname() const override;
  void CloseDialog() override;
  std::string TalkText() const override;
  void ClearTalk() override;
  void AppendChatLine(std::string_view line) override;
  void SetMembers(const StringList& rows) override;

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
  };

  // Runs FormActivate at the first activation and never again.
  void FirstActivation();
  // Places the aligned controls for the current size of the window.
  void AlignControls();
  QWidget* BoxParent();
  void QueueLogEntry(bool notice, QString text);
  void UpdateTitle();
  void UpdateListCaption();
  void UpdateConnectionActions();

  ChatSession session_;
  ModalShow modal_show_;
  std::function<void()> terminate_;
  bool activated_ = false;            // FormActivate has run (or is running)
  bool ending_ = false;               // the close flow has told the application to end
  bool error_box_open_ = false;       // an application error box is showing
  std::deque<LogEntry> pending_log_;  // entries of this pass, at most kMaxLogEntries
  QTimer log_flush_;                  // appends pending_log_ once the pass is done
};

// The chat window, alive from start to exit; set by main() (and by tests).
extern TForm1* Form1;

}  // namespace chat
