// SPDX-License-Identifier: MIT
// The history file on real failures of the system, which only root can make:
// a full file system (a small tmpfs), a file the service user may not open,
// a read-only folder (a read-only bind mount). Run inside a mount namespace
// of its own (unshare -m), so that no mount is seen outside; a run that
// cannot mount fails.

#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sqlite_history.h"
#include "testsupport/event_loop.h"

namespace chat::test {
namespace {

namespace fs = std::filesystem;

// Room for the file, its log and index, and a few hundred lines.
constexpr const char* kTmpfsOptions = "size=2m,mode=0700";
// The user a service runs as, which may not open root's file.
constexpr uid_t kNobody = 65534;

class SqliteHistoryFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_EQ(::geteuid(), 0u) << "needs root, in a mount namespace of its own (unshare -m)";
    char folder[] = "/tmp/chat-history-fault-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    ASSERT_EQ(::mount("tmpfs", folder_.c_str(), "tmpfs", 0, kTmpfsOptions), 0)
        << "cannot mount a tmpfs: " << std::strerror(errno);
    mounted_ = true;
    state_ = folder_ + "/state";
    path_ = state_ + "/history.sqlite3";
  }
  void TearDown() override {
    if (read_only_) ::umount(state_.c_str());
    if (mounted_) ::umount(folder_.c_str());
    fs::remove_all(folder_);
  }

  std::unique_ptr<History> Open() {
    return SqliteHistory::Open(path_, HistoryOptions{}.keep,
                               [this](const std::string& text) { reports_.push_back(text); });
  }
  // A file with `count` lines "old N", closed.
  void Prepared(int count) {
    std::unique_ptr<History> history = Open();
    ASSERT_NE(dynamic_cast<SqliteHistory*>(history.get()), nullptr);
    for (int i = 1; i <= count; ++i) history->Append(i, "old " + std::to_string(i));
  }
  // Fills the file system up with a file of its own.
  void Fill() {
    std::ofstream filler(folder_ + "/filler", std::ios::binary);
    const std::string block(64 << 10, 'f');
    while (filler.write(block.data(), block.size())) {
    }
    filler.close();
    std::ofstream(folder_ + "/filler-small") << std::string(512, 'f');
    const auto space = fs::space(folder_);
    ASSERT_LT(space.available, 4096u) << "the file system is not full";
  }
  void MakeRoom() {
    fs::remove(folder_ + "/filler");
    fs::remove(folder_ + "/filler-small");
  }
  // The lines in the file as another program reads them; -1 when it cannot.
  int RowsOnDisk() const {
    sqlite3* db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* count = nullptr;
      sqlite3_prepare_v2(db, "SELECT count(*) FROM line", -1, &count, nullptr);
      if (count != nullptr && sqlite3_step(count) == SQLITE_ROW) {
        rows = sqlite3_column_int(count, 0);
      }
      sqlite3_finalize(count);
    }
    sqlite3_close(db);
    return rows;
  }
  // The names in the store's folder that a failure must not leave.
  std::vector<std::string> SetAside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(state_)) {
      const std::string name = entry.path().filename();
      if (name.find(".bad-") != std::string::npos) names.push_back(name);
    }
    return names;
  }
  bool Reported(std::size_t count) {
    return RunUntil([&] { return reports_.size() >= count; }, std::chrono::seconds(20));
  }

  std::string folder_;
  std::string state_;
  std::string path_;
  bool mounted_ = false;
  bool read_only_ = false;
  std::vector<std::string> reports_;
};

// The lines said while the disk is full wait in memory and reach the file
// once there is room; one report when writing fails, one when it works.
TEST_F(SqliteHistoryFaultTest, LinesSaidOnAFullDiskAreWrittenOnceThereIsRoom) {
  std::unique_ptr<History> history = Open();
  auto* store = dynamic_cast<SqliteHistory*>(history.get());
  ASSERT_NE(store, nullptr);
  for (int i = 1; i <= 300; ++i) history->Append(i, "old " + std::to_string(i));
  ASSERT_TRUE(store->Flush());
  Fill();

  for (int i = 1; i <= 200; ++i) history->Append(1000 + i, "said while full " + std::to_string(i));
  EXPECT_FALSE(store->Flush());
  EXPECT_EQ(history->After(300).size(), 200u) << "reads serve the waiting lines";
  ASSERT_TRUE(Reported(1));
  EXPECT_NE(reports_[0].find("cannot be written (database or disk is full)"), std::string::npos)
      << reports_[0];
  EXPECT_NE(reports_[0].find("200 lines wait"), std::string::npos) << reports_[0];

  MakeRoom();
  EXPECT_TRUE(RunUntil([&] { return RowsOnDisk() == 500; }, std::chrono::seconds(20)))
      << RowsOnDisk();
  ASSERT_TRUE(Reported(2));
  EXPECT_NE(reports_[1].find("written again: 200 lines"), std::string::npos) << reports_[1];
  EXPECT_EQ(reports_.size(), 2u);
  EXPECT_EQ(SetAside(), std::vector<std::string>{});
}

// A start on a full disk keeps the good file where it is: no empty file
// set aside, and the old lines are the room's once there is room.
TEST_F(SqliteHistoryFaultTest, AStartOnAFullDiskKeepsTheFileAndItsLines) {
  Prepared(300);
  Fill();
  for (int start = 0; start < 2; ++start) {
    reports_.clear();
    std::unique_ptr<History> history = Open();
    ASSERT_TRUE(Reported(1));
    EXPECT_EQ(SetAside(), std::vector<std::string>{}) << reports_[0];
    EXPECT_NE(reports_[0].find("No space left on device"), std::string::npos) << reports_[0];
  }
  MakeRoom();
  std::unique_ptr<History> history = Open();
  ASSERT_NE(dynamic_cast<SqliteHistory*>(history.get()), nullptr);
  EXPECT_EQ(history->Last(1000).size(), 300u);
  EXPECT_EQ(RowsOnDisk(), 300);
}

// A file the user may not open (left by a run as root) is no damage: it
// stays as it is, and a start that may open it uses it.
TEST_F(SqliteHistoryFaultTest, AFileThatMayNotBeOpenedIsLeftForTheNextStart) {
  Prepared(5);
  ASSERT_EQ(::seteuid(kNobody), 0) << std::strerror(errno);
  std::unique_ptr<History> history = Open();
  ASSERT_EQ(::seteuid(0), 0) << std::strerror(errno);
  EXPECT_EQ(dynamic_cast<SqliteHistory*>(history.get()), nullptr);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("Permission denied"), std::string::npos) << reports_[0];
  EXPECT_NE(reports_[0].find("in memory"), std::string::npos) << reports_[0];
  EXPECT_EQ(SetAside(), std::vector<std::string>{});
  EXPECT_EQ(history->Append(1, "in memory"), 1u);

  history = Open();
  ASSERT_NE(dynamic_cast<SqliteHistory*>(history.get()), nullptr);
  EXPECT_EQ(history->Last(10).size(), 5u);
}

// A read-only folder likewise.
TEST_F(SqliteHistoryFaultTest, AReadOnlyFolderIsLeftForTheNextStart) {
  Prepared(5);
  ASSERT_EQ(::mount(state_.c_str(), state_.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  read_only_ = true;
  ASSERT_EQ(::mount(nullptr, state_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  std::unique_ptr<History> history = Open();
  EXPECT_EQ(dynamic_cast<SqliteHistory*>(history.get()), nullptr);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("Read-only file system"), std::string::npos) << reports_[0];
  history.reset();

  ASSERT_EQ(::umount(state_.c_str()), 0) << std::strerror(errno);
  read_only_ = false;
  EXPECT_EQ(SetAside(), std::vector<std::string>{});
  history = Open();
  ASSERT_NE(dynamic_cast<SqliteHistory*>(history.get()), nullptr);
  EXPECT_EQ(history->Last(10).size(), 5u);
}

}  // namespace
}  // namespace chat::test
