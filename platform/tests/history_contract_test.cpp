// SPDX-License-Identifier: MIT
// What every store of the room's lines promises the server core, run on the
// store in memory and on the store with a file alike: ids, the lines after an
// id, the last lines, the first id, clearing and both bounds.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sqlite_history.h"
#include "server/history.h"
#include "testsupport/event_loop.h"

namespace chat::test {
namespace {

namespace fs = std::filesystem;

// The fixture needs only a default constructor and Make(keep) from a store type, so another kind
// of history runs every test here once it offers both and is added to Stores.
struct InMemory {
  std::unique_ptr<History> Make(std::size_t keep) { return std::make_unique<MemoryHistory>(keep); }
};

// Each test gets a new fixture, so a new folder and an empty database; ids would not start at 1 on
// a file left by another test.
struct InAFile {
  InAFile() {
    App();
    char name[] = "/tmp/chat-history-contract-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so `name` must be a writable array. If it
    // fails, `folder` stays empty and the destructor removes nothing.
    if (::mkdtemp(name) != nullptr) folder = name;
  }
  ~InAFile() {
    if (!folder.empty()) fs::remove_all(folder);
  }
  std::unique_ptr<History> Make(std::size_t keep) {
    auto store = SqliteHistory::Open(folder + "/history.sqlite3", keep,
                                     [](const std::string& text) { ADD_FAILURE() << text; });
    // Checks that the file store itself came back: with any other History, or null, the tests
    // would not be exercising the file.
    EXPECT_NE(dynamic_cast<SqliteHistory*>(store.get()), nullptr);
    return store;
  }
  std::string folder;
};

template <class Store>
class HistoryContractTest : public ::testing::Test {
 protected:
  // A store keeping `keep` lines, with the lines "l1".."lN" said at 1001..1000+N.
  std::unique_ptr<History> With(int lines, std::size_t keep = 100) {
    std::unique_ptr<History> history = store_.Make(keep);
    for (int i = 1; i <= lines; ++i) history->Append(1000 + i, "l" + std::to_string(i));
    return history;
  }
  // The lines "l<first>".."l<last>" as the store gives them back.
  static std::vector<StampedLine> Lines(int first, int last) {
    std::vector<StampedLine> lines;
    // When `last` is below `first` the loop never runs, so Lines(1, 0) is how the tests write "no
    // lines".
    for (int i = first; i <= last; ++i) {
      lines.push_back({"l" + std::to_string(i), static_cast<std::uint64_t>(i), 1000 + i});
    }
    return lines;
  }

  // Outlives the histories, which are locals of the test bodies, so the folder is removed only
  // after the store using it is destroyed.
  Store store_;
};

using Stores = ::testing::Types<InMemory, InAFile>;
TYPED_TEST_SUITE(HistoryContractTest, Stores);

TYPED_TEST(HistoryContractTest, IdsCountFromOneAndEachAppendReturnsItsOwn) {
  // The base class depends on the type parameter, so its members are found only through `this->`.
  std::unique_ptr<History> history = this->With(0);
  EXPECT_EQ(history->LastId(), 0u);
  EXPECT_EQ(history->FirstId(), 1u) << "one above the last when nothing is kept";
  EXPECT_EQ(history->Append(5, "a"), 1u);
  EXPECT_EQ(history->Append(6, "b"), 2u);
  EXPECT_EQ(history->LastId(), 2u);
  EXPECT_EQ(history->FirstId(), 1u);
  EXPECT_EQ(history->Room().size(), 16u);
}

TYPED_TEST(HistoryContractTest, AfterGivesEveryKeptLineAboveTheIdOldestFirst) {
  std::unique_ptr<History> history = this->With(5);
  EXPECT_EQ(history->After(0), this->Lines(1, 5));
  EXPECT_EQ(history->After(3), this->Lines(4, 5));
  EXPECT_EQ(history->After(5), this->Lines(1, 0));
  EXPECT_EQ(history->After(99), this->Lines(1, 0));
}

TYPED_TEST(HistoryContractTest, LastGivesTheNewestOldestFirst) {
  std::unique_ptr<History> history = this->With(5);
  EXPECT_EQ(history->Last(0), this->Lines(1, 0));
  EXPECT_EQ(history->Last(2), this->Lines(4, 5));
  EXPECT_EQ(history->Last(50), this->Lines(1, 5));
}

TYPED_TEST(HistoryContractTest, ClearDropsEveryLineAndIdsGoOn) {
  std::unique_ptr<History> history = this->With(3);
  history->Clear();
  EXPECT_EQ(history->Last(10), this->Lines(1, 0));
  EXPECT_EQ(history->After(0), this->Lines(1, 0));
  EXPECT_EQ(history->FirstId(), 4u);
  EXPECT_EQ(history->Append(2000, "x"), 4u);
  EXPECT_EQ(history->After(0), (std::vector<StampedLine>{{"x", 4, 2000}}));
}

TYPED_TEST(HistoryContractTest, TheKeptCountHoldsAsLinesComeAndWhenItIsTrimmed) {
  std::unique_ptr<History> history = this->With(6, 4);
  EXPECT_EQ(history->After(0), this->Lines(3, 6));
  EXPECT_EQ(history->FirstId(), 3u);
  // A time bound of 0 is below every stamp, so only the count of 2 drops lines.
  history->Trim(2, 0);
  EXPECT_EQ(history->After(0), this->Lines(5, 6));
  EXPECT_EQ(history->FirstId(), 5u);
  EXPECT_EQ(history->LastId(), 6u);
}

TYPED_TEST(HistoryContractTest, TrimByAgeDropsTheLinesSaidBeforeTheBound) {
  std::unique_ptr<History> history = this->With(5);
  history->Trim(100, 1004);
  EXPECT_EQ(history->After(0), this->Lines(4, 5));
  // One past the newest stamp, 1005, so nothing is left, yet the next id is still 6.
  history->Trim(100, 1006);
  EXPECT_EQ(history->After(0), this->Lines(1, 0));
  EXPECT_EQ(history->FirstId(), 6u);
  EXPECT_EQ(history->Append(2000, "y"), 6u);
}

}  // namespace
}  // namespace chat::test
