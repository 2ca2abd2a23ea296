// SPDX-License-Identifier: MIT
// A server socket in a process of its own, for tests that change what the
// process may hold (RLIMIT_NOFILE) without touching the test process.
//
//   platform_listen_helper [--nofile N] [--raise] [--limits] [--echo]
//
// Lowers the soft descriptor limit to N, then with --raise raises it again
// with RaiseDescriptorLimit(); with --limits sets the default ServerLimits
// without the per-address cap (every test peer is on loopback) and prints
// "refused <reason>" for each refusal notice. Listens on 127.0.0.1 at a free
// port, prints "port P limit L" (L: the soft descriptor limit then) on stdout
// and runs until SIGTERM. Connections it accepts are kept open until their
// peer closes; with --echo what they send is sent back, else never read.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <QCoreApplication>

#include "platform/server_socket.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  long nofile = 0;
  bool raise = false;
  bool limits = false;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raise") == 0) {
      raise = true;
    } else if (std::strcmp(argv[i], "--limits") == 0) {
      limits = true;
    } else if (std::strcmp(argv[i], "--echo") == 0) {
      echo = true;
    } else if (std::strcmp(argv[i], "--nofile") == 0 && i + 1 < argc) {
      nofile = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown argument '%s'\n", argv[i]);
      return 2;
    }
  }
  if (nofile > 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(nofile);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::perror("setrlimit");
      return 1;
    }
  }
  if (raise) chat::RaiseDescriptorLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  QCoreApplication app(argc, argv);
  chat::QuitOnTerminationSignals();
  chat::TServerSocket server;
  server.SetBindAddress("127.0.0.1");
  server.SetPort(0);
  if (limits) {
    chat::ServerLimits caps;
    caps.max_per_address = 0;
    server.SetLimits(caps);
    server.OnRefused = [](const std::string&, std::string_view reason) {
      std::printf("refused %.*s\n", static_cast<int>(reason.size()), reason.data());
      std::fflush(stdout);
    };
  }
  if (echo) {
    server.OnClientRead = [](chat::TCustomWinSocket& connection, std::string_view bytes) {
      connection.SendShared(std::make_shared<const std::string>(bytes));
    };
  }
  server.SetActive(true);
  std::printf("port %d limit %llu\n", server.LocalPort(),
              static_cast<unsigned long long>(now.rlim_cur));
  std::fflush(stdout);
  return app.exec();
}
