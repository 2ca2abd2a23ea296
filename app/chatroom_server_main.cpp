// chatroom-server: the chat room's server without a window.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <QCoreApplication>

#include "platform/local_host.h"
#include "platform/signals.h"
#include "platform/socket_events.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"
#include "session/host_session.h"

namespace {

constexpr int kDefaultPort = 7878;
// Longest notice text written whole; a peer controls part of some texts.
constexpr std::size_t kNoticeLimit = 512;

constexpr std::string_view kUsage = "usage: chatroom-server [--port N] [--bind IPV4] [--help]\n";

constexpr std::string_view kHelp =
    "usage: chatroom-server [--port N] [--bind IPV4] [--help]\n"
    "\n"
    "The chat room's server without a window: it listens for the chat room's\n"
    "clients, records who logs in, relays every chat line to every connection and\n"
    "sends everybody the list of members online. No connection is the host's own.\n"
    "\n"
    "  --port N     TCP port to listen on (default 7878; 0 takes a free port)\n"
    "  --bind IPV4  dotted IPv4 address to listen on (default: every local address)\n"
    "  --help       show this text\n"
    "\n"
    "Once it listens it prints one line, \"listening on ADDR:PORT\", with the port\n"
    "actually bound and ADDR the bind address or 0.0.0.0. It runs until SIGINT or\n"
    "SIGTERM, then closes every connection and exits 0. What the desktop program\n"
    "would show in a box is written to stderr instead, one line each, in UTF-8.\n"
    "\n"
    "Exit status: 0 after a signal, 1 when it cannot listen (the reason on\n"
    "stderr), 2 for bad arguments.\n";

struct Options {
  int port = kDefaultPort;
  std::string bind;  // empty: every local IPv4 address
  bool help = false;
};

std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  if (text.empty() || error != std::errc() || stop != end || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Parses the arguments; on a bad one writes why to `error`.
std::optional<Options> ParseArguments(int argc, char** argv, std::string& error) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> value;
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg != "--port" && arg != "--bind") {
      error = "unknown argument '" + std::string(arg) + "'";
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return std::nullopt;
      }
      value = argv[++i];
    }
    if (arg == "--port") {
      const std::optional<int> port = ParsePort(*value);
      if (!port) {
        error = "--port wants a number from 0 to 65535, not '" + std::string(*value) + "'";
        return std::nullopt;
      }
      options.port = *port;
    } else {
      if (!chat::IsDottedIPv4(std::string(*value))) {
        error = "--bind wants a dotted IPv4 address, not '" + std::string(*value) + "'";
        return std::nullopt;
      }
      options.bind = *value;
    }
  }
  return options;
}

// One line of stderr for a text the program holds as CP950 bytes. Control
// bytes are written as \xNN, so that a peer's bytes cannot start a line of
// their own; an over-long text is cut.
void WriteNotice(std::string_view cp950) {
  std::string text;
  const std::string_view shown = cp950.substr(0, kNoticeLimit);
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      text.append("\\x").push_back(kDigits[byte >> 4]);
      text.push_back(kDigits[byte & 0xF]);
    } else {
      text.push_back(c);
    }
  }
  std::string line = chat::Cp950ToUtf8(text);
  if (shown.size() < cp950.size()) {
    line.append(" ... (" + std::to_string(cp950.size()) + " bytes)");
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The boxes of the desktop program, as lines on stderr.
class StderrNotices : public chat::Notices {
 public:
  void MessageBox(std::string_view text) override { WriteNotice(text); }
  void ErrorBox(std::string_view message) override { WriteNotice(chat::ErrorBoxText(message)); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<Options> options = ParseArguments(argc, argv, error);
  if (!options) {
    std::cerr << "chatroom-server: " << error << '\n' << kUsage;
    return 2;
  }
  if (options->help) {
    std::cout << kHelp;
    return 0;
  }

  // A peer can make a notice at will; a stderr nobody reads any more must not
  // end the server when it is written.
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication app(argc, argv);
  chat::QuitOnTerminationSignals();

  StderrNotices notices;
  // A failure raised straight from the event loop, outside every handler.
  chat::SetEventFailureHandler(
      [&notices](const std::exception& failure) { notices.ErrorBox(chat::FailureText(failure)); });
  chat::HostSession host(notices);
  try {
    host.Listen(options->port, options->bind);
  } catch (const std::exception& failure) {
    WriteNotice(chat::FailureText(failure));
    return 1;
  }
  const std::string address = options->bind.empty() ? "0.0.0.0" : options->bind;
  std::cout << "listening on " << address << ':' << host.LocalPort() << std::endl;

  app.exec();
  // Leaving scope closes every connection, without events and without sending.
  return 0;
}
