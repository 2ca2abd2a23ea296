#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QWidget>

#include "client/client_port.h"
#include "protocol/vocabulary.h"
#include "session/chat_session.h"

class QDialog;
class QFrame;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace chat {

// The chat window, the program's main window: the chat log, the members list
// and the input line. Owns the session (both socket components and both
// cores) and wires the window's events to it. It is the client core's window
// (ClientView) and the boxes of both cores (Notices).
//
// At its first activation (or, where nothing activates it, right after its
// first show) it shows the connection dialog Form2 modally, once in the run.
// Every close of the window sends the leave when connected, is never refused
// and ends the program.
class TForm1 : public QWidget, public ClientView, public Notices {
  Q_OBJECT
 public:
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
  QLineEdit* const TALK;       // input line
  QPushButton* const Button1;  // SAY
  QPushButton* const Button3;  // leave the chat room

  // Handlers of the window's events.
  void FormActivate();    // shows Form2 modally and waits until it has closed
  void FormCloseQuery();  // sends the leave when connected; never refuses
  void Button3Click();    // closes the window
  void TALKKeyPress();    // Enter in TALK: the SAY action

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

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Runs FormActivate at the first activation and never again.
  void FirstActivation();
  // Places the aligned controls for the current size of the window.
  void AlignControls();
  QWidget* BoxParent();

  ChatSession session_;
  ModalShow modal_show_;
  std::function<void()> terminate_;
  bool activated_ = false;       // FormActivate has run (or is running)
  bool ending_ = false;          // the close flow has told the application to end
  bool error_box_open_ = false;  // an application error box is showing
};

// The chat window, alive from start to exit; set by main() (and by tests).
extern TForm1* Form1;

}  // namespace chat
