// SPDX-License-Identifier: MIT
// The load generator's command line: what each option sets and what is refused.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/chat_options.h"

namespace chat::bench {
namespace {

// The options read from `words` (after the program's name); false when refused.
bool Parse(std::vector<std::string> words, Options& o) {
  words.insert(words.begin(), "chat-bench");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), o);
}

struct OptionCase {
  const char* name;
  friend void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }
  std::vector<std::string> words;
  bool accepted;
  // What the accepted words set; empty for a refusal.
  std::function<bool(const Options&)> set = nullptr;
};

class OptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionsTest, SetOrRefused) {
  Options o;
  ASSERT_EQ(Parse(GetParam().words, o), GetParam().accepted);
  if (GetParam().set) {
    EXPECT_TRUE(GetParam().set(o));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Words, OptionsTest,
    ::testing::Values(
        OptionCase{"defaults",
                   {},
                   true,
                   [](const Options& o) {
                     return o.clients == 100 && o.senders == 10 && o.lines == 10000 &&
                            o.window == 32 && o.threads == 1 && o.batch == 4 &&
                            o.timeout_s == 120 && o.stall_s == 5 && o.port == 0 && o.pid == 0 &&
                            !o.hello && !o.storm && o.fill == 0 && o.server_args.empty();
                   }},
        OptionCase{
            "each_number",
            {"--clients", "300", "--senders", "7", "--lines", "9", "--window", "2", "--threads",
             "3", "--batch", "5", "--fill", "6", "--port", "4000", "--pid", "42"},
            true,
            [](const Options& o) {
              return o.clients == 300 && o.senders == 7 && o.lines == 9 && o.window == 2 &&
                     o.threads == 3 && o.batch == 5 && o.fill == 6 && o.port == 4000 && o.pid == 42;
            }},
        OptionCase{"value_after_equals",
                   {"--clients=20", "--timeout=2.5"},
                   true,
                   [](const Options& o) { return o.clients == 20 && o.timeout_s == 2.5; }},
        OptionCase{"seconds_and_flags",
                   {"--stall", "0.5", "--hello", "--storm"},
                   true,
                   [](const Options& o) { return o.stall_s == 0.5 && o.hello && o.storm; }},
        OptionCase{"server_and_its_words",
                   {"--server", "/x/srv", "--server-arg", "--history", "--server-arg", "0"},
                   true,
                   [](const Options& o) {
                     return o.server == "/x/srv" &&
                            o.server_args == std::vector<std::string>{"--history", "0"};
                   }},
        OptionCase{"most_clients_and_lines",
                   {"--clients", "99999", "--senders", "99999", "--lines", "99999999"},
                   true},
        OptionCase{"help", {"--help"}, true, [](const Options& o) { return o.help; }},
        OptionCase{"unknown_option", {"--client", "3"}, false},
        OptionCase{"flag_with_a_value", {"--hello=1"}, false},
        OptionCase{"missing_value", {"--clients"}, false},
        OptionCase{"not_a_number", {"--clients", "12x"}, false},
        OptionCase{"negative", {"--window", "-1"}, false},
        OptionCase{"past_any_bound", {"--batch", "100000001"}, false},
        OptionCase{"no_clients", {"--clients", "0"}, false},
        OptionCase{"too_many_clients", {"--clients", "100000"}, false},
        OptionCase{"more_senders_than_clients", {"--clients", "2", "--senders", "3"}, false},
        OptionCase{"too_many_lines", {"--lines", "100000000"}, false},
        OptionCase{"no_window", {"--window", "0"}, false},
        OptionCase{"too_many_threads", {"--threads", "65"}, false},
        OptionCase{"no_batch", {"--batch", "0"}, false},
        OptionCase{"port_too_high", {"--port", "65536"}, false},
        OptionCase{"no_timeout", {"--timeout", "0"}, false},
        OptionCase{"stall_not_a_number", {"--stall", "soon"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chat::bench
