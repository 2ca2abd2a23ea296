// SPDX-License-Identifier: MIT
#pragma once

// The chat of a chat-bench run: one event loop over a share of the clients
// and of the senders. Loops share nothing while they run, so each may run on
// a thread of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/chat_clients.h"
#include "bench/latency_histogram.h"

namespace chat::bench {

struct ChatSetup {
  std::uint32_t lines = 0;  // per sender
  std::uint32_t window = 0;
  std::uint64_t per_receiver = 0;   // lines every client must get
  std::vector<int> slot_of_client;  // sender slot of each client, or -1
  std::int64_t epoch = 0;           // send stamps count from here
  std::int64_t stall_ns = 0;        // a loop that reads nothing for this long gives up
};

class ChatLoop {
 public:
  // `setup` and the clients and senders must outlive the loop; a sender's
  // client is among `clients`.
  ChatLoop(const ChatSetup& setup, std::vector<Client*> clients, std::vector<Sender*> senders)
      : setup_(setup),
        clients_(std::move(clients)),
        senders_(std::move(senders)),
        buf_(kReadBuffer),
        waiting_(clients_.size()) {}
  ChatLoop(const ChatLoop&) = delete;
  ChatLoop& operator=(const ChatLoop&) = delete;
  ~ChatLoop();

  // Runs until every client of this loop has every line, or until the deadline.
  void Run(std::int64_t deadline);

  // After the measurement: reads for `ns` more to catch lines that come twice.
  void Drain(std::int64_t ns);

  bool Finished() const { return finished_; }
  bool Stalled() const { return stalled_; }
  std::int64_t DoneNs() const { return done_ns_; }
  std::uint64_t Deliveries() const { return deliveries_; }
  const LatencyHistogram& Latency() const { return latency_; }
  Failures& Faults() { return failures_; }

 private:
  void Loop(std::int64_t deadline, bool until_done);
  Sender* SenderOf(const Client& c);
  void Broken(Client& c, std::string why);
  void Readable(Client& c);
  void OnMessage(Client& c, std::string_view m, std::int64_t now);
  // A message that is none of our lines.
  void Stray(Client& c, std::string_view m);
  // Tops the sender's window up with new says and writes them.
  void Pump(Sender& s);
  void Flush(Sender& s);

  const ChatSetup& setup_;
  const std::vector<Client*> clients_;
  const std::vector<Sender*> senders_;
  std::vector<char> buf_;
  int ep_ = -1;
  std::size_t waiting_;  // clients of this loop that still lack lines
  bool finished_ = false;
  bool stalled_ = false;
  std::int64_t last_read_ns_ = 0;  // a stalled loop ends before the deadline
  std::int64_t done_ns_ = 0;
  std::uint64_t deliveries_ = 0;
  LatencyHistogram latency_;
  Failures failures_;
};

}  // namespace chat::bench
