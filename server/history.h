// SPDX-License-Identifier: MIT
#pragma once

// What the server keeps of the room's chat lines, so that a member who comes
// back or joins late sees what was said. The server core uses the History
// port; MemoryHistory keeps the lines in memory (tests, a host that keeps
// none on disk); platform/ keeps them in a file.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/extension.h"

namespace chat {

// The operator's choices of what is kept and replayed.
struct HistoryOptions {
  // Lines kept; 0 keeps none and stores nothing. A day of a busy room fits,
  // and what a member replays on reconnect stays a few hundred kilobytes.
  std::size_t keep = 1000;  // --history
  // Days a line is kept: a week covers a member away over a weekend.
  int days = 7;  // --history-days
  // Lines a member of ours gets on a first join: a screenful and more, so
  // that a late joiner sees the question asked before it came.
  std::size_t replay = 50;  // --replay
  // Also send a peer that never asked the last `replay` lines, as plain
  // chat lines with their time in front.
  bool replay_to_all = false;  // --replay-to-all
};

// Seconds in a day, for HistoryOptions::days.
inline constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
// The longest --history-days: a century keeps everything a room will say,
// and the cut-off it gives stays far inside the clock's range.
inline constexpr int kMaxHistoryDays = 36500;

// The store of the room's lines, oldest first, each with an id above the line
// before it: one above, except where a store that crashed may have handed
// out ids it never wrote (those are skipped, never handed out again). Ids
// never go back within one Room(), cleared or not. The calls come from the
// event loop's thread; none of them waits on a disk.
class History {
 public:
  virtual ~History() = default;

  // A token of this store: a new one whenever the store starts afresh (a new
  // file, a store in memory), so that an id of another store is never taken
  // for one of this.
  virtual std::string Room() const = 0;
  // The id of the latest line appended; 0 before the first.
  virtual std::uint64_t LastId() const = 0;
  // Stores `text` (a chat line, Big5) said at `time` (seconds since 1970
  // UTC); returns its id, LastId() + 1 before the call.
  virtual std::uint64_t Append(std::int64_t time, std::string_view text) = 0;
  // The kept lines with an id above `id`, oldest first.
  virtual std::vector<StampedLine> After(std::uint64_t id) = 0;
  // The last `count` kept lines, oldest first.
  virtual std::vector<StampedLine> Last(std::size_t count) = 0;
  // The id of the oldest kept line; LastId() + 1 when none is kept.
  virtual std::uint64_t FirstId() = 0;
  // Keeps at most the last `keep` lines and none said before `oldest`.
  virtual void Trim(std::size_t keep, std::int64_t oldest) = 0;
  // Drops every line; ids go on from LastId().
  virtual void Clear() = 0;

 protected:
  History() = default;
  History(const History&) = delete;
  History& operator=(const History&) = delete;
};

// A random token for History::Room().
std::string NewRoomToken();

// The lines in memory, lost at exit.
class MemoryHistory : public History {
 public:
  // Keeps at most `keep` lines (0: none; ids still count up).
  explicit MemoryHistory(std::size_t keep);

  // Starts over from what a file held: `lines` (oldest first, ids rising,
  // none above `last_id`) are kept, within the bound, and the next id is
  // last_id + 1.
  void Resume(std::uint64_t last_id, std::vector<StampedLine> lines);

  std::string Room() const override { return room_; }
  std::uint64_t LastId() const override { return last_id_; }
  std::uint64_t Append(std::int64_t time, std::string_view text) override;
  std::vector<StampedLine> After(std::uint64_t id) override;
  std::vector<StampedLine> Last(std::size_t count) override;
  std::uint64_t FirstId() override;
  void Trim(std::size_t keep, std::int64_t oldest) override;
  void Clear() override { lines_.clear(); }

 private:
  const std::string room_;
  std::size_t keep_;
  std::uint64_t last_id_ = 0;
  std::deque<StampedLine> lines_;
};

}  // namespace chat
