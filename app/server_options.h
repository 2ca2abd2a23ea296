// SPDX-License-Identifier: MIT
#pragma once

// chatroom-server's options: one table of their names, values and texts, the
// defaults they start from, the parser and --help, all read from here by the
// program and its tests alike.

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QStringList>

#include "server/history.h"
#include "server/limits.h"

namespace chat {

// What the operator chooses; --help shows these defaults and the tests read them.
struct ServerOptions {
  int port = kDefaultPort;
  std::string bind;  // empty: every local IPv4 address
  ServerLimits limits;
  HistoryOptions history;
  std::string history_file;  // empty: one file per port in ServerHistoryFolder()
  bool quiet = false;        // only errors on stderr, no login and departure lines
  bool announce = true;      // publish the room on the LAN (DNS-SD)
  bool help = false;
  bool version = false;
};

// One option: its name, its value's name (empty: a switch) and what --help
// says of it. The parser and --help both come from this table.
struct ServerOptionRow {
  const char* name;
  const char* value;
  std::string text;
};

// The options in the order --help lists them, their texts with the defaults
// of ServerOptions.
std::vector<ServerOptionRow> ServerOptionTable();

// What --help prints.
std::string ServerHelpText();

// The short reminder written after a bad argument.
inline constexpr std::string_view kServerUsage =
    "usage: chatroom-server [--port N] [--bind IPV4] [options]; see --help\n";

// Parses the program's arguments (the program's name first); on a bad one
// returns nothing and writes why to `error`.
std::optional<ServerOptions> ParseServerArguments(const QStringList& arguments, std::string& error);

// Reads one environment variable; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// Where the headless server keeps its rooms' histories without
// --history-file, one file per port: the state folder systemd gives the
// service (StateDirectory=chatroom-server), else the user's state folder;
// empty (memory only) without a home.
std::string ServerHistoryFolder(const EnvironmentLookup& lookup = &std::getenv);

}  // namespace chat
