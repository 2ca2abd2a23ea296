// The desktop chat room: the chat window and, over it at start, the connection
// dialog that chooses the role.
#include <memory>

#include <QApplication>

#include "platform/signals.h"
#include "ui/automation.h"
#include "ui/chat_window.h"
#include "ui/connection_dialog.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // SIGTERM (the desktop's log-off, a kill) ends the loop like a close.
  chat::QuitOnTerminationSignals();
  // The chat window first: the dialog reaches its session from its creation on.
  chat::Form1 = new chat::TForm1;
  chat::Form2 = new chat::TForm2(chat::Form1);
  std::unique_ptr<chat::Automation> automation =
      chat::Automation::StartIfRequested(*chat::Form1, *chat::Form2);
  chat::Form1->show();
  const int result = QApplication::exec();
  // Every way out passes the close query: a loop ended by a signal has not.
  chat::Form1->FormCloseQuery();
  automation.reset();
  // Reverse order of creation; the sockets close without events or sending.
  delete chat::Form2;
  chat::Form2 = nullptr;
  delete chat::Form1;
  chat::Form1 = nullptr;
  return result;
}
