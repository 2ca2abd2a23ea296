// SPDX-License-Identifier: MIT
#include "app/server_options.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <QCommandLineParser>

#include "platform/local_host.h"

namespace chat {

namespace {

// The longest --partial-timeout: a year. An unfinished message that has
// waited that long is never going to end, and the wait stays far inside what
// a timer holds.
constexpr std::chrono::seconds::rep kMaxPartialTimeoutSeconds = 365 * 24 * 3600;

// Column of the options' texts in --help, and the width they wrap at.
constexpr std::size_t kHelpTextColumn = 28;
constexpr std::size_t kHelpWidth = 79;

// A number as --help writes it: no trailing zeros, no trailing point.
std::string Number(double value) {
  // std::to_string writes six decimals, so the text has a point and the zeros of a whole number's
  // own digits stay: 10 goes from "10.000000" to "10." to "10", and 2.5 ends as "2.5".
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// `text` wrapped at word ends to lines that start at kHelpTextColumn.
std::string Wrapped(std::string_view text) {
  std::string out;
  // The column reached on the current line. While it equals kHelpTextColumn no word stands there
  // yet, so neither a space nor a line break is due.
  std::size_t column = kHelpTextColumn;
  while (!text.empty()) {
    const std::size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    // The 1 is the space before the word: at column 70 a word of 8 letters ends at 79 and stays,
    // one of 9 goes to the next line. A line's first word is not tested, so an overlong word makes
    // no empty line.
    if (column > kHelpTextColumn && column + 1 + word.size() > kHelpWidth) {
      out += "\n" + std::string(kHelpTextColumn, ' ');
      column = kHelpTextColumn;
    } else if (column > kHelpTextColumn) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    // The last word has no space after it and `end` is npos; npos + 1 wraps to 0, which would
    // remove nothing and loop forever, so the rest is dropped by its size.
    text.remove_prefix(end == text.npos ? text.size() : end + 1);
  }
  return out;
}

// The rows of the limits, with their defaults.
std::vector<ServerOptionRow> LimitRows(const ServerLimits& l) {
  // Each default is taken from `l`, except that of threads, whose 0 is written out in the text and
  // has to be changed by hand along with ServerLimits.
  return {
      {"flood-limit", "N",
       "messages per second one connection may send, with a burst of " +
           Number(l.flood_burst_seconds) + " s of them; past it the connection is read later " +
           "(default " + Number(l.flood_limit) + "; 0 = no limit; else at least " +
           Number(kMinFloodLimit) + ")"},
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
      {"threads", "N",
       "threads that put a large room's lines into the members' queues and send them, the "
       "event loop's own among them (default 0 = one per core, up to " +
           std::to_string(kDefaultFanoutThreads) + "; at most " +
           std::to_string(kMostFanoutThreads) + "; 1 = the event loop alone)"},
  };
}

// The rows of the kept lines and their replay, with their defaults.
std::vector<ServerOptionRow> HistoryRows(const HistoryOptions& h) {
  // The text of history-file retells by hand the search order of ServerHistoryFolder, so the two
  // have to be changed together.
  return {
      {"history", "N",
       "chat lines the room keeps for members who come back or join late (default " +
           std::to_string(h.keep) + "; 0 = keep none and write no file)"},
      {"history-days", "D", "days a kept line stays (default " + std::to_string(h.days) + ")"},
      {"history-file", "PATH",
       "the file the lines are kept in (default: one file per port, history-PORT.sqlite3, in "
       "$STATE_DIRECTORY under systemd, else in $XDG_STATE_HOME/chatroom, else in "
       "~/.local/state/chatroom; a history.sqlite3 there is taken over by port " +
           std::to_string(kDefaultPort) +
           "). When the file cannot be written (a full disk, a permission, another program's "
           "lock) the room goes on with its lines in memory, says so once, and writes them "
           "once it can; only a file SQLite calls damaged is renamed aside (PATH.bad-...)"},
      {"replay", "N",
       "kept lines a client of ours is shown when it first joins (default " +
           std::to_string(h.replay) + ")"},
      {"replay-to-all", "",
       "also send other clients those lines, as plain chat lines with their time in front, "
       "right after their first online list"},
  };
}

// A whole decimal number from `low` to `high`.
template <class Integer>
std::optional<Integer> ParseInteger(const std::string& text, Integer low, Integer high) {
  Integer value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that does not fit, so "80x" is caught by `stop !=
  // end`; it skips no leading space and takes no plus sign. A number too big for Integer comes
  // back as an error, not wrapped, and a minus sign is refused for unsigned types.
  if (text.empty() || error != std::errc() || stop != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// A finite number of at least 0.
std::optional<double> ParseRate(const std::string& text) {
  double value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars also reads "inf" and "nan". NaN is not below 0, so the comparison alone would let
  // it through; isfinite stops both. An exponent is accepted: "1e3" is 1000.
  if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

// The parsed command line, read option by option into ServerOptions; each
// step returns false once it has written why a value is wrong.
class OptionReader {
 public:
  // Keeps references only: the parser must have parsed already, and all three objects must outlive
  // the reader. An option with a value that is not given leaves its field at the default.
  OptionReader(const QCommandLineParser& parser, ServerOptions& options, std::string& error)
      : parser_(parser), options_(options), error_(error) {}

  void Switches() {
    options_.help = Set("help");
    options_.version = Set("version");
    options_.quiet = Set("quiet");
    options_.announce = !Set("no-announce");
    options_.history.replay_to_all = Set("replay-to-all");
  }

  bool Address() {
    if (Set("port")) {
      // The literals make Integer an int, so "70000" parses and is then refused by the range. 0 is
      // allowed and asks for a free port.
      const auto port = ParseInteger(Value("port"), 0, 65535);
      if (!port) return Bad("port", "a number from 0 to 65535");
      options_.port = *port;
    }
    if (Set("bind")) {
      if (!IsDottedIPv4(Value("bind"))) return Bad("bind", "a dotted IPv4 address");
      options_.bind = Value("bind");
    }
    return true;
  }

  bool FloodLimit() {
    if (!Set("flood-limit")) return true;
    const auto rate = ParseRate(Value("flood-limit"));
    if (!rate || (*rate > 0 && *rate < kMinFloodLimit)) {
      return Bad("flood-limit",
                 "a number of messages per second, 0 (no limit) or from " + Number(kMinFloodLimit));
    }
    options_.limits.flood_limit = *rate;
    return true;
  }

  // The options that are a count of bytes, connections or lines.
  bool Sizes() {
    // `target` refers straight into options_, so one loop can check and store all these sizes.
    // `low` is 0 where zero has a meaning, such as no limit or no kept lines, and 1 where at least
    // one is needed.
    struct SizeOption {
      const char* name;
      std::size_t low;
      std::size_t& target;
    };
    ServerLimits& limits = options_.limits;
    for (const SizeOption& o :
         {SizeOption{"flood-bytes", 0, limits.flood_bytes},
          SizeOption{"flood-bytes-per-address", 0, limits.flood_bytes_per_address},
          SizeOption{"max-queued", 1, limits.max_queued},
          SizeOption{"max-connections", 1, limits.max_connections},
          SizeOption{"max-per-address", 0, limits.max_per_address},
          SizeOption{"max-message", 1, limits.max_message},
          SizeOption{"history", 0, options_.history.keep},
          SizeOption{"replay", 0, options_.history.replay}}) {
      if (!Set(o.name)) continue;
      // `low` is a std::size_t, so Integer is unsigned: "-1" fails to parse and cannot turn into a
      // huge limit. The upper bound is the type's own, and a number beyond it ends in the same
      // message as a word.
      const auto number =
          ParseInteger(Value(o.name), o.low, std::numeric_limits<std::size_t>::max());
      if (!number) return Bad(o.name, o.low == 0 ? "a whole number" : "a whole number above 0");
      o.target = *number;
    }
    return true;
  }

  bool Threads() {
    if (!Set("threads")) return true;
    const auto threads = ParseInteger(Value("threads"), std::size_t{0}, kMostFanoutThreads);
    if (!threads) {
      return Bad("threads", "a whole number from 0 to " + std::to_string(kMostFanoutThreads));
    }
    options_.limits.threads = *threads;
    return true;
  }

  bool History() {
    if (Set("history-days")) {
      const auto days = ParseInteger(Value("history-days"), 1, kMaxHistoryDays);
      if (!days) {
        return Bad("history-days",
                   "a whole number of days from 1 to " + std::to_string(kMaxHistoryDays));
      }
      options_.history.days = *days;
    }
    if (Set("history-file")) {
      // An empty history_file means that none was chosen, so `--history-file=` must be refused
      // here or it would silently select the default folder.
      if (Value("history-file").empty()) return Bad("history-file", "a file name");
      options_.history_file = Value("history-file");
    }
    return true;
  }

  bool PartialTimeout() {
    if (!Set("partial-timeout")) return true;
    const auto seconds = ParseInteger<std::chrono::seconds::rep>(Value("partial-timeout"), 1,
                                                                 kMaxPartialTimeoutSeconds);
    if (!seconds) return Bad("partial-timeout", "a whole number of seconds above 0");
    options_.limits.partial_timeout = std::chrono::seconds(*seconds);
    return true;
  }

 private:
  // QCommandLineParser answers false, with a warning, for a name it was never given, so each name
  // used in this class needs a row in ServerOptionTable.
  bool Set(const char* name) const { return parser_.isSet(QString::fromLatin1(name)); }
  // When an option is repeated the last value counts: `--port 1 --port 2` gives "2".
  std::string Value(const char* name) const {
    return parser_.value(QString::fromLatin1(name)).toStdString();
  }
  bool Bad(const char* name, const std::string& wants) {
    error_ = std::string("--") + name + " wants " + wants + ", not '" + Value(name) + "'";
    return false;
  }

  const QCommandLineParser& parser_;
  ServerOptions& options_;
  std::string& error_;
};

}  // namespace

// A row here makes an option known to the parser and shown by --help, but its value has no effect
// until OptionReader reads it. `d` is a default ServerOptions, the same start ParseServerArguments
// uses, so the numbers taken from it are the real defaults.
std::vector<ServerOptionRow> ServerOptionTable() {
  const ServerOptions d;
  std::vector<ServerOptionRow> rows{
      {"port", "N",
       "TCP port to listen on (default " + std::to_string(kDefaultPort) + "; 0 takes a free port)"},
      {"bind", "IPV4", "dotted IPv4 address to listen on (default: every local address)"},
  };
  for (const auto& part : {LimitRows(d.limits), HistoryRows(d.history)}) {
    rows.insert(rows.end(), part.begin(), part.end());
  }
  rows.push_back({"quiet", "", "write only errors to stderr, no login and departure lines"});
  rows.push_back({"no-announce", "", "do not publish the room on the LAN (DNS-SD)"});
  rows.push_back({"version", "", "print \"chatroom-server <version>\" and exit"});
  rows.push_back({"help", "", "show this text"});
  return rows;
}

std::string ServerHelpText() {
  std::string help =
      "usage: chatroom-server [options]\n"
      "\n"
      "The chat room's server without a window: it listens for the chat room's\n"
      "clients, records who logs in, relays every chat line to every connection and\n"
      "sends everybody the list of members online. No connection is the host's own.\n"
      "\n";
  for (const ServerOptionRow& row : ServerOptionTable()) {
    std::string left = std::string_view(row.name) == "help" ? "  -h, --" : "  --";
    left += row.name;
    if (*row.value != '\0') left.append(" ").append(row.value);
    // At least two spaces must separate the option from its text. "  --port N" is 10 long and is
    // padded to 28; "  --partial-timeout SECONDS" is 27, and 27 + 2 exceeds 28, so its text starts
    // on the next line.
    left += left.size() + 2 > kHelpTextColumn ? "\n" : "";
    // After a line break the padding is counted from the break, 28 more spaces; otherwise the
    // whole string is brought to 28. Either way the text begins at the column Wrapped assumes.
    left.resize(left.back() == '\n' ? left.size() + kHelpTextColumn : kHelpTextColumn, ' ');
    help += left + Wrapped(row.text) + "\n";
  }
  // The statuses 1 and 2 are written out here and have to agree with kExitCannotListen and
  // kExitBadArguments.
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

std::optional<ServerOptions> ParseServerArguments(const QStringList& arguments,
                                                  std::string& error) {
  QCommandLineParser parser;
  // Without this mode `-port 80` would be read as the bundled letters p, o, r and t; with it, it
  // means --port.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  for (const ServerOptionRow& row : ServerOptionTable()) {
    QStringList names{QString::fromLatin1(row.name)};
    if (std::string_view(row.name) == "help") names.prepend(QStringLiteral("h"));
    parser.addOption(QCommandLineOption(names, QString::fromStdString(row.text),
                                        QString::fromLatin1(row.value)));
  }
  // parse() only reports an unknown option or a missing value; process() would print and exit by
  // itself, and the caller could not choose the exit status.
  if (!parser.parse(arguments)) {
    error = parser.errorText().toStdString();
    return std::nullopt;
  }
  if (!parser.positionalArguments().isEmpty()) {
    error = "unexpected argument '" + parser.positionalArguments().first().toStdString() + "'";
    return std::nullopt;
  }
  ServerOptions options;
  OptionReader reader(parser, options, error);
  reader.Switches();
  // The || stops at the first step that fails, so `error` holds that step's text and the
  // half-filled options are dropped. Help does not bypass the checks: `--help --port x` is still
  // an error.
  if (!reader.Address() || !reader.FloodLimit() || !reader.Sizes() || !reader.Threads() ||
      !reader.History() || !reader.PartialTimeout()) {
    return std::nullopt;
  }
  return options;
}

std::string ServerHistoryFolder(const EnvironmentLookup& lookup) {
  if (const char* state = lookup("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
    // systemd lists one folder per StateDirectory= entry, separated by colons.
    const std::string_view folders(state);
    return std::string(folders.substr(0, folders.find(':')));
  }
  // Only an absolute path is accepted; a relative or empty value falls through to HOME, so that
  // the files do not land in whatever folder the program was started from.
  if (const char* xdg = lookup("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    return std::string(xdg) + "/chatroom";
  }
  if (const char* home = lookup("HOME"); home != nullptr && *home == '/') {
    return std::string(home) + "/.local/state/chatroom";
  }
  return {};
}

}  // namespace chat
