#pragma once

#include <functional>
#include <string>

#include <QDialog>

class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace chat {

// The connection dialog: the mode (client or server), the nickname, the
// server's address and the port; its main button starts the chat, its second
// button ends the program. Frameless; Escape does nothing, and a close by the
// window manager is taken as the second button. Drives the components of
// Form1, which must exist before the dialog is created and outlive it.
//
// It remembers the last role, nickname, address and port in QSettings
// (organisation and application "chatroom"): stored by the main button,
// loaded at creation. The address may be a host name; it is looked up
// without blocking the window.
class TForm2 : public QDialog {
  Q_OBJECT
 public:
  // `parent` is the chat window, over which the dialog is centred.
  explicit TForm2(QWidget* parent = nullptr);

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

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Stores the choices for the next start.
  void Remember() const;
  // Only the selected radio button is a tab stop.
  void UpdateRadioTabStops();
  // PORT as an integer: TextToInt, then 1-65535 or a failure.
  int PortNumber() const;

  std::function<std::string()> local_address_;
  std::string bind_address_;
};

// The connection dialog, alive from start to exit; set by main() (and by tests).
extern TForm2* Form2;

}  // namespace chat
