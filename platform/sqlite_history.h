// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QTimer>

#include "server/history.h"

struct sqlite3;
struct sqlite3_stmt;

namespace chat {

// The room's lines in memory, with an SQLite file as their journal
// (write-ahead log, prepared statements only, so no nickname or line can
// change a statement). Every read is served from memory; appends wait in
// memory and go to the file in one transaction at the end of the event
// loop's pass (under a flood, at most once per kFlushInterval). A write never
// waits for the disk or for another program's lock: what the file does not
// take stays queued (within the kept count) and is tried again after a
// growing interval. Ids are reserved ahead in the file, so that a run that
// crashed before writing its last lines never has its ids handed out again.
// Lives on the event loop's thread.
class SqliteHistory : public History {
 public:
  // Told what happens to the file, in words (UTF-8), for the server's notice
  // route: once when it cannot be used or written (the cause, and how many
  // lines wait), once when writing works again (how many were written).
  // Called from the event loop, never from inside a call of this store.
  using Reporter = std::function<void(const std::string& text)>;

  // The store at `path`, keeping the last `keep` lines: its folder created
  // (0700) and the file (0600) when missing. Only a file SQLite reports as
  // damaged (corrupt, not a database, or failing its check) is renamed aside
  // with its log and index (PATH.bad-YYYYMMDD-HHMMSS, never deleted) and a
  // fresh file takes its place. A file that cannot be used for any other
  // reason (a permission, a read-only folder, a full disk, another program's
  // lock, a newer program's file) is left as it is, `report` is told once, and
  // the lines are kept in memory until the server stops; the next start uses
  // the file. Never throws.
  static std::unique_ptr<History> Open(const std::string& path, std::size_t keep,
                                       const Reporter& report);

  // Ids reserved in the file ahead of the last one handed out, renewed with
  // every write. A run that crashes has handed out at most these past what
  // the file holds, so the next run starts above them; a run whose file has
  // not taken a write for this many lines changes its room. Many seconds of
  // the heaviest flood a room takes between two writes, and few enough that a
  // member back after a crash is told a gone count near the lines it missed.
  static constexpr std::uint64_t kIdReserve = 1000;

  // Writes what waits, waiting a little for another program's lock (the loop
  // has ended, no member waits), and gives back the ids reserved but not used.
  ~SqliteHistory() override;

  std::string Room() const override { return room_; }
  std::uint64_t LastId() const override { return memory_.LastId(); }
  std::uint64_t Append(std::int64_t time, std::string_view text) override;
  std::vector<StampedLine> After(std::uint64_t id) override { return memory_.After(id); }
  std::vector<StampedLine> Last(std::size_t count) override { return memory_.Last(count); }
  std::uint64_t FirstId() override { return memory_.FirstId(); }
  // The file follows at the next write.
  void Trim(std::size_t keep, std::int64_t oldest) override;
  void Clear() override;

  // Writes the lines that wait and the bounds, in one transaction, now;
  // false when the file did not take them (they still wait).
  bool Flush();
  // Lines appended and not yet in the file.
  std::size_t Waiting() const { return pending_.size(); }

 private:
  struct Statements;
  SqliteHistory(sqlite3* db, std::string path, std::size_t keep, const Reporter& report);
  // Opens and checks the file; nullptr with `error` (and `code`, SQLite's
  // primary result code) when it cannot be used, and the connection that
  // found so, still open, in `unusable`.
  static std::unique_ptr<SqliteHistory> TryOpen(const std::string& path, std::size_t keep,
                                                const Reporter& report, std::string& error,
                                                int& code,
                                                std::unique_ptr<SqliteHistory>& unusable);
  // Sets the file up (its schema, upgraded when older) and reads its room,
  // its ids and its last lines; false with why (and SQLite's code).
  bool Load(std::string& error, int& code);
  bool SetUpSchema(std::string& error, int& code);
  // Whether the file lags behind memory.
  bool Due();
  // Starts the write timer, if it is not running and no retry waits.
  void ScheduleFlush();
  // Posts `text` to the reporter, so that a box it shows cannot run a loop
  // inside a call of this store.
  void Tell(std::string text);

  sqlite3* const db_;  // owned
  const std::string path_;
  std::unique_ptr<Statements> statements_;
  Reporter report_;
  std::string room_;
  MemoryHistory memory_;               // the truth: every read is served from it
  std::deque<StampedLine> pending_;    // appended, not yet in the file
  std::size_t keep_;                   // bound of memory_ and of pending_
  std::uint64_t lost_ = 0;             // fell off a full queue since the file last took a write
  std::uint64_t reserved_ = 0;         // ids up to this are reserved in the file
  std::uint64_t trimmed_below_ = 0;    // the file holds no line below this id
  bool room_unwritten_ = false;        // room_ is not yet the file's
  bool failing_ = false;               // a write failed and was told; quiet until one works
  bool loaded_ = false;                // Load went through: the statements are there
  bool closing_ = false;               // the last write gives the spare ids back
  std::chrono::milliseconds retry_{};  // the wait before the next try, while failing
  QObject context_;                    // of the posted reports
  QTimer flush_timer_;  // the end of the pass, kFlushInterval since the last write, or a retry
  std::chrono::steady_clock::time_point last_flush_{};
};

// The file of the room on `port` in `folder`: history-PORT.sqlite3. For the
// default port, a history.sqlite3 left there by a program that kept one file
// for every room is renamed to it (with its log and index) when it has none
// yet, so that room keeps its lines.
std::string PortHistoryFile(const std::string& folder, int port);

}  // namespace chat
