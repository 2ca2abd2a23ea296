// SPDX-License-Identifier: MIT
// The room's lines in a real SQLite file in a temporary folder: what a
// restart finds, what is written when, the file's mode and bounds, and a file
// that cannot be used.

#include "platform/sqlite_history.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include "testsupport/event_loop.h"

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

  std::unique_ptr<History> Open(const std::string& path) {
    return SqliteHistory::Open(path, [this](const std::string& text) { reports_.push_back(text); });
  }
  std::unique_ptr<History> Open() { return Open(path_); }

  // The lines in the file as another program reads them.
  int RowsOnDisk() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM line", -1, &count, nullptr);
    const int rows = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int(count, 0) : -1;
    sqlite3_finalize(count);
    sqlite3_close(db);
    return rows;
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
    history->Trim(4, 2000);
    EXPECT_EQ(history->Last(10), std::vector<StampedLine>{});
    EXPECT_EQ(history->FirstId(), 11u);
  }
  std::unique_ptr<History> history = Open();
  EXPECT_EQ(history->LastId(), 10u) << "ids go on after every line was trimmed";
  history->Append(3000, "x");
  history->Clear();
  EXPECT_EQ(history->Last(10), std::vector<StampedLine>{});
  EXPECT_EQ(history->Append(3001, "y"), 12u);
}

// A file that is not a database: one report, the file kept aside with what
// it held, and a fresh store in its place.
TEST_F(SqliteHistoryTest, ADamagedFileIsMovedAsideAndAFreshOneStarts) {
  fs::create_directories(fs::path(path_).parent_path());
  const std::string garbage(8192, 'x');
  std::ofstream(path_) << garbage;

  std::unique_ptr<History> history = Open();
  ASSERT_NE(dynamic_cast<SqliteHistory*>(history.get()), nullptr);
  ASSERT_EQ(reports_.size(), 1u);
  const std::vector<std::string> aside = Others();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].starts_with("history.sqlite3.bad-")) << aside[0];
  EXPECT_NE(reports_[0].find("cannot be used"), std::string::npos) << reports_[0];
  EXPECT_NE(reports_[0].find(aside[0]), std::string::npos) << reports_[0];
  std::ifstream kept(fs::path(path_).parent_path() / aside[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), garbage);

  EXPECT_EQ(history->Append(1, "fresh"), 1u);
  history.reset();
  EXPECT_EQ(RowsOnDisk(), 1);

  // A second damaged file goes beside the first, never over it.
  std::ofstream(path_, std::ios::trunc) << garbage;
  reports_.clear();
  Open();
  EXPECT_EQ(Others().size(), 2u);
  EXPECT_EQ(reports_.size(), 1u);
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

// A file another program holds is no damage: it stays where it is, untouched.
TEST_F(SqliteHistoryTest, AFileAnotherProgramHoldsIsLeftInPlace) {
  fs::create_directories(fs::path(path_).parent_path());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE mine(x); BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
            SQLITE_OK);

  std::unique_ptr<History> history = Open();
  EXPECT_EQ(dynamic_cast<SqliteHistory*>(history.get()), nullptr);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("in memory"), std::string::npos) << reports_[0];
  EXPECT_EQ(Others(), std::vector<std::string>{});
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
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
