// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QTimer>

#include "server/history.h"

struct sqlite3;
struct sqlite3_stmt;

namespace chat {

// The room's lines in an SQLite file (write-ahead log, prepared statements
// only, so no nickname or line can change a statement). Appends wait in
// memory and go to the file in one transaction at the end of the event
// loop's pass (under a flood, at most once per tenth of a second), so a
// flood never waits on the disk line by line; reads see them at once. Lives on the event loop's
// thread.
class SqliteHistory : public History {
 public:
  // Told once what went wrong with the file, in words (UTF-8), for the
  // server's notice route.
  using Reporter = std::function<void(const std::string& text)>;

  // The store at `path`: its folder created (0700) and the file (0600) when
  // missing. A file that cannot be opened or is damaged is renamed aside
  // (PATH.bad-YYYYMMDD-HHMMSS, never deleted), `report` is told once, and a
  // fresh file takes its place; when not even that works (or another program
  // holds the file), the lines are kept in memory. Never throws.
  static std::unique_ptr<History> Open(const std::string& path, const Reporter& report);

  // Writes what waits.
  ~SqliteHistory() override;

  std::string Room() const override { return room_; }
  std::uint64_t LastId() const override { return last_id_; }
  std::uint64_t Append(std::int64_t time, std::string_view text) override;
  std::vector<StampedLine> After(std::uint64_t id) override;
  std::vector<StampedLine> Last(std::size_t count) override;
  std::uint64_t FirstId() override;
  // The count applies at the next flush; an age bound that moved less than a
  // minute since it was last applied waits until it has.
  void Trim(std::size_t keep, std::int64_t oldest) override;
  void Clear() override;

  // Writes the lines that wait and applies the bounds, in one transaction.
  void Flush();

 private:
  struct Statements;
  SqliteHistory(sqlite3* db, std::string path, const Reporter& report);
  // Opens and checks the file; nullptr with `error` (and `code`, SQLite's)
  // when it cannot be used.
  static std::unique_ptr<SqliteHistory> TryOpen(const std::string& path, const Reporter& report,
                                                std::string& error, int& code);
  // Sets the file up and reads its room and last id; false with why (and
  // SQLite's primary result code).
  bool Load(std::string& error, int& code);
  std::vector<StampedLine> Rows(sqlite3_stmt* statement);
  // Tells the first failure of a run of them; `why` is SQLite's word for it.
  // Starts the flush timer, if it is not running.
  void ScheduleFlush();
  void Failed(const std::string& what, const std::string& why);

  sqlite3* const db_;  // owned
  const std::string path_;
  std::unique_ptr<Statements> statements_;
  Reporter report_;
  std::string room_;
  std::uint64_t last_id_ = 0;
  std::vector<StampedLine> pending_;  // appended, not yet in the file
  std::size_t keep_ = SIZE_MAX;       // no bound until Trim
  std::int64_t oldest_ = 0;
  bool trim_due_ = false;                        // a new bound to apply at the next flush
  std::int64_t applied_oldest_ = INT64_MIN / 2;  // the age bound as last applied
  bool failing_ = false;  // a write failed and was told; quiet until one works
  QTimer flush_timer_;    // the end of the pass, or of kFlushInterval since the last write
  std::chrono::steady_clock::time_point last_flush_{};
};

}  // namespace chat
