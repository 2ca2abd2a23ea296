// SPDX-License-Identifier: MIT
// The desktop chat room: the chat window and, over it at start, the connection
// dialog that chooses the role.
#include <cstdio>
#include <cstring>
#include <memory>

#include <QApplication>
#include <QCommandLineParser>
#include <QStringList>

#include "app/exit_status.h"
#include "chat_version.h"
#include "platform/server_socket.h"
#include "platform/signals.h"
#include "session/host_session.h"
#include "ui/chat_window.h"
#include "ui/connection_dialog.h"
#include "ui/window_language.h"
#ifdef CHAT_AUTOMATION
#include "ui/automation.h"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: chatroom [OPTION]... [QT-OPTION]...\n"
    "A LAN chat room: host a room (Server端) or join one (Client端), chosen in the\n"
    "connection dialog at start.\n"
    "\n"
    "  --no-announce  do not publish a hosted room on the LAN (DNS-SD)\n"
    "  --version      print the version and exit\n"
    "  -h, --help     print this help and exit\n"
    "\n"
    "Qt's own options (e.g. -platform NAME) are accepted too.\n";

// --version and --help are answered before Qt starts, so that they work
// without a display. Scanning stops at "--"; Qt's options take no part here.
bool AnswerWithoutDisplay(int argc, char** argv, int& status) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("chatroom %s\n", kChatVersion);
      status = 0;
      return true;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      status = 0;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (AnswerWithoutDisplay(argc, argv, status)) return status;

  QApplication app(argc, argv);
  QGuiApplication::setDesktopFileName(QStringLiteral("io.github.chatroom_lan.chatroom"));
  // Qt's own texts in the windows' language, and ours in English on an
  // English desktop.
  const chat::WindowTranslations translations(
      chat::LanguageFor(chat::LocaleEnvironment::FromProcess()));
  for (const QString& missing : translations.Missing()) {
    std::fprintf(stderr, "chatroom: cannot load the translation %s\n", qPrintable(missing));
  }
  // QApplication has taken its own options out of the arguments; what is left
  // must be ours.
  QCommandLineParser parser;
  const QCommandLineOption no_announce(QStringLiteral("no-announce"));
  parser.addOption(no_announce);
  if (!parser.parse(QApplication::arguments())) {
    std::fprintf(stderr, "chatroom: %s\nTry 'chatroom --help'.\n", qPrintable(parser.errorText()));
    return chat::kExitBadArguments;
  }
  if (!parser.positionalArguments().isEmpty()) {
    std::fprintf(stderr, "chatroom: unexpected argument '%s'\nTry 'chatroom --help'.\n",
                 qPrintable(parser.positionalArguments().first()));
    return chat::kExitBadArguments;
  }
  chat::ChatOptions options;
  options.announce = !parser.isSet(no_announce);
  // A room hosted here keeps its lines in the program's data folder, one
  // file per port.
  options.history_folder = chat::DesktopHistoryFolder();
  // A room hosted here may hold a descriptor per member: its caps, not the
  // process's soft limit, are what bound it.
  chat::RaiseDescriptorLimit();
  // The room outlives both windows, which show it and start it.
  chat::ChatSession session(options);

  // SIGTERM (the desktop's log-off, a kill) ends the loop like a close.
  chat::QuitOnTerminationSignals();
  chat::Form1 = new chat::TForm1(session);
  chat::Form2 = new chat::TForm2(session, chat::Form1);
#ifdef CHAT_AUTOMATION
  std::unique_ptr<chat::Automation> automation =
      chat::Automation::StartIfRequested(*chat::Form1, *chat::Form2);
#endif
  chat::Form1->show();
  const int result = QApplication::exec();
  // Every way out passes the close query: a loop ended by a signal has not.
  chat::Form1->FormCloseQuery();
#ifdef CHAT_AUTOMATION
  automation.reset();
#endif
  // Reverse order of creation; the sockets close without events or sending.
  delete chat::Form2;
  chat::Form2 = nullptr;
  delete chat::Form1;
  chat::Form1 = nullptr;
  return result;
}
