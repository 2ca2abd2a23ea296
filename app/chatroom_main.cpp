// The desktop chat room: the chat window and, over it at start, the connection
// dialog that chooses the role.
#include <memory>

#include <QApplication>

#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/automation.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The chat window first: the dialog reaches its components from its creation on.
  chat::Form1 = new chat::TForm1;
  chat::Form2 = new chat::TForm2(chat::Form1);
  std::unique_ptr<chat::Automation> automation =
      chat::Automation::StartIfRequested(*chat::Form1, *chat::Form2);
  chat::Form1->show();
  const int result = QApplication::exec();
  automation.reset();
  // Reverse order of creation; the sockets close without events or sending.
  delete chat::Form2;
  chat::Form2 = nullptr;
  delete chat::Form1;
  chat::Form1 = nullptr;
  return result;
}
