// SPDX-License-Identifier: MIT
#include "platform/sqlite_history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

namespace chat {

namespace {

// How long a statement waits for another program's hold on the file before
// it gives up: a second program on the same file holds it for one short
// transaction at a time.
constexpr int kBusyTimeoutMs = 2000;

// How far the age bound moves before the old lines are looked for again: a
// line kept a minute past its days harms nobody, and most flushes then cost
// their inserts only.
constexpr std::int64_t kAgeTrimStepSeconds = 60;

// The least time between two writes: a lone line goes to the file at the end
// of its pass, a flood's lines in one transaction per interval, so that the
// disk sees ten writes a second however fast lines come; a crash loses at
// most that much.
constexpr std::chrono::milliseconds kFlushInterval{100};

// Owns one prepared statement.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(statement_); }

  bool Prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) ==
           SQLITE_OK;
  }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// Binds `values` in order from parameter 1; texts as blobs (the lines are
// bytes, not UTF-8).
void Bind(sqlite3_stmt* s, int index, std::int64_t value) { sqlite3_bind_int64(s, index, value); }
// A key of the meta table: text.
void Bind(sqlite3_stmt* s, int index, const char* key) {
  sqlite3_bind_text(s, index, key, -1, SQLITE_STATIC);
}
void Bind(sqlite3_stmt* s, int index, std::string_view value) {
  sqlite3_bind_blob(s, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

// Runs `statement` to its end with `values` bound; the SQLite result.
template <class... Values>
int Run(sqlite3_stmt* statement, const Values&... values) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  int index = 0;
  (Bind(statement, ++index, values), ...);
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  sqlite3_reset(statement);
  return result == SQLITE_DONE ? SQLITE_OK : result;
}

// One fixed statement, prepared, run and dropped (the schema, the pragmas).
int RunOnce(sqlite3* db, const char* sql) {
  Statement statement;
  if (!statement.Prepare(db, sql)) return sqlite3_errcode(db);
  return Run(statement.get());
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Makes the folders of `path` (0700), as mkdir -p does; false with errno.
bool MakeFolders(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string folder = path.substr(0, at);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string AsideName(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string aside = path + ".bad-" + stamp;
  // Never over an earlier one.
  for (int n = 2; Exists(aside); ++n) aside = path + ".bad-" + stamp + "-" + std::to_string(n);
  return aside;
}

}  // namespace

struct SqliteHistory::Statements {
  Statement begin, commit, rollback, insert, after, last, first, trim_count, trim_age, clear,
      set_meta;
};

SqliteHistory::SqliteHistory(sqlite3* db, std::string path, const Reporter& report)
    : db_(db),
      path_(std::move(path)),
      statements_(std::make_unique<Statements>()),
      report_(report) {
  flush_timer_.setSingleShot(true);
  QObject::connect(&flush_timer_, &QTimer::timeout, [this] { Flush(); });
}

SqliteHistory::~SqliteHistory() {
  Flush();
  statements_.reset();
  sqlite3_close(db_);
}

std::unique_ptr<History> SqliteHistory::Open(const std::string& path, const Reporter& report) {
  std::string error;
  int code = SQLITE_OK;
  if (auto store = TryOpen(path, report, error, code)) return store;
  std::string text = "history file " + path + " cannot be used (" + error + ")";
  // Another program holding the file is no damage: it stays where it is.
  if (code != SQLITE_BUSY && code != SQLITE_LOCKED && Exists(path)) {
    const std::string aside = AsideName(path);
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      for (const char* suffix : {"-wal", "-shm"}) {
        if (Exists(path + suffix)) ::rename((path + suffix).c_str(), (aside + suffix).c_str());
      }
      text += "; kept as " + aside;
      std::string again;
      if (auto store = TryOpen(path, report, again, code)) {
        report(text + "; starting a fresh history");
        return store;
      }
      text += "; a fresh file cannot be made either (" + again + ")";
    } else {
      text += "; it cannot be moved aside either (" + std::string(std::strerror(errno)) + ")";
    }
  }
  report(text + "; the room's lines are kept in memory only until the server stops");
  return std::make_unique<MemoryHistory>(HistoryOptions{}.keep);
}

std::unique_ptr<SqliteHistory> SqliteHistory::TryOpen(const std::string& path,
                                                      const Reporter& report, std::string& error,
                                                      int& code) {
  if (!MakeFolders(path)) {
    error = std::strerror(errno);
    code = SQLITE_CANTOPEN;
    return nullptr;
  }
  // Created here so that it is only ever the owner's; SQLite gives its log
  // and index files the same mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    code = SQLITE_CANTOPEN;
    return nullptr;
  }
  ::close(fd);
  sqlite3* db = nullptr;
  code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (code != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<SqliteHistory> store(new SqliteHistory(db, path, report));
  if (!store->Load(error, code)) return nullptr;
  return store;
}

bool SqliteHistory::Load(std::string& error, int& code) {
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // `result`: what the failed call returned (a finalize after it resets the
  // connection's own code).
  const auto failed = [&](int result = SQLITE_ERROR) {
    code = result & 0xFF;
    error = sqlite3_errstr(result);
    return false;
  };
  const auto prepare_failed = [&] { return failed(sqlite3_errcode(db_)); };
  // The write-ahead log lets a write go without rewriting the file; with it,
  // NORMAL syncs at checkpoints only: a crash keeps the file whole, a power
  // cut may lose the last lines.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    if (const int result = RunOnce(db_, sql); result != SQLITE_OK) return failed(result);
  }
  Statement check;
  if (!check.Prepare(db_, "PRAGMA quick_check")) return prepare_failed();
  if (const int result = sqlite3_step(check.get()); result != SQLITE_ROW) return failed(result);
  const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
  if (verdict == nullptr || std::strcmp(verdict, "ok") != 0) {
    error = std::string("damaged: ") + (verdict ? verdict : "?");
    code = SQLITE_CORRUPT;
    return false;
  }
  for (const char* sql :
       {"CREATE TABLE IF NOT EXISTS line(id INTEGER PRIMARY KEY, "
        "time INTEGER NOT NULL, text BLOB NOT NULL)",
        "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value NOT NULL)"}) {
    if (const int result = RunOnce(db_, sql); result != SQLITE_OK) return failed(result);
  }
  Statements& s = *statements_;
  const bool prepared =
      s.begin.Prepare(db_, "BEGIN IMMEDIATE") && s.commit.Prepare(db_, "COMMIT") &&
      s.rollback.Prepare(db_, "ROLLBACK") &&
      s.insert.Prepare(db_, "INSERT INTO line(id, time, text) VALUES(?1, ?2, ?3)") &&
      s.after.Prepare(db_, "SELECT id, time, text FROM line WHERE id > ?1 ORDER BY id") &&
      s.last.Prepare(db_,
                     "SELECT id, time, text FROM (SELECT id, time, text FROM line "
                     "ORDER BY id DESC LIMIT ?1) ORDER BY id") &&
      s.first.Prepare(db_, "SELECT min(id) FROM line") &&
      s.trim_count.Prepare(db_, "DELETE FROM line WHERE id <= ?1") &&
      // Lines come in time order, so the old ones are those below the first
      // recent one: the scan stops there.
      s.trim_age.Prepare(db_,
                         "DELETE FROM line WHERE id < coalesce((SELECT id FROM line "
                         "WHERE time >= ?1 ORDER BY id LIMIT 1), ?2)") &&
      s.clear.Prepare(db_, "DELETE FROM line") &&
      s.set_meta.Prepare(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
  if (!prepared) return prepare_failed();

  Statement read;
  if (!read.Prepare(db_,
                    "SELECT (SELECT value FROM meta WHERE key = 'room'), "
                    "max(coalesce((SELECT max(id) FROM line), 0), "
                    "coalesce((SELECT value FROM meta WHERE key = 'last_id'), 0))") ||
      sqlite3_step(read.get()) != SQLITE_ROW) {
    return prepare_failed();
  }
  const auto* room = reinterpret_cast<const char*>(sqlite3_column_text(read.get(), 0));
  last_id_ = static_cast<std::uint64_t>(sqlite3_column_int64(read.get(), 1));
  if (room != nullptr && *room != '\0') {
    room_ = room;
    return true;
  }
  room_ = NewRoomToken();
  if (const int result = Run(s.set_meta.get(), "room", std::string_view(room_));
      result != SQLITE_OK) {
    return failed(result);
  }
  return true;
}

std::uint64_t SqliteHistory::Append(std::int64_t time, std::string_view text) {
  pending_.push_back(StampedLine{std::string(text), ++last_id_, time});
  ScheduleFlush();
  return last_id_;
}

void SqliteHistory::Trim(std::size_t keep, std::int64_t oldest) {
  // The age bound moves with every line said: it is applied again once it
  // has moved a step.
  if (keep != keep_ || oldest >= applied_oldest_ + kAgeTrimStepSeconds) trim_due_ = true;
  keep_ = keep;
  oldest_ = oldest;
  if (trim_due_) ScheduleFlush();
}

void SqliteHistory::ScheduleFlush() {
  if (flush_timer_.isActive()) return;
  const auto since = std::chrono::steady_clock::now() - last_flush_;
  flush_timer_.start(since >= kFlushInterval
                         ? std::chrono::milliseconds(0)
                         : std::chrono::ceil<std::chrono::milliseconds>(kFlushInterval - since));
}

void SqliteHistory::Flush() {
  flush_timer_.stop();
  if (pending_.empty() && !trim_due_) return;
  last_flush_ = std::chrono::steady_clock::now();
  Statements& s = *statements_;
  bool ok = Run(s.begin.get()) == SQLITE_OK;
  for (const StampedLine& line : pending_) {
    if (!ok) break;
    ok = Run(s.insert.get(), static_cast<std::int64_t>(line.id), line.time,
             std::string_view(line.line)) == SQLITE_OK;
  }
  if (ok && keep_ < last_id_) {
    ok = Run(s.trim_count.get(), static_cast<std::int64_t>(last_id_ - keep_)) == SQLITE_OK;
  }
  if (ok && trim_due_) {
    ok = Run(s.trim_age.get(), oldest_, static_cast<std::int64_t>(last_id_ + 1)) == SQLITE_OK;
    applied_oldest_ = oldest_;
  }
  if (ok) {
    ok = Run(s.set_meta.get(), "last_id", static_cast<std::int64_t>(last_id_)) == SQLITE_OK;
  }
  if (ok) ok = Run(s.commit.get()) == SQLITE_OK;
  pending_.clear();
  trim_due_ = false;
  if (!ok) {
    // Rolled back before the report: telling may run a nested event loop.
    const std::string why = sqlite3_errmsg(db_);
    Run(s.rollback.get());
    Failed("cannot be written", why);
    return;
  }
  failing_ = false;
}

void SqliteHistory::Failed(const std::string& what, const std::string& why) {
  if (failing_) return;
  failing_ = true;
  if (report_) report_("history file " + path_ + " " + what + " (" + why + ")");
}

std::vector<StampedLine> SqliteHistory::Rows(sqlite3_stmt* statement) {
  std::vector<StampedLine> lines;
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    StampedLine& line = lines.emplace_back();
    line.id = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
    line.time = sqlite3_column_int64(statement, 1);
    const void* text = sqlite3_column_blob(statement, 2);
    line.line.assign(static_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, 2)));
  }
  if (result != SQLITE_DONE) Failed("cannot be read", sqlite3_errmsg(db_));
  sqlite3_reset(statement);
  return lines;
}

std::vector<StampedLine> SqliteHistory::After(std::uint64_t id) {
  Flush();
  sqlite3_stmt* const statement = statements_->after.get();
  sqlite3_bind_int64(statement, 1, static_cast<std::int64_t>(id));
  return Rows(statement);
}

std::vector<StampedLine> SqliteHistory::Last(std::size_t count) {
  Flush();
  sqlite3_stmt* const statement = statements_->last.get();
  sqlite3_bind_int64(statement, 1, static_cast<std::int64_t>(count));
  return Rows(statement);
}

std::uint64_t SqliteHistory::FirstId() {
  Flush();
  sqlite3_stmt* const statement = statements_->first.get();
  std::uint64_t first = last_id_ + 1;
  if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
    first = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
  }
  sqlite3_reset(statement);
  return first;
}

void SqliteHistory::Clear() {
  Flush();
  if (Run(statements_->clear.get()) != SQLITE_OK) Failed("cannot be cleared", sqlite3_errmsg(db_));
}

}  // namespace chat
