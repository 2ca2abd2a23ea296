// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

#include <QDialog>

class QAction;
class QCheckBox;
class QFrame;
class QMenu;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace chat {

// The connection dialog: the mode (client or server), the nickname, the
// server's address and the port; its main button starts the chat, its second
// button ends the program. Frameless; Escape does nothing, and a close by the
// window manager is taken as the second button. Its main button hosts or
// joins through the session; Form1 shows its failures and is closed by the
// second button.
//
// It remembers the last role, nickname, address and port in QSettings
// (organisation and application "chatroom"): stored by the main button,
// loaded at creation. The address may be a host name; it is looked up
// without blocking the window. When it first shows in server mode while a
// room of this machine already listens on the port (a second start on one
// machine), it shows client mode instead, with this machine's address.
//
// In server mode the check box Announce publishes the room on the LAN
// (remembered; off and disabled when the program was started with
// --no-announce). In client mode the drop-down button at the end of IPADDR
// (RoomsAction; Alt+Down or F4 in IPADDR) lists the rooms announced on the
// LAN while the dialog is up; picking one fills IPADDR and PORT. Without an
// Avahi daemon the list says that nothing was found.
class ChatSession;
struct Room;
class RoomBrowser;

// A room as the drop-down lists it: "<name> — <address>:<port>（N 人）".
QString RoomRowText(const Room& room);

class TForm2 : public QDialog {
  Q_OBJECT
 public:
  // Starts `session` (which must outlive the dialog); `parent` is the chat
  // window, over which the dialog is centred.
  explicit TForm2(ChatSession& session, QWidget* parent = nullptr);

  // The controls; owned by the dialog.
  QFrame* const Panel1;
  QGroupBox* const RadioGroup1;
  QRadioButton* const RadioButton1;  // client mode
  QRadioButton* const RadioButton2;  // server mode
  QFrame* const Panel2;
  QLabel* const Label1;
  QLabel* const Label2;
  QLabel* const Label3;
  QLineEdit* const IPADDR;
  QLineEdit* const PORT;
  QLineEdit* const NAME;       // the nickname, read by the chat window long after the dialog closed
  QPushButton* const Button1;  // connect / listen
  QPushButton* const Button2;  // end
  QCheckBox* const Announce;   // server mode: publish the room on the LAN
  QAction* const RoomsAction;  // the drop-down button in IPADDR
  QMenu* const RoomMenu;       // the rooms found, filled each time it opens

  // Handlers of the dialog's events.
  void FormCreate();         // the remembered choices; NAME defaults to the local host name
  void RadioButton1Click();  // either radio button became selected
  void Button1Click();       // starts the chat in the selected mode
  void Button2Click();       // ends the program: closes the chat window

  // The local host address lookup, used when server mode is selected and for
  // the host's own connection. LocalHostAddress by default; tests pin it to a
  // loopback address so that nothing connects off this machine.
  void SetLocalAddressLookup(std::function<std::string()> lookup);
  // The dotted IPv4 address the server listens on; empty (the default) is
  // every local address. Tests keep the server on loopback with it.
  void SetBindAddress(std::string address);

  // Fills RoomMenu with the rooms found now (a disabled 找不到聊天室 when
  // none); done each time it opens and while it is open.
  void FillRoomMenu();
  // Opens RoomMenu right under IPADDR, where the display shows the field at
  // that moment; asked before the dialog is on the screen, it opens as soon
  // as the dialog is shown.
  void ShowRoomMenu();

 protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Stores the choices for the next start.
  void Remember() const;
  // Client mode at this machine's address when server mode could only fail
  // for a room of this machine on PORT.
  void JoinOwnRoomInstead();
  // Only the selected radio button is a tab stop.
  void UpdateRadioTabStops();
  // What the mode allows: Announce in server mode, the rooms in client mode.
  void UpdateModeControls();
  // PORT as an integer: TextToInt, then 1-65535 or a failure.
  int PortNumber() const;

  ChatSession& session_;
  std::function<std::string()> local_address_;
  std::string bind_address_;
  RoomBrowser* browser_ = nullptr;  // while the dialog is up
  bool rooms_wanted_ = false;       // ShowRoomMenu before the dialog was on the screen
  bool shown_ = false;              // showEvent has run once
};

// The connection dialog, alive from start to exit; set by main() (and by tests).
extern TForm2* Form2;

}  // namespace chat
