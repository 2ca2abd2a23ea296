// SPDX-License-Identifier: MIT
#include "bench/chat_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "bench/chat_wire.h"

namespace chat::bench {
namespace {

// The largest whole number an option takes; the checks below narrow each.
constexpr long kMaxOptionValue = 100'000'000;
// A sequence number has kSeqDigits digits.
constexpr int kMaxLines = 99'999'999;
// Client loops beyond this only cut the bytes per read (see the README).
constexpr int kMaxThreads = 64;
constexpr int kMaxPort = 65535;

// The table below holds pointers to int members, and &Options::pid is one only if pid_t is int.
static_assert(std::is_same_v<pid_t, int>, "--pid is read as an int");

// The member pointer lets one loop in SetOption fill whichever field belongs to the name.
struct IntegerOption {
  const char* name;
  int Options::*field;
};
// Values from this table are whole numbers from 0 to kMaxOptionValue; tighter limits belong in
// BrokenBound.
constexpr IntegerOption kIntegerOptions[] = {
    {"--clients", &Options::clients}, {"--senders", &Options::senders},
    {"--lines", &Options::lines},     {"--window", &Options::window},
    {"--threads", &Options::threads}, {"--batch", &Options::batch},
    {"--port", &Options::port},       {"--fill", &Options::fill},
    {"--pid", &Options::pid},
};

struct SecondsOption {
  const char* name;
  double Options::*field;
};
// Fractions are accepted here, and zero is refused.
constexpr SecondsOption kSecondsOptions[] = {
    {"--timeout", &Options::timeout_s},
    {"--stall", &Options::stall_s},
};

// Sets the option `name` to `value`; false when the value is bad, `known`
// false when no option has that name.
bool SetOption(const std::string& name, const std::string& value, Options& o, bool& known) {
  known = true;
  char* end = nullptr;
  for (const IntegerOption& option : kIntegerOptions) {
    if (name != option.name) continue;
    // strtol sets errno on overflow but never clears it, so an old error would spoil a good value.
    errno = 0;
    const long number = std::strtol(value.c_str(), &end, 10);
    // "12x" leaves end at the x. An empty value leaves it at the terminator, just as a full parse
    // does, and so needs its own test.
    if (value.empty() || *end != '\0' || errno != 0 || number < 0 || number > kMaxOptionValue)
      return false;
    // Cannot cut the number: kMaxOptionValue fits an int.
    o.*option.field = static_cast<int>(number);
    return true;
  }
  for (const SecondsOption& option : kSecondsOptions) {
    if (name != option.name) continue;
    // Written before it is checked, so a refused value stays in the field; ParseOptions then fails
    // as a whole.
    o.*option.field = std::strtod(value.c_str(), &end);
    return !value.empty() && *end == '\0' && o.*option.field > 0;
  }
  if (name == "--server-arg") {
    // May be given many times; the arguments keep their order.
    o.server_args.push_back(value);
  } else if (name == "--server") {
    o.server = value;
  } else {
    // The result is still true for an unknown name, so the caller has to look at known as well.
    known = false;
  }
  return true;
}

// The first bound the options break, or nullptr.
const char* BrokenBound(const Options& o) {
  if (o.clients < 1 || o.clients > kMaxClients) return "--clients must be 1 to 99999";
  // Defaults are held to this too: --clients 5 alone fails, because senders is still 10.
  if (o.senders < 1 || o.senders > o.clients) return "--senders must be 1 to --clients";
  // 100000000 passes SetOption and gets this message; anything larger is already refused there as
  // a bad value.
  if (o.lines < 1 || o.lines > kMaxLines) return "--lines must be 1 to 99999999";
  if (o.window < 1) return "--window must be at least 1";
  if (o.threads < 1 || o.threads > kMaxThreads) return "--threads must be 1 to 64";
  if (o.batch < 1) return "--batch must be at least 1";
  // No lower bound is needed, since SetOption refuses negative numbers.
  if (o.port > kMaxPort) return "--port must be below 65536";
  return nullptr;
}

}  // namespace

// The text is a printf format whose one %s takes the default server, so a literal percent sign
// added to it must be doubled.
void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: chat-bench [--clients C] [--senders S] [--lines M] [--window W]\n"
               "                  [--threads T] [--batch B] [--timeout SECONDS] [--stall SECONDS]\n"
               "                  [--server PATH [--server-arg ARG]... | --port N [--pid PID]]\n"
               "                  [--hello] [--fill N] [--storm]\n"
               "  Starts PATH --port 0 --bind 127.0.0.1 --no-announce (default %s),\n"
               "  or uses a server already listening on 127.0.0.1:N (its CPU read from PID),\n"
               "  logs C clients in, B at a time, and lets S of them send M lines each,\n"
               "  at most W in flight per sender, on T client threads. Everything ends by the\n"
               "  timeout; the chat also ends when nothing arrives for the stall time.\n"
               "  --fill N: one member says N lines first. --hello: clients say hello and\n"
               "  wait for their replay too; only the logins are measured.\n"
               "  --storm: only the logins, in bytes and messages received, server CPU and\n"
               "  peak RSS, and the bytes' time on a 1 Gbit/s link.\n",
               CHAT_BENCH_DEFAULT_SERVER);
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    // Split at the first '=', so --server-arg=--x=1 gives the value --x=1. The value is copied out
    // before resize cuts the name.
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (name == "--help" || name == "-h") {
      // Returns before the bounds are checked, so help works whatever options came before it, as
      // long as those parsed.
      o.help = true;
      return true;
    } else if (name == "--hello") {
      o.hello = true;
      continue;
    } else if (name == "--storm") {
      o.storm = true;
      continue;
    } else if (i + 1 < argc) {
      // Takes the next argument even if it starts with dashes, which lets --server-arg pass
      // options on. It also means --clients --hello fails with "--hello" as a bad value.
      value = argv[++i];
    } else {
      std::fprintf(stderr, "chat-bench: %s needs a value\n", name.c_str());
      return false;
    }
    bool known = true;
    const bool ok = SetOption(name, value, o, known);
    if (!known) {
      std::fprintf(stderr, "chat-bench: unknown option %s\n", name.c_str());
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "chat-bench: bad value for %s: %s\n", name.c_str(), value.c_str());
      return false;
    }
  }
  // Checked after the last argument, so --senders may come before the --clients that allows it.
  if (const char* bad = BrokenBound(o)) {
    std::fprintf(stderr, "chat-bench: %s\n", bad);
    return false;
  }
  return true;
}

}  // namespace chat::bench
