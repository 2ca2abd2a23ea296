// SPDX-License-Identifier: MIT
// What a peer is replayed of the room's history once it has logged in.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "protocol/messages.h"
#include "server/chat_server.h"
#include "server/limits.h"

namespace chat {

namespace {

// A stored line as it may go on the wire: a CR or ESC (from a damaged store)
// would cut the message.
StampedLine Sendable(StampedLine line) {
  for (char& c : line.line) {
    if (c == '\r' || c == '\x1B') c = '?';
  }
  return line;
}

// A stored line replayed to a peer that did not say hello: a plain chat line
// with its time in front.
std::string LegacyReplayMessage(const StampedLine& line) {
  return ChatLineMessage(TimePrefix(line.time) + Sendable(line).line);
}

// A stored line replayed to a peer that said hello.
std::string StampedReplayMessage(const StampedLine& line) {
  return ReplayedLineMessage(Sendable(line));
}

}  // namespace

SharedBytes ChatServer::Replay(const Peer& peer) {
  const std::uint64_t last = history_->LastId();
  if (!peer.hello) return LastLines(peer, legacy_, LegacyReplayMessage, "");
  const Hello& asked = *peer.hello;
  if (asked.last_id && asked.room == history_->Room() && *asked.last_id <= last) {
    // A member of this room coming back: everything after what it has.
    const std::uint64_t since = *asked.last_id;
    std::vector<StampedLine> lines = history_->After(since);
    // Every id after `since` is a line the store holds or one gone: trimmed,
    // cleared, or handed out by a run that crashed before writing it. So the
    // member always learns how many it cannot have, exactly by the ids.
    const std::uint64_t held = std::min<std::uint64_t>(lines.size(), last - since);
    std::uint64_t gone = last - since - held;
    // The newest lines that fit the bound; older ones count as gone.
    std::vector<std::string> messages;
    std::size_t size = 0;
    std::erase_if(lines, [&](const StampedLine& line) { return HadLive(peer, line); });
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      std::string message = StampedReplayMessage(*line);
      if (size + message.size() > kReplayByteLimit) {
        gone += static_cast<std::uint64_t>(lines.rend() - line);
        break;
      }
      size += message.size();
      messages.push_back(std::move(message));
    }
    std::string bytes;
    bytes.reserve(size);
    for (auto message = messages.rbegin(); message != messages.rend(); ++message) bytes += *message;
    bytes += ReplayEndMessage(ReplayEnd{history_->Room(), last, gone});
    return std::make_shared<const std::string>(std::move(bytes));
  }
  return LastLines(peer, first_join_, StampedReplayMessage,
                   ReplayEndMessage(ReplayEnd{history_->Room(), last, 0}));
}

SharedBytes ChatServer::LastLines(const Peer& peer, ReplayCache& cache,
                                  std::string (*message)(const StampedLine& line),
                                  std::string_view end) {
  const std::uint64_t last = history_->LastId();
  const bool any_live = peer.live_from != 0 && peer.live_from <= last;
  if (!any_live && cache.bytes && cache.last_id == last) return cache.bytes;
  std::string bytes;
  for (const StampedLine& line : history_->Last(history_options_.replay)) {
    if (!HadLive(peer, line)) bytes += message(line);
  }
  bytes += end;
  auto lines = std::make_shared<const std::string>(std::move(bytes));
  if (!any_live) cache = {last, lines};
  return lines;
}

}  // namespace chat
