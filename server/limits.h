// SPDX-License-Identifier: MIT
#pragma once

// The server's bounds: what one connection may send, hold and cost the room.
// Defaults protect a room of people typing; benchmarks lift them. The
// operator's knobs are `chatroom-server` options of the same names.

#include <chrono>
#include <cstddef>

#include "protocol/messages.h"

namespace chat {

// Longest nickname the server records, in bytes: longer logins are cut at a
// whole Big5 character. An online-list row is sent to every member at every
// login and leave, so a long name costs the whole room.
inline constexpr std::size_t kMaxNicknameBytes = 64;

// Bound on one connection's unsent bytes: past it the connection is a slow
// consumer and gets the error event (send kind). The wire's shared bound,
// which the online list of a full room fits and clients read lists up to.
inline constexpr std::size_t kSendQueueLimit = kSendQueueBound;

// Bound on a private message as its recipient gets it, up to its ESC: the
// bound a host on its defaults takes for one message, so that a private
// message may be as long as a chat line and no longer. The sender's name and
// id make the delivery longer than what was sent; past the bound the sender
// is told it was too long instead.
inline constexpr std::size_t kPrivateMessageBound = kMessageBound;

// Bound on the replay one member is sent at its login: half the send queue's
// bound, so that a replay alone never makes its member a slow consumer.
// Older lines past it count as gone.
inline constexpr std::size_t kReplayByteLimit = kSendQueueLimit / 2;

// The smallest message rate a flood bound may have, short of none (0): below
// one message in 1000 s a connection could hardly take part, so a smaller
// value is a slip, and a rate near zero would ask for a wait no timer holds.
inline constexpr double kMinFloodLimit = 0.001;

struct ServerLimits {
  // Longest message a client may send, up to its ESC: a chat line is typed by
  // a person; a longer message is dropped with one notice.
  std::size_t max_message = kMessageBound;  // --max-message
  // Messages per second each connection may send; 0 turns the bound off. A
  // connection over its rate is read later, so TCP pushes back on it.
  double flood_limit = 20;  // --flood-limit
  // The burst a connection may send at once, in seconds of its rate: a pasted
  // paragraph goes out whole. The same for the bounds in bytes below.
  double flood_burst_seconds = 5;
  // Bytes a second each connection may send; 0 turns the bound off. A person
  // types far less; the longest message (max_message) still goes out once a
  // second, and five of them at once.
  std::size_t flood_bytes = std::size_t{64} << 10;  // --flood-bytes
  // Bytes a second all the connections of one IPv4 address may send
  // together; 0 turns the bound off. Every line is relayed to every member,
  // so this is what one machine can make each member's queue take: half the
  // pace of a member reading at 1 MB/s, so that such a member keeps up with a
  // machine's connections at their full allowance, and the burst (five
  // seconds of it, 2.5 MiB) stays well inside its queue bound
  // (kSendQueueLimit).
  std::size_t flood_bytes_per_address = std::size_t{512} << 10;  // --flood-bytes-per-address
  // All send queues together, counted as the memory they hold; past it the
  // connection with the largest queue is the slow consumer.
  std::size_t max_queued = std::size_t{256} << 20;  // --max-queued
  // Connections at once (never more than the descriptors allow).
  std::size_t max_connections = 4096;  // --max-connections
  // Connections at once from one IPv4 address; 0 = no limit.
  std::size_t max_per_address = 16;  // --max-per-address
  // How long a message may stay unfinished before its connection is closed.
  std::chrono::seconds partial_timeout{60};  // --partial-timeout
  // Threads that put a large room's messages into the members' queues and
  // hand them to the system, the event loop's own among them; 0 = one per
  // core (up to kDefaultFanoutThreads); 1 = the loop's thread fills every
  // queue.
  std::size_t threads = 0;  // --threads
};

// The most fan-out threads: past this many, one line is split so finely
// that waking the threads costs more than they save, and a shared machine
// keeps cores for the members' own programs.
inline constexpr std::size_t kMostFanoutThreads = 16;
// The most taken from the cores when no number is asked for: on a 15-core
// machine, 8 threads filled and sent to a room of 1000 or of 10,000 as fast
// as 15 did (within 5 %; the members' own side was the limit), and each
// thread more holds about 0.3 MB (its stack and its allocator's arena).
inline constexpr std::size_t kDefaultFanoutThreads = 8;

}  // namespace chat
