// SPDX-License-Identifier: MIT
#pragma once

// What one run of chat-bench is asked to do, read from its command line.

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#ifndef CHAT_BENCH_DEFAULT_SERVER
#define CHAT_BENCH_DEFAULT_SERVER "chatroom-server"
#endif

namespace chat::bench {

struct Options {
  int clients = 100;
  int senders = 10;
  int lines = 10000;  // per sender
  int window = 32;
  int threads = 1;
  // Connections logging in at once. The server listens with a backlog of
  // SOMAXCONN; a small batch keeps the login phase a steady trickle, as people
  // join a room, rather than one burst of online lists.
  int batch = 4;
  double timeout_s = 120;
  double stall_s = 5;  // the chat ends when no byte comes for this long
  std::string server = CHAT_BENCH_DEFAULT_SERVER;
  int port = 0;  // non-zero: use a running server instead of starting one
  pid_t pid = 0;
  std::vector<std::string> server_args;  // more options for the server it starts
  // Clients say hello before their login and count as logged in once their
  // replay has ended too; only the logins are measured then (the lines they
  // would get carry stamps).
  bool hello = false;
  // Only the logins are measured, in what they cost the wire: the bytes and
  // messages every client received, the server's CPU and its peak memory.
  bool storm = false;
  bool help = false;  // --help: the usage, and nothing run
  int fill = 0;       // lines one member says (and leaves) before the logins
};

// Reads argv into `o`; false, with the reason on standard error, for a
// wrong or missing value or an unknown option. A request for help sets
// `o.help` and reads no further.
bool ParseOptions(int argc, char** argv, Options& o);
// The usage text, on `to`.
void Usage(std::FILE* to);

}  // namespace chat::bench
