// SPDX-License-Identifier: MIT
#include "platform/sqlite_history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "protocol/messages.h"

namespace chat {

namespace {

// How long opening the file waits for another program's hold on it: the room
// is not open yet, no member waits, and a second program on the same file
// holds it for one short transaction at a time. The same at the end, when
// the loop has stopped and the last lines are written.
constexpr int kOpenBusyTimeoutMs = 2000;
// While the room runs, a held file is never waited for: the write is tried
// again later, and no relay waits for it.
constexpr int kRunningBusyTimeoutMs = 0;

// The least time between two writes: a lone line goes to the file at the end
// of its pass, a flood's lines in one transaction per interval, so that the
// disk sees ten writes a second however fast lines come; a crash loses at
// most that much.
constexpr std::chrono::milliseconds kFlushInterval{100};
// After a failed write, the next try waits this long, doubled after each
// failure up to kMaxRetry: a lock held for one transaction is over by the
// first retry, and a full disk costs one failed statement every few seconds.
constexpr std::chrono::milliseconds kFirstRetry{200};
// An operator who frees space sees the file catch up within this.
constexpr std::chrono::milliseconds kMaxRetry{5000};

// The schema's version, in the file's user_version. 0: the first files,
// whose meta table kept the last id written as 'last_id'. 1: it keeps
// 'reserved', the id no run has handed out any above.
constexpr int kSchemaVersion = 1;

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

// The first column of the one row of `sql`, as text (empty for NULL); false
// with SQLite's result when it gives no row.
bool ReadText(sqlite3* db, const char* sql, std::string& text, int& result) {
  Statement statement;
  if (!statement.Prepare(db, sql)) {
    result = sqlite3_errcode(db);
    return false;
  }
  result = sqlite3_step(statement.get());
  if (result != SQLITE_ROW) return false;
  const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  text = value != nullptr ? value : "";
  result = SQLITE_OK;
  return true;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Renames a database file with its log and index files; false with errno
// when the file itself could not be renamed.
bool RenameDatabase(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  for (const char* suffix : {"-wal", "-shm"}) {
    if (Exists(from + suffix)) ::rename((from + suffix).c_str(), (to + suffix).c_str());
  }
  return true;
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

// SQLite's word for `result`, with the system's when one lies under it (a
// disk I/O error is a full disk, a permission, ...).
std::string Cause(sqlite3* db, int result) {
  std::string cause = sqlite3_errstr(result);
  const int error = sqlite3_system_errno(db);
  if ((result & 0xFF) == SQLITE_IOERR && error != 0)
    cause += ": " + std::string(std::strerror(error));
  return cause;
}

// What SQLite says of a file it cannot read as a database of its own: only
// then is the file set aside.
bool Damaged(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

}  // namespace

struct SqliteHistory::Statements {
  Statement begin, commit, rollback, insert, trim, set_meta;
};

SqliteHistory::SqliteHistory(sqlite3* db, std::string path, std::size_t keep,
                             const Reporter& report)
    : db_(db),
      path_(std::move(path)),
      statements_(std::make_unique<Statements>()),
      report_(report),
      memory_(keep),
      keep_(keep),
      retry_(kFirstRetry) {
  flush_timer_.setSingleShot(true);
  QObject::connect(&flush_timer_, &QTimer::timeout, [this] { Flush(); });
}

SqliteHistory::~SqliteHistory() {
  if (loaded_) {
    sqlite3_busy_timeout(db_, kOpenBusyTimeoutMs);
    closing_ = true;
    Flush();
  }
  statements_.reset();
  sqlite3_close(db_);
}

std::unique_ptr<History> SqliteHistory::Open(const std::string& path, std::size_t keep,
                                             const Reporter& report) {
  std::string error;
  int code = SQLITE_OK;
  std::unique_ptr<SqliteHistory> unusable;
  if (auto store = TryOpen(path, keep, report, error, code, unusable)) return store;
  std::string text = "history file " + path + " cannot be used (" + error + ")";
  if (Damaged(code) && Exists(path)) {
    const std::string aside = AsideName(path);
    // Moved while SQLite still has it open: its close deletes the log of the
    // file it had, which may hold the damaged file's last lines.
    const bool moved = RenameDatabase(path, aside);
    unusable.reset();
    if (moved) {
      text += "; kept as " + aside;
      std::string again;
      if (auto store = TryOpen(path, keep, report, again, code, unusable)) {
        store->Tell(text + "; starting a fresh history");
        return store;
      }
      text += "; a fresh file cannot be made either (" + again + ")";
    } else {
      text += "; it cannot be moved aside either (" + std::string(std::strerror(errno)) + ")";
    }
  } else {
    text += "; the file is left as it is and used at the next start";
  }
  report(text + "; the room's lines are kept in memory only until the server stops");
  return std::make_unique<MemoryHistory>(keep);
}

std::unique_ptr<SqliteHistory> SqliteHistory::TryOpen(const std::string& path, std::size_t keep,
                                                      const Reporter& report, std::string& error,
                                                      int& code,
                                                      std::unique_ptr<SqliteHistory>& unusable) {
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
  std::unique_ptr<SqliteHistory> store(new SqliteHistory(db, path, keep, report));
  if (!store->Load(error, code)) {
    unusable = std::move(store);
    return nullptr;
  }
  return store;
}

bool SqliteHistory::Load(std::string& error, int& code) {
  sqlite3_busy_timeout(db_, kOpenBusyTimeoutMs);
  const auto failed = [&](int result) {
    code = result & 0xFF;
    error = Cause(db_, result);
    return false;
  };
  // The write-ahead log lets a write go without rewriting the file, and
  // another program read while we write; with it, NORMAL syncs at
  // checkpoints only: a crash keeps the file whole, a power cut may lose the
  // last lines. A file that stays in another mode (a file system without
  // shared memory) is synced at every write instead, which keeps it whole.
  std::string mode;
  int result = SQLITE_OK;
  if (!ReadText(db_, "PRAGMA journal_mode=WAL", mode, result)) return failed(result);
  const bool wal = mode == "wal";
  if (const int r = RunOnce(db_, wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL");
      r != SQLITE_OK) {
    return failed(r);
  }
  std::string verdict;
  if (!ReadText(db_, "PRAGMA quick_check", verdict, result)) return failed(result);
  if (verdict != "ok") {
    error = "damaged: " + verdict;
    code = SQLITE_CORRUPT;
    return false;
  }
  if (!SetUpSchema(error, code)) return false;

  Statements& s = *statements_;
  const bool prepared =
      s.begin.Prepare(db_, "BEGIN IMMEDIATE") && s.commit.Prepare(db_, "COMMIT") &&
      s.rollback.Prepare(db_, "ROLLBACK") &&
      s.insert.Prepare(db_, "INSERT OR REPLACE INTO line(id, time, text) VALUES(?1, ?2, ?3)") &&
      s.trim.Prepare(db_, "DELETE FROM line WHERE id < ?1") &&
      s.set_meta.Prepare(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
  if (!prepared) return failed(sqlite3_errcode(db_));

  Statement read;
  if (!read.Prepare(db_,
                    "SELECT (SELECT value FROM meta WHERE key = 'room'), "
                    "max(coalesce((SELECT max(id) FROM line), 0), "
                    "coalesce((SELECT value FROM meta WHERE key = 'reserved'), 0))")) {
    return failed(sqlite3_errcode(db_));
  }
  if (result = sqlite3_step(read.get()); result != SQLITE_ROW) return failed(result);
  const auto* room = reinterpret_cast<const char*>(sqlite3_column_text(read.get(), 0));
  // Every id the last run may have handed out is at most what it reserved.
  const auto last_id = static_cast<std::uint64_t>(sqlite3_column_int64(read.get(), 1));
  room_ = room != nullptr && *room != '\0' ? room : NewRoomToken();
  room_unwritten_ = room == nullptr || *room == '\0';
  reserved_ = last_id;

  Statement last;
  if (!last.Prepare(db_,
                    "SELECT id, time, text FROM (SELECT id, time, text FROM line "
                    "ORDER BY id DESC LIMIT ?1) ORDER BY id")) {
    return failed(sqlite3_errcode(db_));
  }
  sqlite3_bind_int64(last.get(), 1,
                     static_cast<std::int64_t>(std::min<std::size_t>(keep_, INT64_MAX)));
  std::vector<StampedLine> lines;
  while ((result = sqlite3_step(last.get())) == SQLITE_ROW) {
    StampedLine& line = lines.emplace_back();
    line.id = static_cast<std::uint64_t>(sqlite3_column_int64(last.get(), 0));
    line.time = sqlite3_column_int64(last.get(), 1);
    const void* text = sqlite3_column_blob(last.get(), 2);
    line.line.assign(static_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(last.get(), 2)));
  }
  if (result != SQLITE_DONE) return failed(result);
  memory_.Resume(last_id, std::move(lines));
  loaded_ = true;

  // The room takes its reservation before its first line; a file that does
  // not take it now is written later, and its first line changes the room.
  Flush();
  sqlite3_busy_timeout(db_, kRunningBusyTimeoutMs);
  if (!wal) Tell("history file " + path_ + " keeps no write-ahead log (journal mode " + mode + ")");
  return true;
}

bool SqliteHistory::SetUpSchema(std::string& error, int& code) {
  const auto failed = [&](int result) {
    RunOnce(db_, "ROLLBACK");
    code = result & 0xFF;
    error = Cause(db_, result);
    return false;
  };
  std::string text;
  int result = SQLITE_OK;
  if (!ReadText(db_, "PRAGMA user_version", text, result)) return failed(result);
  const int version = std::atoi(text.c_str());
  if (version == kSchemaVersion) return true;
  if (version > kSchemaVersion) {
    error = "made by a newer program (schema " + text + ")";
    code = SQLITE_CANTOPEN;
    return false;
  }
  if (!ReadText(db_, "SELECT count(*) FROM sqlite_schema WHERE name = 'line'", text, result)) {
    return failed(result);
  }
  const bool fresh = text == "0";
  if (result = RunOnce(db_, "BEGIN IMMEDIATE"); result != SQLITE_OK) return failed(result);
  std::vector<const char*> steps;
  if (fresh) {
    steps = {"CREATE TABLE line(id INTEGER PRIMARY KEY, time INTEGER NOT NULL, text BLOB NOT NULL)",
             "CREATE TABLE meta(key TEXT PRIMARY KEY, value NOT NULL)"};
  } else {
    // 0 to 1: the last id written is the bound of the ids that run handed out.
    steps = {"CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value NOT NULL)",
             "UPDATE meta SET key = 'reserved' WHERE key = 'last_id'"};
  }
  steps.push_back("PRAGMA user_version = 1");
  static_assert(kSchemaVersion == 1, "the last step sets the schema's version");
  for (const char* sql : steps) {
    if (result = RunOnce(db_, sql); result != SQLITE_OK) return failed(result);
  }
  if (result = RunOnce(db_, "COMMIT"); result != SQLITE_OK) return failed(result);
  return true;
}

std::uint64_t SqliteHistory::Append(std::int64_t time, std::string_view text) {
  const std::uint64_t id = memory_.Append(time, text);
  if (id > reserved_ && !room_unwritten_) {
    // The file cannot show that this id was never handed out before (it has
    // not taken a reservation this long): a room of its own makes sure that
    // no member ever holds this id for another line.
    room_ = NewRoomToken();
    room_unwritten_ = true;
    Tell("history file " + path_ +
         " has not taken the room's ids in time; the room changes its token, and members who "
         "come back are shown its last lines");
  }
  pending_.push_back(StampedLine{std::string(text), id, time});
  if (pending_.size() > keep_) {
    pending_.pop_front();
    ++lost_;
  }
  ScheduleFlush();
  return id;
}

void SqliteHistory::Trim(std::size_t keep, std::int64_t oldest) {
  keep_ = keep;
  memory_.Trim(keep, oldest);
  while (pending_.size() > keep_) {
    pending_.pop_front();
    ++lost_;
  }
  if (Due()) ScheduleFlush();
}

void SqliteHistory::Clear() {
  memory_.Clear();
  pending_.clear();
  ScheduleFlush();
}

bool SqliteHistory::Due() {
  return !pending_.empty() || room_unwritten_ || reserved_ <= memory_.LastId() ||
         memory_.FirstId() > trimmed_below_ || (closing_ && reserved_ != memory_.LastId());
}

void SqliteHistory::ScheduleFlush() {
  if (flush_timer_.isActive() || failing_) return;
  const auto since = std::chrono::steady_clock::now() - last_flush_;
  flush_timer_.start(since >= kFlushInterval
                         ? std::chrono::milliseconds(0)
                         : std::chrono::ceil<std::chrono::milliseconds>(kFlushInterval - since));
}

bool SqliteHistory::Flush() {
  flush_timer_.stop();
  if (!Due()) return true;
  last_flush_ = std::chrono::steady_clock::now();
  Statements& s = *statements_;
  const std::uint64_t last_id = memory_.LastId();
  // The last write of a run gives back what it did not use: the next start
  // goes on from the last id, not past it.
  const std::uint64_t reserve = closing_ ? last_id : last_id + kIdReserve;
  const std::uint64_t first = memory_.FirstId();
  bool ok = Run(s.begin.get()) == SQLITE_OK;
  for (const StampedLine& line : pending_) {
    if (!ok) break;
    if (line.id < first) continue;  // trimmed before it was written
    ok = Run(s.insert.get(), static_cast<std::int64_t>(line.id), line.time,
             std::string_view(line.line)) == SQLITE_OK;
  }
  if (ok) ok = Run(s.trim.get(), static_cast<std::int64_t>(first)) == SQLITE_OK;
  if (ok && room_unwritten_)
    ok = Run(s.set_meta.get(), "room", std::string_view(room_)) == SQLITE_OK;
  if (ok) ok = Run(s.set_meta.get(), "reserved", static_cast<std::int64_t>(reserve)) == SQLITE_OK;
  if (ok) ok = Run(s.commit.get()) == SQLITE_OK;
  if (!ok) {
    const std::string why = Cause(db_, sqlite3_extended_errcode(db_));
    Run(s.rollback.get());
    if (!failing_) {
      failing_ = true;
      Tell("history file " + path_ + " cannot be written (" + why + "); " +
           std::to_string(pending_.size()) +
           " lines wait in memory and are written once it can be");
    }
    if (!closing_) {
      flush_timer_.start(retry_);
      retry_ = std::min(retry_ * 2, kMaxRetry);
    }
    return false;
  }
  const std::size_t written = pending_.size();
  pending_.clear();
  reserved_ = reserve;
  trimmed_below_ = first;
  room_unwritten_ = false;
  retry_ = kFirstRetry;
  if (failing_) {
    failing_ = false;
    std::string text = "history file " + path_ + " is written again: " + std::to_string(written) +
                       " lines that waited are in it";
    if (lost_ > 0) text += ", " + std::to_string(lost_) + " older ones fell off the full queue";
    Tell(text);
  }
  lost_ = 0;
  return true;
}

void SqliteHistory::Tell(std::string text) {
  if (!report_ || closing_) return;
  QTimer::singleShot(0, &context_, [report = report_, text = std::move(text)] { report(text); });
}

std::string PortHistoryFile(const std::string& folder, int port) {
  const std::string file = folder + "/history-" + std::to_string(port) + ".sqlite3";
  const std::string shared = folder + "/history.sqlite3";
  if (port == kDefaultPort && !Exists(file) && Exists(shared)) RenameDatabase(shared, file);
  return file;
}

}  // namespace chat
