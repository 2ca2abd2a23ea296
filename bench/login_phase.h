// SPDX-License-Identifier: MIT
#pragma once

// The logins of a chat-bench run: a few connections at a time, each waiting
// for the online list that names it, until every client has seen a list of
// all of them (and, after a hello, the end of its replay).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/chat_clients.h"
#include "bench/chat_options.h"

namespace chat::bench {

class LoginPhase {
 public:
  // `clients`, `o` and `failures` must outlive the phase; the clients keep
  // their connections after it.
  LoginPhase(std::vector<Client>& clients, const Options& o, int port, Failures& failures)
      : clients_(clients), o_(o), port_(port), failures_(failures), buf_(kReadBuffer) {}
  LoginPhase(const LoginPhase&) = delete;
  LoginPhase& operator=(const LoginPhase&) = delete;
  ~LoginPhase();

  // Logs every client in by `deadline` (NowNs); false, with the fault in
  // the failures, when one cannot be or time runs out.
  bool Run(std::int64_t deadline);

  std::uint64_t Bytes() const { return bytes_; }
  std::uint64_t Messages() const { return messages_; }

 private:
  bool Fail(std::string why);
  bool Unfinished(std::string why);
  bool Open(Client& c);
  // The connect of `c` has completed or failed.
  bool Connected(Client& c, std::uint32_t what);
  bool Readable(Client& c);
  void OnMessage(Client& c, std::string_view m);
  // What the server adds for a client that said hello; false for anything else.
  bool OnExtension(Client& c, std::string_view m);
  // `list` is the text of a 6001 that `c` received.
  void OnList(Client& c, std::string_view list);
  void Settle(Client& c);

  std::vector<Client>& clients_;
  const Options& o_;
  const int port_;
  Failures& failures_;
  std::vector<char> buf_;
  int ep_ = -1;
  std::size_t next_ = 0;         // next client to connect
  std::size_t outstanding_ = 0;  // connected or connecting, not yet named in a list
  std::size_t logged_in_ = 0;
  std::size_t settled_ = 0;
  std::size_t min_full_list_ = 0;  // fewer bytes of list text hold fewer than every client
  std::uint64_t bytes_ = 0;        // received by all clients
  std::uint64_t messages_ = 0;     // received by all clients
};

}  // namespace chat::bench
