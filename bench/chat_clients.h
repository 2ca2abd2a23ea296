// SPDX-License-Identifier: MIT
#pragma once

// What the phases of one chat-bench run share: its clients and senders, what
// each has seen, and the faults found.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/chat_wire.h"

namespace chat::bench {

// Set by SIGINT / SIGTERM: every phase ends at its next turn.
inline std::atomic<bool> g_stop{false};

struct Failures {
  // The faults described in full; the rest are only counted.
  static constexpr std::size_t kNotes = 8;

  std::uint64_t malformed = 0;     // bytes that are no chat line or online list of ours
  std::uint64_t unexpected = 0;    // a list during the chat, a line during logins
  std::uint64_t out_of_order = 0;  // a sender's line before an earlier one, or again
  std::uint64_t extra = 0;         // a line after the receiver had all of them
  std::uint64_t missing = 0;       // lines a receiver never got
  std::uint64_t broken = 0;        // connections closed by the server or failed
  std::uint64_t unfinished = 0;    // a phase cut short by the timeout, a stall or a signal
  std::vector<std::string> notes;  // the first faults, described

  std::uint64_t Total() const {
    return malformed + unexpected + out_of_order + extra + missing + broken + unfinished;
  }
  void Note(std::string text) {
    if (notes.size() < kNotes) notes.push_back(std::move(text));
  }
  void Merge(const Failures& o) {
    malformed += o.malformed;
    unexpected += o.unexpected;
    out_of_order += o.out_of_order;
    extra += o.extra;
    missing += o.missing;
    broken += o.broken;
    unfinished += o.unfinished;
    for (const std::string& n : o.notes) Note(n);
  }
};

struct Client {
  int fd = -1;
  std::uint32_t index = 0;
  char nick[kNickSize];
  std::string pending;  // a message whose ESC has not come yet
  bool open = false;    // the connection is up and its login was sent
  bool logged_in = false;
  bool settled = false;  // got an online list holding every client (and, with
                         // --hello, the end of its replay)
  bool full_list = false;
  bool replay_done = false;
  std::uint32_t replayed = 0;  // replayed lines it got
  // Rows of the list it holds: a whole list's, then its changes (--hello).
  std::int64_t rows = 0;
  int attempts = 0;
  int sender = -1;                  // its slot among the senders, or -1
  std::vector<std::uint32_t> next;  // next sequence number expected, per sender slot
  std::uint64_t received = 0;       // lines taken, each a new one of its sender
  bool failed = false;

  std::string_view Nick() const { return {nick, kNickSize}; }
};

struct Sender {
  Client* client = nullptr;
  SayTemplate say;  // its say, rewritten for each line
  std::uint32_t sent = 0;
  std::uint32_t landed = 0;  // own copies back from the server
  std::string out;           // says not yet taken by the socket
  std::size_t out_done = 0;
  bool want_write = false;
};

}  // namespace chat::bench
