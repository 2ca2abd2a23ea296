// SPDX-License-Identifier: MIT
// chatroom-server: the chat room's server without a window.

#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include "app/exit_status.h"
#include "chat_version.h"
#include "platform/local_host.h"
#include "platform/log_priority.h"
#include "platform/signals.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"
#include "protocol/messages.h"
#include "session/host_session.h"
#include "session/notice_throttle.h"

namespace {

// Longest notice text written whole; a peer controls part of some texts.
constexpr std::size_t kNoticeLimit = 512;

constexpr std::string_view kUsage =
    "usage: chatroom-server [--port N] [--bind IPV4] [options]; see --help\n";

// What the operator chooses; --help shows these defaults and the tests read them.
struct Options {
  int port = chat::kDefaultPort;
  std::string bind;  // empty: every local IPv4 address
  chat::ServerLimits limits;
  chat::HistoryOptions history;
  std::string history_file;  // empty: DefaultHistoryFile()
  bool quiet = false;        // only errors on stderr, no login and departure lines
  bool announce = true;      // publish the room on the LAN (DNS-SD)
  bool help = false;
  bool version = false;
};

// One option: its name, its value's name (empty: a switch) and what --help
// says of it. The parser and --help both come from this table.
struct OptionRow {
  const char* name;
  const char* value;
  std::string text;
};

std::string Number(double value) {
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

std::vector<OptionRow> OptionTable() {
  const Options d;
  const chat::ServerLimits& l = d.limits;
  return {
      {"port", "N",
       "TCP port to listen on (default " + std::to_string(chat::kDefaultPort) +
           "; 0 takes a free port)"},
      {"bind", "IPV4", "dotted IPv4 address to listen on (default: every local address)"},
      {"flood-limit", "N",
       "messages per second one connection may send, with a burst of " +
           Number(l.flood_burst_seconds) + " s of them; past it the connection is read later " +
           "(default " + Number(l.flood_limit) + "; 0 = no limit; else at least " +
           Number(chat::kMinFloodLimit) + ")"},
      {"flood-bytes", "BYTES",
       "bytes per second one connection may send, with the same burst; past it the connection "
       "is read later (default " +
           std::to_string(l.flood_bytes) + "; 0 = no limit)"},
      {"flood-bytes-per-address", "BYTES",
       "bytes per second the connections of one IPv4 address may send together, with the same "
       "burst (default " +
           std::to_string(l.flood_bytes_per_address) + "; 0 = no limit)"},
      {"max-queued", "BYTES",
       "bytes all send queues may hold together; past it the connection with the largest queue "
       "is closed as a slow consumer (default " +
           std::to_string(l.max_queued) + ")"},
      {"max-connections", "N",
       "connections at once (default " + std::to_string(l.max_connections) + ")"},
      {"max-per-address", "N",
       "connections at once from one IPv4 address (default " + std::to_string(l.max_per_address) +
           "; 0 = no limit)"},
      {"max-message", "BYTES",
       "longest message a client may send; a longer one is dropped with a notice (default " +
           std::to_string(l.max_message) + ")"},
      {"partial-timeout", "SECONDS",
       "how long a message may stay unfinished before its connection is closed (default " +
           std::to_string(l.partial_timeout.count()) + ")"},
      {"history", "N",
       "chat lines the room keeps for members who come back or join late (default " +
           std::to_string(d.history.keep) + "; 0 = keep none and write no file)"},
      {"history-days", "D",
       "days a kept line stays (default " + std::to_string(d.history.days) + ")"},
      {"history-file", "PATH",
       "the file the lines are kept in (default: $STATE_DIRECTORY/history.sqlite3 under "
       "systemd, else $XDG_STATE_HOME/chatroom/history.sqlite3, else "
       "~/.local/state/chatroom/history.sqlite3)"},
      {"replay", "N",
       "kept lines a client of ours is shown when it first joins (default " +
           std::to_string(d.history.replay) + ")"},
      {"replay-to-all", "",
       "also send other clients those lines, as plain chat lines with their time in front, "
       "right after their first online list"},
      {"quiet", "", "write only errors to stderr, no login and departure lines"},
      {"no-announce", "", "do not publish the room on the LAN (DNS-SD)"},
      {"version", "", "print \"chatroom-server <version>\" and exit"},
      {"help", "", "show this text"},
  };
}

// Column of the options' texts in --help, and the width they wrap at.
constexpr std::size_t kHelpTextColumn = 28;
constexpr std::size_t kHelpWidth = 79;

// `text` wrapped at word ends to lines that start at kHelpTextColumn.
std::string Wrapped(std::string_view text) {
  std::string out;
  std::size_t column = kHelpTextColumn;
  while (!text.empty()) {
    const std::size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    if (column > kHelpTextColumn && column + 1 + word.size() > kHelpWidth) {
      out += "\n" + std::string(kHelpTextColumn, ' ');
      column = kHelpTextColumn;
    } else if (column > kHelpTextColumn) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    text.remove_prefix(end == text.npos ? text.size() : end + 1);
  }
  return out;
}

std::string HelpText() {
  std::string help =
      "usage: chatroom-server [options]\n"
      "\n"
      "The chat room's server without a window: it listens for the chat room's\n"
      "clients, records who logs in, relays every chat line to every connection and\n"
      "sends everybody the list of members online. No connection is the host's own.\n"
      "\n";
  for (const OptionRow& row : OptionTable()) {
    std::string left = std::string_view(row.name) == "help" ? "  -h, --" : "  --";
    left += row.name;
    if (*row.value != '\0') left.append(" ").append(row.value);
    left += left.size() + 2 > kHelpTextColumn ? "\n" : "";
    left.resize(left.back() == '\n' ? left.size() + kHelpTextColumn : kHelpTextColumn, ' ');
    help += left + Wrapped(row.text) + "\n";
  }
  help +=
      "\n"
      "Once it listens it prints one line, \"listening on ADDR:PORT\", with the port\n"
      "actually bound and ADDR the bind address or 0.0.0.0. It runs until SIGINT or\n"
      "SIGTERM, then tells the members whose program understands it that the room\n"
      "is closed, closes every connection and exits 0. What the desktop program\n"
      "would show in a box is written to stderr instead, one line each, in UTF-8,\n"
      "and so is each login and each departure with its reason (unless --quiet);\n"
      "past a few lines of one kind a second, one line tells how many more there were.\n"
      "\n"
      "Exit status: 0 after a signal, 1 when it cannot listen (the reason on\n"
      "stderr), 2 for bad arguments.\n";
  return help;
}

// A whole decimal number from `low` to `high`.
template <class Integer>
std::optional<Integer> ParseInteger(const std::string& text, Integer low, Integer high) {
  Integer value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> ParseRate(const std::string& text) {
  double value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

// Parses the arguments; on a bad one writes why to `error`.
std::optional<Options> ParseArguments(int argc, char** argv, std::string& error) {
  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  for (const OptionRow& row : OptionTable()) {
    QStringList names{QString::fromLatin1(row.name)};
    if (std::string_view(row.name) == "help") names.prepend(QStringLiteral("h"));
    parser.addOption(QCommandLineOption(names, QString::fromStdString(row.text),
                                        QString::fromLatin1(row.value)));
  }
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (!parser.parse(arguments)) {
    error = parser.errorText().toStdString();
    return std::nullopt;
  }
  if (!parser.positionalArguments().isEmpty()) {
    error = "unexpected argument '" + parser.positionalArguments().first().toStdString() + "'";
    return std::nullopt;
  }

  Options options;
  options.help = parser.isSet("help");
  options.version = parser.isSet("version");
  options.quiet = parser.isSet("quiet");
  options.announce = !parser.isSet("no-announce");
  options.history.replay_to_all = parser.isSet("replay-to-all");
  // Each option with a value: the text, or why it is wrong.
  const auto value = [&](const char* name) { return parser.value(name).toStdString(); };
  const auto bad = [&](const char* name, const char* wants) {
    error = std::string("--") + name + " wants " + wants + ", not '" + value(name) + "'";
    return std::nullopt;
  };
  constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();
  if (parser.isSet("port")) {
    const auto port = ParseInteger(value("port"), 0, 65535);
    if (!port) return bad("port", "a number from 0 to 65535");
    options.port = *port;
  }
  if (parser.isSet("bind")) {
    if (!chat::IsDottedIPv4(value("bind"))) return bad("bind", "a dotted IPv4 address");
    options.bind = value("bind");
  }
  chat::ServerLimits& limits = options.limits;
  if (parser.isSet("flood-limit")) {
    const auto rate = ParseRate(value("flood-limit"));
    if (!rate || (*rate > 0 && *rate < chat::kMinFloodLimit)) {
      const std::string wants =
          "a number of messages per second, 0 (no limit) or from " + Number(chat::kMinFloodLimit);
      return bad("flood-limit", wants.c_str());
    }
    limits.flood_limit = *rate;
  }
  struct SizeOption {
    const char* name;
    std::size_t low;
    std::size_t& target;
  };
  for (const SizeOption& o :
       {SizeOption{"flood-bytes", 0, limits.flood_bytes},
        SizeOption{"flood-bytes-per-address", 0, limits.flood_bytes_per_address},
        SizeOption{"max-queued", 1, limits.max_queued},
        SizeOption{"max-connections", 1, limits.max_connections},
        SizeOption{"max-per-address", 0, limits.max_per_address},
        SizeOption{"max-message", 1, limits.max_message},
        SizeOption{"history", 0, options.history.keep},
        SizeOption{"replay", 0, options.history.replay}}) {
    if (!parser.isSet(o.name)) continue;
    const auto number = ParseInteger(value(o.name), o.low, kNoBound);
    if (!number) return bad(o.name, o.low == 0 ? "a whole number" : "a whole number above 0");
    o.target = *number;
  }
  if (parser.isSet("history-days")) {
    const auto days = ParseInteger(value("history-days"), 1, chat::kMaxHistoryDays);
    if (!days) {
      error = "--history-days wants a whole number of days from 1 to " +
              std::to_string(chat::kMaxHistoryDays) + ", not '" + value("history-days") + "'";
      return std::nullopt;
    }
    options.history.days = *days;
  }
  if (parser.isSet("history-file")) {
    if (value("history-file").empty()) return bad("history-file", "a file name");
    options.history_file = value("history-file");
  }
  if (parser.isSet("partial-timeout")) {
    const auto seconds =
        ParseInteger<std::chrono::seconds::rep>(value("partial-timeout"), 1, 365 * 24 * 3600);
    if (!seconds) return bad("partial-timeout", "a whole number of seconds above 0");
    limits.partial_timeout = std::chrono::seconds(*seconds);
  }
  return options;
}

// One line of stderr, in UTF-8; the journal is told its priority.
void WriteLine(std::string_view utf8, chat::LogPriority priority) {
  static const bool journal = chat::StderrIsJournal();
  std::string line = chat::LogLine(priority, utf8, journal);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Where the headless server keeps its history without --history-file: the
// state folder systemd gives the service (StateDirectory=chatroom-server),
// else the user's state folder; empty (memory only) without a home.
std::string DefaultHistoryFile() {
  constexpr std::string_view kName = "/history.sqlite3";
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
    // systemd lists one folder per StateDirectory= entry, separated by colons.
    const std::string_view folders(state);
    return std::string(folders.substr(0, folders.find(':'))) + std::string(kName);
  }
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    return std::string(xdg) + "/chatroom" + std::string(kName);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::string(home) + "/.local/state/chatroom" + std::string(kName);
  }
  return {};
}

// One line of stderr for a text the program holds as CP950 bytes. Control
// bytes are written as \xNN, so that a peer's bytes cannot start a line of
// their own; an over-long text is cut.
void WriteNotice(std::string_view cp950, chat::LogPriority priority) {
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
  WriteLine(line, priority);
}

// The server's stderr: the boxes of the desktop program and the log of
// members, each kind within its budget of lines (NoticeThrottle).
class StderrLog : public chat::Notices, public chat::HostEvents {
 public:
  explicit StderrLog(bool quiet) : quiet_(quiet) {}

  void MessageBox(std::string_view text) override { Write(chat::NoticeKind::kMessage, text); }
  void ErrorBox(std::string_view message) override {
    Write(chat::NoticeKind::kError, chat::ErrorBoxText(message), chat::LogPriority::kError);
  }
  void Joined(std::string_view nickname, std::string_view address) override {
    if (quiet_) return;
    Write(chat::NoticeKind::kLogin,
          "login: " + std::string(nickname) + " from " + std::string(address),
          chat::LogPriority::kInfo);
  }
  void Departed(std::string_view nickname, std::string_view why, bool dropped) override {
    if (quiet_) return;
    // A member who left or closed in order is the ordinary course; a dropped
    // connection is worth a look.
    Write(chat::NoticeKind::kDeparture,
          "gone: " + std::string(nickname) + " (" + std::string(why) + ")",
          dropped ? chat::LogPriority::kWarning : chat::LogPriority::kInfo);
  }

  void Refused(std::string_view address, std::string_view reason) override {
    if (quiet_) return;
    Write(chat::NoticeKind::kRefusal,
          "refused: " + std::string(address) + " (" + std::string(reason) + ")");
  }

  // The summaries of floods that have stopped; call once per kNoticeInterval,
  // and with `last` on the way out, when every interval counts as over.
  void Flush(bool last = false) {
    auto now = std::chrono::steady_clock::now();
    if (last) now += chat::kNoticeInterval;
    for (const std::string& line : throttle_.Flush(now))
      WriteNotice(line, chat::LogPriority::kWarning);
  }

 private:
  void Write(chat::NoticeKind kind, std::string_view cp950,
             chat::LogPriority priority = chat::LogPriority::kWarning) {
    std::vector<std::string> summaries;
    const bool shown = throttle_.Admit(kind, std::chrono::steady_clock::now(), summaries);
    for (const std::string& line : summaries) WriteNotice(line, priority);
    if (shown) WriteNotice(cp950, priority);
  }

  const bool quiet_;
  chat::NoticeThrottle throttle_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<Options> options = ParseArguments(argc, argv, error);
  if (!options) {
    std::cerr << "chatroom-server: " << error << '\n' << kUsage;
    return chat::kExitBadArguments;
  }
  if (options->help) {
    std::cout << HelpText();
    return 0;
  }
  if (options->version) {
    std::cout << "chatroom-server " << kChatVersion << "\n";
    return 0;
  }

  // A peer can make a notice at will; a stderr nobody reads any more must not
  // end the server when it is written.
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication app(argc, argv);
  chat::QuitOnTerminationSignals();

  StderrLog log(options->quiet);
  QTimer summaries;
  QObject::connect(&summaries, &QTimer::timeout, [&log] { log.Flush(); });
  summaries.start(std::chrono::milliseconds(chat::kNoticeInterval));

  chat::HostSession host(log);
  host.SetLimits(options->limits);
  host.SetEvents(&log);
  host.SetHistory(options->history,
                  options->history_file.empty() ? DefaultHistoryFile() : options->history_file);
  try {
    host.Listen(options->port, options->bind);
  } catch (const std::exception& failure) {
    WriteNotice(chat::FailureText(failure), chat::LogPriority::kError);
    return chat::kExitCannotListen;
  }
  const std::string address = options->bind.empty() ? "0.0.0.0" : options->bind;
  std::cout << "listening on " << address << ':' << host.LocalPort() << std::endl;
  // The room is found on the LAN under this machine's name.
  if (options->announce) {
    host.Announce(
        chat::LocalHostName(), [quiet = options->quiet](bool trouble, const std::string& line) {
          if (trouble || !quiet)
            WriteLine(line, trouble ? chat::LogPriority::kWarning : chat::LogPriority::kNotice);
        });
  }

  app.exec();
  // Our members are told that the room is closed, so that they wait for it
  // quietly instead of reporting a lost host.
  host.EndRoom();
  log.Flush(/*last=*/true);
  // Leaving scope closes every connection, without events and without sending.
  host.SetEvents(nullptr);
  return 0;
}
