// SPDX-License-Identifier: MIT
// chatroom-server's options read from their table, without starting the
// program: each option lands in its own field, a bad value names itself, and
// the default history folder follows the environment.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/server_options.h"

namespace chat {
namespace {

// Puts a program name first, as argv has it: an empty `args` must still parse, so the first entry
// is not taken for an argument. Nothing is thrown or printed here. On failure the result is empty
// and the reason is in `error`.
std::optional<ServerOptions> Parse(const std::vector<std::string>& args, std::string& error) {
  QStringList arguments{QStringLiteral("chatroom-server")};
  // Each string goes over as one entry, with no shell splitting, so " 80" keeps its blank and
  // "--history-file=" its empty value.
  for (const std::string& arg : args) arguments << QString::fromStdString(arg);
  return ParseServerArguments(arguments, error);
}

// The fields an option may set, compared whole so that an option that lands
// in a neighbour's field shows both.
struct Chosen {
  int port;
  std::string bind;
  double flood_limit;
  std::size_t flood_bytes, flood_bytes_per_address, max_queued, max_connections, max_per_address,
      max_message;
  // A plain count, in the unit of the option: `--partial-timeout 5` must give 5 here.
  long long partial_timeout;
  std::size_t keep;
  int days;
  std::size_t replay;
  bool replay_to_all;
  std::string history_file;
  bool quiet, announce, help, version;
  // Compares every member, so a new one is covered without a change here. It must also be filled
  // in Of(): a member added at the end and left out there is zero on both sides and can never show
  // a difference.
  bool operator==(const Chosen&) const = default;
  // GoogleTest finds this by argument-dependent lookup when a comparison fails. Without it the two
  // sides would be printed as raw bytes.
  friend void PrintTo(const Chosen& c, std::ostream* out) {
    *out << "port " << c.port << " bind '" << c.bind << "' flood " << c.flood_limit << '/'
         << c.flood_bytes << '/' << c.flood_bytes_per_address << " queued " << c.max_queued
         << " connections " << c.max_connections << '/' << c.max_per_address << " message "
         << c.max_message << " partial " << c.partial_timeout << " keep " << c.keep << " days "
         << c.days << " replay " << c.replay << (c.replay_to_all ? " to all" : "") << " file '"
         << c.history_file << "'" << (c.quiet ? " quiet" : "") << (c.announce ? " announce" : "")
         << (c.help ? " help" : "") << (c.version ? " version" : "");
  }
};

// Flattens the options and their nested limits and history into one comparable value. The list is
// positional and must keep the order of the members of Chosen. Two neighbours of one type, such as
// `flood_bytes` and `flood_bytes_per_address`, would swap without a compile error, and then only
// their own cases would fail.
Chosen Of(const ServerOptions& o) {
  const ServerLimits& l = o.limits;
  return {o.port,
          o.bind,
          l.flood_limit,
          l.flood_bytes,
          l.flood_bytes_per_address,
          l.max_queued,
          l.max_connections,
          l.max_per_address,
          l.max_message,
          static_cast<long long>(l.partial_timeout.count()),
          o.history.keep,
          o.history.days,
          o.history.replay,
          o.history.replay_to_all,
          o.history_file,
          o.quiet,
          o.announce,
          o.help,
          o.version};
}

// One accepted command line. `name` becomes the end of the test's name, so it must be unique in
// the suite and made of letters, digits and underscores only.
struct GoodCase {
  const char* name;
  std::vector<std::string> args;
  // What the arguments change in the defaults.
  void (*change)(Chosen&);
};

// Holds no state. It exists to give TEST_P its parameter type, and GetParam() hands each test its
// own case.
class GoodOptionTest : public ::testing::TestWithParam<GoodCase> {};

// Expects the defaults with the case's change applied, and compares everything. For
// `--flood-bytes-per-address 100000` the wanted value has 100000 in that field and the default in
// `flood_bytes`, so a write to the wrong one fails on both fields in a single comparison.
TEST_P(GoodOptionTest, SetsItsOwnFieldOnly) {
  std::string error;
  const auto options = Parse(GetParam().args, error);
  // ASSERT, not EXPECT: `*options` is read below and must not be reached when the result is empty.
  ASSERT_TRUE(options) << error;
  // The defaults are taken from the struct and not repeated as numbers, so changing one needs no
  // edit here. In return, a case's value has to differ from the default, or an option that is
  // ignored would pass too.
  Chosen want = Of(ServerOptions{});
  GetParam().change(want);
  EXPECT_EQ(Of(*options), want);
}

// The limits are tested in pairs with the refused values of BadOptionTest: 65535 passes and 65536
// does not, likewise 0.001 and 0.0009, 36500 and 36501 days, 31536000 (365 x 86400) and 31536001
// seconds. Move both sides when a limit moves. Values are given both as `--port 0` and as
// `--port=65535`.
INSTANTIATE_TEST_SUITE_P(
    Options, GoodOptionTest,
    ::testing::Values(
        GoodCase{"none", {}, [](Chosen&) {}},
        GoodCase{"port", {"--port", "0"}, [](Chosen& c) { c.port = 0; }},
        GoodCase{"port_highest", {"--port=65535"}, [](Chosen& c) { c.port = 65535; }},
        GoodCase{"bind", {"--bind", "127.0.0.1"}, [](Chosen& c) { c.bind = "127.0.0.1"; }},
        GoodCase{"flood_limit", {"--flood-limit", "2.5"}, [](Chosen& c) { c.flood_limit = 2.5; }},
        GoodCase{"flood_limit_off", {"--flood-limit", "0"}, [](Chosen& c) { c.flood_limit = 0; }},
        GoodCase{"flood_limit_lowest",
                 {"--flood-limit", "0.001"},
                 [](Chosen& c) { c.flood_limit = 0.001; }},
        GoodCase{"flood_bytes", {"--flood-bytes", "0"}, [](Chosen& c) { c.flood_bytes = 0; }},
        GoodCase{"flood_bytes_per_address",
                 {"--flood-bytes-per-address", "100000"},
                 [](Chosen& c) { c.flood_bytes_per_address = 100000; }},
        GoodCase{"max_queued", {"--max-queued", "1"}, [](Chosen& c) { c.max_queued = 1; }},
        GoodCase{"max_connections",
                 {"--max-connections", "10"},
                 [](Chosen& c) { c.max_connections = 10; }},
        GoodCase{
            "max_per_address", {"--max-per-address=0"}, [](Chosen& c) { c.max_per_address = 0; }},
        GoodCase{"max_message", {"--max-message", "100"}, [](Chosen& c) { c.max_message = 100; }},
        GoodCase{"partial_timeout",
                 {"--partial-timeout", "5"},
                 [](Chosen& c) { c.partial_timeout = 5; }},
        GoodCase{"partial_timeout_a_year",
                 {"--partial-timeout", "31536000"},
                 [](Chosen& c) { c.partial_timeout = 31536000; }},
        // --history and --replay are two numbers: one must not set the other.
        GoodCase{"history", {"--history", "3"}, [](Chosen& c) { c.keep = 3; }},
        GoodCase{"replay", {"--replay", "3"}, [](Chosen& c) { c.replay = 3; }},
        GoodCase{"history_none", {"--history", "0"}, [](Chosen& c) { c.keep = 0; }},
        GoodCase{"history_days", {"--history-days", "36500"}, [](Chosen& c) { c.days = 36500; }},
        GoodCase{"history_file",
                 {"--history-file", "/tmp/room.sqlite3"},
                 [](Chosen& c) { c.history_file = "/tmp/room.sqlite3"; }},
        GoodCase{"replay_to_all", {"--replay-to-all"}, [](Chosen& c) { c.replay_to_all = true; }},
        GoodCase{"quiet", {"--quiet"}, [](Chosen& c) { c.quiet = true; }},
        GoodCase{"no_announce", {"--no-announce"}, [](Chosen& c) { c.announce = false; }},
        GoodCase{"help_long", {"--help"}, [](Chosen& c) { c.help = true; }},
        GoodCase{"help_short", {"-h"}, [](Chosen& c) { c.help = true; }},
        GoodCase{"version", {"--version"}, [](Chosen& c) { c.version = true; }},
        // Qt's single-dash long form is taken as the long option.
        GoodCase{"single_dash_long", {"-port", "8000"}, [](Chosen& c) { c.port = 8000; }}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;  // the whole text
};

class BadOptionTest : public ::testing::TestWithParam<BadCase> {};

// The message is compared whole, so the option's name, the range it wants and the value as typed
// are all fixed by the case. Rewording a message means changing its cases.
TEST_P(BadOptionTest, SaysWhichValueAndWhatItWants) {
  std::string error;
  // EXPECT is enough, since nothing reads the result: if the parse succeeds by mistake, the text
  // is still compared and shown.
  EXPECT_FALSE(Parse(GetParam().args, error));
  EXPECT_EQ(error, GetParam().error);
}

// In `first_of_two`, `--max-message 0` stands before `--port x`, yet the text is about `--port`:
// which bad value counts as first does not follow the command line.
INSTANTIATE_TEST_SUITE_P(
    Options, BadOptionTest,
    ::testing::Values(
        BadCase{"unknown", {"--verbose"}, "Unknown option 'verbose'."},
        BadCase{"positional", {"7878"}, "unexpected argument '7878'"},
        BadCase{"port_too_big",
                {"--port", "65536"},
                "--port wants a number from 0 to 65535, not '65536'"},
        BadCase{"port_negative", {"--port=-1"}, "--port wants a number from 0 to 65535, not '-1'"},
        BadCase{"port_with_blank",
                {"--port", " 80"},
                "--port wants a number from 0 to 65535, not ' 80'"},
        BadCase{"bind_a_name",
                {"--bind", "localhost"},
                "--bind wants a dotted IPv4 address, not 'localhost'"},
        BadCase{"flood_limit_too_small",
                {"--flood-limit", "0.0009"},
                "--flood-limit wants a number of messages per second, 0 (no limit) or from "
                "0.001, not '0.0009'"},
        BadCase{"flood_limit_infinite",
                {"--flood-limit", "inf"},
                "--flood-limit wants a number of messages per second, 0 (no limit) or from "
                "0.001, not 'inf'"},
        BadCase{"flood_limit_negative",
                {"--flood-limit=-1"},
                "--flood-limit wants a number of messages per second, 0 (no limit) or from "
                "0.001, not '-1'"},
        BadCase{"flood_bytes_fraction",
                {"--flood-bytes", "1.5"},
                "--flood-bytes wants a whole number, not '1.5'"},
        BadCase{"max_queued_zero",
                {"--max-queued", "0"},
                "--max-queued wants a whole number above 0, not '0'"},
        BadCase{"max_connections_zero",
                {"--max-connections", "0"},
                "--max-connections wants a whole number above 0, not '0'"},
        BadCase{"max_message_zero",
                {"--max-message", "0"},
                "--max-message wants a whole number above 0, not '0'"},
        BadCase{"history_too_big",
                {"--history", "99999999999999999999999"},
                "--history wants a whole number, not '99999999999999999999999'"},
        BadCase{"replay_negative", {"--replay", "-1"}, "--replay wants a whole number, not '-1'"},
        BadCase{"history_days_zero",
                {"--history-days", "0"},
                "--history-days wants a whole number of days from 1 to 36500, not '0'"},
        BadCase{"history_days_past_a_century",
                {"--history-days", "36501"},
                "--history-days wants a whole number of days from 1 to 36500, not '36501'"},
        BadCase{
            "history_file_empty", {"--history-file="}, "--history-file wants a file name, not ''"},
        BadCase{"partial_timeout_zero",
                {"--partial-timeout", "0"},
                "--partial-timeout wants a whole number of seconds above 0, not '0'"},
        BadCase{"partial_timeout_past_a_year",
                {"--partial-timeout", "31536001"},
                "--partial-timeout wants a whole number of seconds above 0, not '31536001'"},
        // The first bad value is the one told.
        BadCase{"first_of_two",
                {"--max-message", "0", "--port", "x"},
                "--port wants a number from 0 to 65535, not 'x'"}),
    [](const auto& info) { return std::string(info.param.name); });

// --help lists every option of the table, each once, in the table's order.
TEST(ServerHelpTest, ListsEveryOptionOfTheTableInOrder) {
  const std::string help = ServerHelpText();
  // The comparison below is strict, so some text has to come before the first option.
  std::size_t last = 0;
  for (const ServerOptionRow& row : ServerOptionTable()) {
    std::string left = std::string("--") + row.name;
    // An empty `value` marks an option that takes none; the others are listed with the word for
    // their value after the name.
    if (*row.value != '\0') left += std::string(" ") + row.value;
    // The blank or newline after the name stops a match inside a longer option: `--history` alone
    // would also be found in `--history-days`.
    const std::size_t at = help.find(left + " ");
    const std::size_t at_end = help.find(left + "\n");
    // npos is the largest size_t, so the minimum is whichever form was found, and npos only when
    // both are absent.
    const std::size_t found = std::min(at, at_end);
    // Stops here, because npos stored in `last` would make every later row fail as well.
    ASSERT_NE(found, std::string::npos) << left;
    // find() gives the first occurrence, so a description that spells out a later option in the
    // same form, ahead of its own row, would upset the order.
    EXPECT_GT(found, last) << left;
    last = found;
  }
}

// Every line of --help fits the width a terminal shows unwrapped.
TEST(ServerHelpTest, NoLineIsWiderThan79Columns) {
  const std::string help = ServerHelpText();
  std::size_t start = 0;
  for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
    // The newline is not counted: a line starting at 0 with its newline at 79 just fits. Bytes are
    // counted, so a character outside ASCII weighs more than one column.
    EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
  }
}

struct FolderCase {
  const char* name;
  // A name left out is unset, while one mapped to "" is set but empty; the two reach the code
  // differently.
  std::map<std::string, std::string> environment;
  // Empty when the environment offers no usable folder.
  std::string folder;
};

class HistoryFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(HistoryFolderTest, FollowsTheEnvironment) {
  const auto& environment = GetParam().environment;
  // Stands in for getenv, with nullptr for an unset name, so the test never touches the real
  // environment. The pointer leads into the case's own map, which outlives the call.
  const auto lookup = [&](const char* name) -> const char* {
    const auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  };
  EXPECT_EQ(ServerHistoryFolder(lookup), GetParam().folder);
}

// The cases fix the order STATE_DIRECTORY, XDG_STATE_HOME, HOME. The first is used as it stands,
// the second gets `/chatroom` appended and the third `/.local/state/chatroom`. A relative HOME
// such as "sky" yields no folder.
INSTANTIATE_TEST_SUITE_P(
    Environments, HistoryFolderTest,
    ::testing::Values(
        FolderCase{"systemd_first",
                   {{"STATE_DIRECTORY", "/var/lib/chatroom-server"},
                    {"XDG_STATE_HOME", "/x"},
                    {"HOME", "/home/sky"}},
                   "/var/lib/chatroom-server"},
        // StateDirectory= with several entries: the first one's folder.
        FolderCase{
            "systemd_list_split", {{"STATE_DIRECTORY", "/var/lib/a:/var/lib/b"}}, "/var/lib/a"},
        FolderCase{"systemd_empty_ignored",
                   {{"STATE_DIRECTORY", ""}, {"HOME", "/home/sky"}},
                   "/home/sky/.local/state/chatroom"},
        FolderCase{"xdg_state_home",
                   {{"XDG_STATE_HOME", "/home/sky/state"}, {"HOME", "/home/sky"}},
                   "/home/sky/state/chatroom"},
        // A relative XDG_STATE_HOME counts as unset: the home's folder is used.
        FolderCase{"xdg_relative_ignored",
                   {{"XDG_STATE_HOME", "state"}, {"HOME", "/home/sky"}},
                   "/home/sky/.local/state/chatroom"},
        FolderCase{"home", {{"HOME", "/home/sky"}}, "/home/sky/.local/state/chatroom"},
        FolderCase{"home_relative_none", {{"HOME", "sky"}}, ""}, FolderCase{"nothing", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chat
