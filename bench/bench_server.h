// SPDX-License-Identifier: MIT
#pragma once

// The server the benchmarks measure, and their clock.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/server_process.h"

namespace chat::bench {

using test::ProcessCpuSeconds;
using test::ServerProcess;

// CLOCK_MONOTONIC in nanoseconds.
inline std::int64_t NowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Starts `server` (its standard error shared with ours) as `PATH --port 0
// --bind 127.0.0.1 --no-announce` (ServerProcess: nobody else could join it)
// with the bounds for a room of people lifted
// (--flood-limit 0 --flood-bytes 0 --flood-bytes-per-address 0
// --max-per-address 0 --max-connections 1000000 --quiet) and
// waits, until `deadline_ns` (NowNs), for its line "listening on
// 127.0.0.1:PORT". Returns the port, or 0 with server.Error() set. Later lines
// of its standard output are copied to our standard error, so that the child
// never blocks on them.
// `extra` options follow those.
inline int StartBenchServer(ServerProcess& server, std::int64_t deadline_ns,
                            const std::vector<std::string>& extra = {}) {
  // Every load comes from 127.0.0.1 and sends as fast as it can: the
  // server's bounds for a room of people are lifted, and its log of each
  // login is kept off the measurement.
  std::vector<std::string> args = {"--flood-limit",
                                   "0",
                                   "--flood-bytes",
                                   "0",
                                   "--flood-bytes-per-address",
                                   "0",
                                   "--max-per-address",
                                   "0",
                                   "--max-connections",
                                   "1000000",
                                   "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  const int port =
      server.StartListening(args, std::chrono::milliseconds((deadline_ns - NowNs()) / 1'000'000));
  if (port != 0) server.ForwardOutput();
  return port;
}

}  // namespace chat::bench
