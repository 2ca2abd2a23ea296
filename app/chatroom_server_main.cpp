// SPDX-License-Identifier: MIT
// chatroom-server: the chat room's server without a window.

#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QTimer>

#include "app/exit_status.h"
#include "app/server_options.h"
#include "app/stderr_log.h"
#include "chat_version.h"
#include "platform/local_host.h"
#include "platform/server_socket.h"
#include "platform/signals.h"
#include "protocol/errors.h"
#include "session/host_session.h"

namespace {

// The room published on the LAN under this machine's name; its trouble is
// told even under --quiet.
void Announce(chat::HostSession& host, bool quiet) {
  host.Announce(chat::LocalHostName(), [quiet](bool trouble, const std::string& line) {
    if (trouble || !quiet) {
      chat::WriteLogLine(line, trouble ? chat::LogPriority::kWarning : chat::LogPriority::kNotice);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  std::string error;
  const std::optional<chat::ServerOptions> options = chat::ParseServerArguments(arguments, error);
  if (!options) {
    std::cerr << "chatroom-server: " << error << '\n' << chat::kServerUsage;
    return chat::kExitBadArguments;
  }
  if (options->help) {
    std::cout << chat::ServerHelpText();
    return 0;
  }
  if (options->version) {
    std::cout << "chatroom-server " << kChatVersion << "\n";
    return 0;
  }

  // A peer can make a notice at will; a stderr nobody reads any more must not
  // end the server when it is written.
  chat::IgnoreBrokenPipes();
  // A room of thousands holds a descriptor per member: the caps, not the
  // process's soft limit, are what bound the room.
  chat::RaiseDescriptorLimit();
  QCoreApplication app(argc, argv);
  chat::QuitOnTerminationSignals();

  chat::StderrLog log(options->quiet);
  QTimer summaries;
  QObject::connect(&summaries, &QTimer::timeout, [&log] { log.Flush(); });
  summaries.start(std::chrono::milliseconds(chat::kNoticeInterval));

  chat::HostSession host(log);
  host.SetLimits(options->limits);
  host.SetEvents(&log);
  if (options->history_file.empty()) {
    host.SetHistoryFolder(options->history, chat::ServerHistoryFolder());
  } else {
    host.SetHistory(options->history, options->history_file);
  }
  try {
    host.Listen(options->port, options->bind);
  } catch (const std::exception& failure) {
    chat::WriteNotice(chat::FailureText(failure), chat::LogPriority::kError);
    return chat::kExitCannotListen;
  }
  const std::string address = options->bind.empty() ? "0.0.0.0" : options->bind;
  std::cout << "listening on " << address << ':' << host.LocalPort() << std::endl;
  if (options->announce) Announce(host, options->quiet);

  app.exec();
  // Our members are told that the room is closed, so that they wait for it
  // quietly instead of reporting a lost host.
  host.EndRoom();
  log.Flush(/*last=*/true);
  // Leaving scope closes every connection, without events and without sending.
  host.SetEvents(nullptr);
  return 0;
}
