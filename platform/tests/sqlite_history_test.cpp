// SPDX-License-Identifier: MIT
// The room's lines in a real SQLite file in a temporary folder: what a
// restart finds, what is written when, the file's mode and bounds, and a file
// that cannot be used.

#include "platform/sqlite_history.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include "protocol/messages.h"

#include "testsupport/event_loop.h"
#include "testsupport/held_database.h"

namespace chat::test {
namespace {

namespace fs = std::filesystem;

class SqliteHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    char folder[] = "/tmp/chat-history-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/state/history.sqlite3";
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::unique_ptr<History> Open(const std::string& path, std::size_t keep = HistoryOptions{}.keep) {
    return SqliteHistory::Open(path, keep,
                               [this](const std::string& text) { reports_.push_back(text); });
  }
  std::unique_ptr<History> Open() { return Open(path_); }
  // The store with the file; fails the test when it is in memory only.
  static SqliteHistory* File(const std::unique_ptr<History>& history) {
    auto* store = dynamic_cast<SqliteHistory*>(history.get());
    EXPECT_NE(store, nullptr) << "in memory only";
    return store;
  }
  // Runs the loop until `count` reports have come (the store posts them).
  bool Reported(std::size_t count) {
    return RunUntil([&] { return reports_.size() >= count; }, std::chrono::seconds(20));
  }

  // The first column of the one row of `sql`, as another program reads the
  // file (empty for none).
  std::string Query(const std::string& sql, const std::string& path = {}) const {
    sqlite3* db = nullptr;
    const std::string& file = path.empty() ? path_ : path;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    std::string value;
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
  }
  // The lines in the file as another program reads them.
  int RowsOnDisk() const { return std::stoi("0" + Query("SELECT count(*) FROM line")); }
  // Runs `sql` on the file as another program does.
  void Execute(const std::string& sql) const {
    fs::create_directories(fs::path(path_).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_free(error);
    sqlite3_close(db);
  }
  static std::string Contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  // What a kill -9 leaves: the file and its log as they are now, copied to
  // `copy`, where no later write of the running store reaches.
  void CopyAsCrashed(const std::string& copy) const {
    for (const char* suffix : {"", "-wal"}) {
      if (fs::exists(path_ + suffix)) fs::copy_file(path_ + suffix, copy + suffix);
    }
  }
  // The folder's entries other than the store itself, and other than the
  // log and index files of any.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(path_).parent_path())) {
      const std::string name = entry.path().filename();
      if (name != "history.sqlite3" && !name.ends_with("-wal") && !name.ends_with("-shm")) {
        names.push_back(name);
      }
    }
    return names;
  }

  std::string folder_;
  std::string path_;
  std::vector<std::string> reports_;
};

TEST_F(SqliteHistoryTest, ARestartFindsTheLinesTheRoomAndTheIds) {
  std::string room;
  {
    std::unique_ptr<History> history = Open();
    ASSERT_NE(dynamic_cast<SqliteHistory*>(history.get()), nullptr);
    room = history->Room();
    history->Append(100, "one");
    history->Append(101, std::string("tw\0o\xBB\xA1", 6));
  }
  std::unique_ptr<History> history = Open();
  EXPECT_EQ(history->Room(), room);
  EXPECT_EQ(history->LastId(), 2u);
  EXPECT_EQ(history->Last(5),
            (std::vector<StampedLine>{{"one", 1, 100}, {std::string("tw\0o\xBB\xA1", 6), 2, 101}}));
  EXPECT_EQ(history->Append(102, "three"), 3u);
  EXPECT_EQ(history->After(1), (std::vector<StampedLine>{{std::string("tw\0o\xBB\xA1", 6), 2, 101},
                                                         {"three", 3, 102}}));
  EXPECT_EQ(reports_, std::vector<std::string>{});
}

TEST_F(SqliteHistoryTest, AppendsReachTheFileOncePerPassAndTheFileIsTheOwnersOnly) {
  std::unique_ptr<History> history = Open();
  EXPECT_EQ(RowsOnDisk(), 0);
  for (int i = 0; i < 100; ++i) history->Append(i, "line");
  EXPECT_EQ(RowsOnDisk(), 0) << "written before the pass ended";
  EXPECT_EQ(history->Last(1).size(), 1u) << "reads see what waits";
  history->Append(100, "more");
  RunUntil([&] { return RowsOnDisk() == 101; });
  EXPECT_EQ(RowsOnDisk(), 101);

  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SqliteHistoryTest, TrimKeepsTheNewestAndTheRecentAndClearKeepsCounting) {
  {
    std::unique_ptr<History> history = Open();
    for (int i = 1; i <= 10; ++i) history->Append(1000 + i, "l" + std::to_string(i));
    history->Trim(4, 0);
    EXPECT_EQ(history->FirstId(), 7u);
    history->Trim(4, 1009);
    EXPECT_EQ(history->Last(10), (std::vector<StampedLine>{{"l9", 9, 1009}, {"l10", 10, 1010}}));
    ASSERT_TRUE(File(history)->Flush());
    EXPECT_EQ(RowsOnDisk(), 2) << "the file follows the bounds";
    history->Trim(4, 2000);
    EXPECT_EQ(history->Last(10), std::vector<StampedLine>{});
    EXPECT_EQ(history->FirstId(), 11u);
  }
  EXPECT_EQ(RowsOnDisk(), 0);
  std::unique_ptr<History> history = Open();
  EXPECT_EQ(history->LastId(), 10u) << "ids go on after every line was trimmed";
  history->Append(3000, "x");
  history->Clear();
  EXPECT_EQ(history->Last(10), std::vector<StampedLine>{});
  EXPECT_EQ(history->Append(3001, "y"), 12u);
}

// A file that is not a database: one report, the file kept aside with what
// it held and with its log and index, and a fresh store in its place.
TEST_F(SqliteHistoryTest, ADamagedFileIsMovedAsideWithItsLogAndAFreshOneStarts) {
  fs::create_directories(fs::path(path_).parent_path());
  const std::string garbage(8192, 'x');
  std::ofstream(path_) << garbage;
  std::ofstream(path_ + "-wal") << "its log";
  std::ofstream(path_ + "-shm") << "its index";

  std::unique_ptr<History> history = Open();
  ASSERT_NE(File(history), nullptr);
  ASSERT_TRUE(Reported(1));
  std::vector<std::string> aside = Others();
  std::erase_if(aside, [](const std::string& name) {
    return name.ends_with("-wal") || name.ends_with("-shm");
  });
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].starts_with("history.sqlite3.bad-")) << aside[0];
  EXPECT_NE(reports_[0].find("cannot be used"), std::string::npos) << reports_[0];
  EXPECT_NE(reports_[0].find(aside[0]), std::string::npos) << reports_[0];
  const fs::path kept = fs::path(path_).parent_path() / aside[0];
  EXPECT_EQ(Contents(kept), garbage);
  EXPECT_EQ(Contents(kept.string() + "-wal"), "its log");
  EXPECT_TRUE(fs::exists(kept.string() + "-shm"));

  EXPECT_EQ(history->Append(1, "fresh"), 1u);
  history.reset();
  EXPECT_EQ(RowsOnDisk(), 1);

  // A second damaged file goes beside the first, never over it.
  std::ofstream(path_, std::ios::trunc) << garbage;
  reports_.clear();
  history = Open();
  ASSERT_TRUE(Reported(1));
  EXPECT_EQ(Others().size(), 2u);
}

// A file SQLite opens but whose check finds a broken page is damaged too:
// its lines cannot all be trusted, so it goes aside.
TEST_F(SqliteHistoryTest, AFileThatFailsItsCheckIsMovedAside) {
  const std::string marker = "the-first-line-of-all";
  {
    std::unique_ptr<History> history = Open();
    history->Append(1, marker);
    for (int i = 2; i <= 400; ++i) history->Append(i, std::string(200, 'a' + i % 26));
  }
  // Breaks the page type of the leaf that holds the oldest line, which the
  // newest lines, all a start reads, do not pass through.
  std::string bytes = Contents(path_);
  const std::size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::size_t page_size = std::stoul(Query("PRAGMA page_size"));
  ASSERT_GT(at / page_size, 0u);
  bytes[at / page_size * page_size] = '\x7F';
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;

  std::unique_ptr<History> history = Open(path_, 10);
  ASSERT_TRUE(Reported(1));
  EXPECT_NE(reports_[0].find("damaged"), std::string::npos) << reports_[0];
  ASSERT_EQ(Others().size(), 1u);
  EXPECT_EQ(history->LastId(), 0u) << "a fresh history";
}

// A place where no file can be made: one report, and the lines in memory.
TEST_F(SqliteHistoryTest, AFolderThatCannotBeMadeKeepsTheLinesInMemory) {
  std::ofstream(folder_ + "/state") << "a file, not a folder";
  std::unique_ptr<History> history = Open();
  EXPECT_EQ(dynamic_cast<SqliteHistory*>(history.get()), nullptr);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("in memory"), std::string::npos) << reports_[0];
  EXPECT_EQ(history->Append(1, "kept"), 1u);
  EXPECT_EQ(history->Last(1), (std::vector<StampedLine>{{"kept", 1, 1}}));
  std::ifstream file(folder_ + "/state");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "a file, not a folder");
}

// A file another program holds at the start is no damage: it stays where it
// is, untouched, and the next start uses it.
TEST_F(SqliteHistoryTest, AFileAnotherProgramHoldsAtTheStartIsLeftInPlace) {
  Execute("CREATE TABLE mine(x)");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::unique_ptr<History> history = Open();
  EXPECT_EQ(dynamic_cast<SqliteHistory*>(history.get()), nullptr);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("in memory"), std::string::npos) << reports_[0];
  EXPECT_NE(reports_[0].find("left as it is"), std::string::npos) << reports_[0];
  EXPECT_EQ(Others(), std::vector<std::string>{});
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  history = Open();
  EXPECT_NE(File(history), nullptr);
  EXPECT_EQ(Query("SELECT count(*) FROM mine"), "0") << "the other program's table is kept";
}

// Another program's write transaction while the room runs: no call waits
// for it, the lines wait in memory and reads serve them, one report says
// so, and once the lock goes the lines are written and one report says that.
TEST_F(SqliteHistoryTest, ALockHeldWhileTheRoomRunsDelaysTheWritesOnly) {
  std::unique_ptr<History> history = Open();
  SqliteHistory* store = File(history);
  ASSERT_NE(store, nullptr);
  history->Append(1, "before");
  ASSERT_TRUE(store->Flush());
  HeldDatabase holder(path_);
  ASSERT_TRUE(holder.held()) << "the sqlite3 tool could not hold the file";

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) history->Append(10 + i, "held " + std::to_string(i));
  EXPECT_FALSE(store->Flush());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
      << "a call waited for the lock";
  EXPECT_EQ(store->Waiting(), 60u);
  EXPECT_EQ(history->After(1).size(), 60u) << "reads serve the waiting lines";
  ASSERT_TRUE(Reported(1));
  EXPECT_NE(reports_[0].find("cannot be written (database is locked)"), std::string::npos)
      << reports_[0];
  EXPECT_NE(reports_[0].find("60 lines wait"), std::string::npos) << reports_[0];
  RunFor(std::chrono::milliseconds(700));
  EXPECT_EQ(reports_.size(), 1u) << "each retry told again";

  holder.Release();
  EXPECT_TRUE(RunUntil([&] { return RowsOnDisk() == 61; }, std::chrono::seconds(20)))
      << RowsOnDisk();
  ASSERT_TRUE(Reported(2));
  EXPECT_NE(reports_[1].find("written again: 60 lines"), std::string::npos) << reports_[1];
  EXPECT_EQ(store->Waiting(), 0u);
}

// A kill -9 loses what was not written yet; the ids handed out meanwhile
// were reserved in the file, so a restart never hands them out again.
TEST_F(SqliteHistoryTest, AfterACrashTheIdsGoOnAboveEveryOneHandedOut) {
  const std::string crashed = folder_ + "/crashed.sqlite3";
  std::unique_ptr<History> history = Open();
  for (int i = 1; i <= 5; ++i) history->Append(i, "line");
  ASSERT_TRUE(File(history)->Flush());
  CopyAsCrashed(crashed);
  for (int i = 6; i <= 8; ++i) history->Append(i, "never written");

  std::unique_ptr<History> after = Open(crashed);
  EXPECT_EQ(after->Room(), history->Room());
  EXPECT_EQ(after->After(0).size(), 5u);
  EXPECT_GE(after->LastId(), 8u);
  EXPECT_GT(after->Append(9, "after the crash"), 8u);
}

// A file that takes no write for a whole reservation cannot show which ids
// were handed out: the room changes its token once, and the file takes the
// new token with the lines that still fit the kept count.
TEST_F(SqliteHistoryTest, IdsPastTheReservationChangeTheRoomOnce) {
  const std::string crashed = folder_ + "/crashed.sqlite3";
  std::unique_ptr<History> history = Open(path_, 10);
  SqliteHistory* store = File(history);
  ASSERT_NE(store, nullptr);
  const std::string room = history->Room();
  HeldDatabase holder(path_);
  ASSERT_TRUE(holder.held()) << "the sqlite3 tool could not hold the file";
  for (std::uint64_t i = 1; i <= SqliteHistory::kIdReserve; ++i) history->Append(1, "reserved");
  EXPECT_EQ(history->Room(), room);
  history->Append(2, "past it");
  const std::string changed = history->Room();
  EXPECT_NE(changed, room);
  history->Append(3, "and on");
  EXPECT_EQ(history->Room(), changed);
  EXPECT_EQ(store->Waiting(), 10u) << "the queue is bounded by the kept count";
  EXPECT_FALSE(store->Flush());

  holder.Release();
  // Told: the new token, the failed write, the write that worked.
  ASSERT_TRUE(Reported(3));
  EXPECT_EQ(store->Waiting(), 0u);
  EXPECT_EQ(Query("SELECT value FROM meta WHERE key = 'room'"), changed);
  EXPECT_EQ(RowsOnDisk(), 10);
  const std::string recovered = reports_.empty() ? "" : reports_.back();
  EXPECT_NE(recovered.find("10 lines that waited"), std::string::npos) << recovered;
  EXPECT_NE(recovered.find(std::to_string(SqliteHistory::kIdReserve + 2 - 10) + " older ones"),
            std::string::npos)
      << recovered;
  CopyAsCrashed(crashed);
  std::unique_ptr<History> after = Open(crashed, 10);
  EXPECT_EQ(after->Room(), changed);
  EXPECT_GT(after->Append(4, "next"), SqliteHistory::kIdReserve + 2);
}

// The file's journal and schema: a write-ahead log, and the schema's version,
// so that an older file is taken over step by step and a newer one left alone.
TEST_F(SqliteHistoryTest, AFreshFileHasTheLogAndTheSchemaVersion) {
  std::unique_ptr<History> history = Open();
  EXPECT_EQ(Query("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Query("PRAGMA user_version"), "1");
}

// A file system without shared memory cannot keep a write-ahead log (here
// SQLite's dot-file locking, as on some network file systems): the store
// works on, syncs every write, and says once that the file has no log.
TEST_F(SqliteHistoryTest, AFileThatTakesNoWriteAheadLogIsToldAndStillKept) {
  sqlite3_vfs* const plain = sqlite3_vfs_find(nullptr);
  sqlite3_vfs* const dot_files = sqlite3_vfs_find("unix-dotfile");
  ASSERT_NE(dot_files, nullptr);
  sqlite3_vfs_register(dot_files, 1);
  {
    std::unique_ptr<History> history = Open();
    ASSERT_NE(File(history), nullptr);
    history->Append(1, "kept");
    ASSERT_TRUE(File(history)->Flush());
    ASSERT_TRUE(Reported(1));
    EXPECT_NE(reports_[0].find("keeps no write-ahead log (journal mode delete)"), std::string::npos)
        << reports_[0];
  }
  sqlite3_vfs_register(plain, 1);
  EXPECT_EQ(RowsOnDisk(), 1);
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(SqliteHistoryTest, AFileOfTheFirstSchemaIsTakenOverWithItsRoomLinesAndIds) {
  Execute(
      "CREATE TABLE line(id INTEGER PRIMARY KEY, time INTEGER NOT NULL, text BLOB NOT NULL);"
      "CREATE TABLE meta(key TEXT PRIMARY KEY, value NOT NULL);"
      "INSERT INTO line VALUES(5, 100, 'five'), (6, 101, 'six');"
      "INSERT INTO meta VALUES('room', '00000000000000ab'), ('last_id', 9);");
  std::unique_ptr<History> history = Open();
  ASSERT_NE(File(history), nullptr);
  EXPECT_EQ(history->Room(), "00000000000000ab");
  EXPECT_EQ(history->After(0), (std::vector<StampedLine>{{"five", 5, 100}, {"six", 6, 101}}));
  EXPECT_EQ(history->LastId(), 9u) << "ids go on after the last one handed out";
  EXPECT_EQ(history->Append(102, "ten"), 10u);
  history.reset();
  EXPECT_EQ(Query("PRAGMA user_version"), "1");
  EXPECT_EQ(Query("SELECT count(*) FROM meta WHERE key = 'last_id'"), "0");
  EXPECT_EQ(Query("SELECT value FROM meta WHERE key = 'reserved'"), "10");
  EXPECT_EQ(reports_, std::vector<std::string>{});
}

TEST_F(SqliteHistoryTest, AFileOfANewerSchemaIsLeftAsItIs) {
  Execute("CREATE TABLE line(id INTEGER PRIMARY KEY, text BLOB); PRAGMA user_version = 2");
  const std::string before = Contents(path_);
  std::unique_ptr<History> history = Open();
  EXPECT_EQ(dynamic_cast<SqliteHistory*>(history.get()), nullptr);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("newer program"), std::string::npos) << reports_[0];
  EXPECT_EQ(Others(), std::vector<std::string>{});
  EXPECT_EQ(Query("PRAGMA user_version"), "2");
}

// One file per room; the one file that served every room before is the
// default port's room's.
TEST_F(SqliteHistoryTest, EachPortHasItsFileAndTheDefaultPortTakesTheSharedOne) {
  const std::string folder = fs::path(path_).parent_path();
  fs::create_directories(folder);
  std::ofstream(folder + "/history.sqlite3") << "shared";
  std::ofstream(folder + "/history.sqlite3-wal") << "its log";

  EXPECT_EQ(PortHistoryFile(folder, 7880), folder + "/history-7880.sqlite3");
  EXPECT_TRUE(fs::exists(folder + "/history.sqlite3")) << "another port took it";
  const std::string file = PortHistoryFile(folder, kDefaultPort);
  EXPECT_EQ(file, folder + "/history-" + std::to_string(kDefaultPort) + ".sqlite3");
  EXPECT_EQ(Contents(file), "shared");
  EXPECT_EQ(Contents(file + "-wal"), "its log");
  EXPECT_FALSE(fs::exists(folder + "/history.sqlite3"));

  // Once the port has its own, a shared file found later is not taken.
  std::ofstream(folder + "/history.sqlite3") << "later";
  PortHistoryFile(folder, kDefaultPort);
  EXPECT_EQ(Contents(file), "shared");
}

// A line is a value in a prepared statement, never part of one.
TEST_F(SqliteHistoryTest, LinesThatLookLikeStatementsAreKeptAsTheyAre) {
  const std::string line = "x'); DROP TABLE line; --";
  {
    std::unique_ptr<History> history = Open();
    history->Append(1, line);
  }
  EXPECT_EQ(Open()->Last(1), (std::vector<StampedLine>{{line, 1, 1}}));
}

}  // namespace
}  // namespace chat::test
