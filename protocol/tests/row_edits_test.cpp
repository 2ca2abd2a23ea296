// SPDX-License-Identifier: MIT
// The edits between two members lists: named cases, and random pairs checked
// against the plain rebuild (the new list itself).

#include "protocol/row_edits.h"

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace chat {

// Checks DiffRows by replaying its edits on the old list and comparing the outcome with the new
// one. Applied is the tests' own replay, where removed runs index the old list and inserted runs
// index the new list. The named cases also pin the exact edits and run the same edits through
// ApplyRowEdits. The random tests then cover lists with many equal rows, where the runs' shape is
// checked before the replay, and lists of distinct rows, where the number of rows touched must be
// exact. The printing functions make a failed comparison readable.
void PrintTo(const RowEdits& edits, std::ostream* out) {
  const auto print = [out](const char* what, const std::vector<RowRun>& runs) {
    *out << what << " {";
    for (const RowRun& run : runs) *out << " " << run.first << "+" << run.count;
    *out << " }";
  };
  print("removed", edits.removed);
  print(" inserted", edits.inserted);
}

namespace {

using Rows = std::vector<std::string>;

// `before` with `edits` applied as RowEdits says they are.
Rows Applied(Rows before, const Rows& after, const RowEdits& edits) {
  // Last run first, so that an erase does not shift the rows an earlier run still points at. With
  // h a b c d e and runs 1+2 and 4+1, d goes first, then a and b, which leaves h c e.
  for (auto run = edits.removed.rbegin(); run != edits.removed.rend(); ++run) {
    const auto from = before.begin() + static_cast<std::ptrdiff_t>(run->first);
    before.erase(from, from + static_cast<std::ptrdiff_t>(run->count));
  }
  // Ascending order matters here: a run's index is its place in the finished list, so everything
  // before it must already be there. Continuing with h c e, the run 3+2 of h c e x y puts x and y
  // at index 3.
  for (const RowRun& run : edits.inserted) {
    const auto from = after.begin() + static_cast<std::ptrdiff_t>(run.first);
    before.insert(before.begin() + static_cast<std::ptrdiff_t>(run.first), from,
                  from + static_cast<std::ptrdiff_t>(run.count));
  }
  return before;
}

// Runs are in ascending order, none empty, none touching the next, all
// within a list of `size` rows.
::testing::AssertionResult WellFormed(const std::vector<RowRun>& runs, std::size_t size) {
  // One past the last row of the run before; it stays 0 until the first run has been read.
  std::size_t end = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const RowRun& run = runs[k];
    if (run.count == 0) return ::testing::AssertionFailure() << "run " << k << " is empty";
    // Equality fails too, since touching runs should have been one: 0+1 followed by 1+1 gives 1 <=
    // 1. The first run is exempt because it may start at row 0.
    if (k > 0 && run.first <= end) {
      return ::testing::AssertionFailure() << "run " << k << " is not after the one before";
    }
    end = run.first + run.count;
    if (end > size) return ::testing::AssertionFailure() << "run " << k << " ends past the list";
  }
  return ::testing::AssertionSuccess();
}

// Counts rows rather than runs, because neighbouring rows share a run.
std::size_t RowsIn(const std::vector<RowRun>& runs) {
  std::size_t rows = 0;
  for (const RowRun& run : runs) rows += run.count;
  return rows;
}

struct DiffCase {
  const char* name;
  Rows before;
  Rows after;
  RowEdits edits;
};

// GoogleTest prints the parameter through this, so a failure shows the case's name; the suite is
// instantiated without a name generator and its tests are only numbered.
void PrintTo(const DiffCase& c, std::ostream* out) { *out << c.name; }

class DiffRowsTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffRowsTest, GivesTheEdits) {
  const DiffCase& c = GetParam();
  const RowEdits edits = DiffRows(c.before, c.after);
  // Exact equality also fixes which of several valid edits is given: row_moved_to_end keeps a and
  // moves b and c, though moving a alone would touch fewer rows.
  EXPECT_EQ(edits, c.edits);
  EXPECT_EQ(Applied(c.before, c.after, edits), c.after);
  // The applier the list's users share gives the same list.
  Rows inserted;
  // ApplyRowEdits takes just the rows that came, run after run in list order, not the whole new
  // list. For neighbours_are_one_run that is x, y.
  for (const RowRun& run : c.edits.inserted) {
    for (std::size_t i = run.first; i < run.first + run.count; ++i) inserted.push_back(c.after[i]);
  }
  Rows applied = c.before;
  // Fed with the expected edits, not the computed ones, so this check does not depend on what
  // DiffRows returned.
  ApplyRowEdits(applied, c.edits, inserted);
  EXPECT_EQ(applied, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiffRowsTest,
    ::testing::Values(
        DiffCase{"same", {"h", "a", "b"}, {"h", "a", "b"}, {}}, DiffCase{"both_empty", {}, {}, {}},
        DiffCase{"first_list", {}, {"h", "a"}, {{}, {{0, 2}}}},
        DiffCase{"list_emptied", {"h", "a"}, {}, {{{0, 2}}, {}}},
        DiffCase{"join_at_end", {"h", "a", "b"}, {"h", "a", "b", "c"}, {{}, {{3, 1}}}},
        DiffCase{"leave_first", {"h", "a", "b"}, {"a", "b"}, {{{0, 1}}, {}}},
        DiffCase{"leave_middle", {"h", "a", "b"}, {"h", "b"}, {{{1, 1}}, {}}},
        DiffCase{"leave_last", {"h", "a", "b"}, {"h", "a"}, {{{2, 1}}, {}}},
        DiffCase{"leave_and_join_in_one_list",
                 {"h", "a", "b", "c"},
                 {"h", "a", "c", "d"},
                 {{{2, 1}}, {{3, 1}}}},
        DiffCase{"neighbours_are_one_run",
                 {"h", "a", "b", "c", "d", "e"},
                 {"h", "c", "e", "x", "y"},
                 {{{1, 2}, {4, 1}}, {{3, 2}}}},
        DiffCase{"join_in_middle", {"h", "a", "b"}, {"h", "a", "x", "b"}, {{}, {{2, 1}}}},
        DiffCase{"row_changed_in_place", {"h", "a", "b"}, {"h", "A", "b"}, {{{1, 1}}, {{1, 1}}}},
        // Rows that change places are correct edits, not the fewest.
        DiffCase{"row_moved_to_start", {"a", "b", "c"}, {"c", "a", "b"}, {{{2, 1}}, {{0, 1}}}},
        DiffCase{"row_moved_to_end", {"a", "b", "c"}, {"b", "c", "a"}, {{{1, 2}}, {{0, 2}}}},
        DiffCase{"all_replaced", {"a", "b"}, {"x", "y", "z"}, {{{0, 2}}, {{0, 3}}}},
        DiffCase{"second_equal_row_leaves", {"h", "a", "a", "b"}, {"h", "a", "b"}, {{{2, 1}}, {}}},
        DiffCase{"second_equal_row_joins", {"h", "a", "b"}, {"h", "a", "a", "b"}, {{}, {{2, 1}}}},
        // Two people of one name behind one address have equal rows.
        DiffCase{"equal_row_leaves_among_changes",
                 {"x", "a", "a", "b", "y"},
                 {"z", "a", "b", "w"},
                 {{{0, 1}, {2, 1}, {4, 1}}, {{0, 1}, {3, 1}}}},
        DiffCase{
            "equal_rows_interleaved", {"x", "a", "x"}, {"a", "x", "a"}, {{{2, 1}}, {{0, 1}}}}));

// Any pair of lists, many equal rows among them: the edits are well formed
// and turn the one into the other.
TEST(DiffRowsRandomTest, AnyPairGivesTheNewList) {
  // A fixed seed repeats the same pairs on every run with the same standard library, so a reported
  // round can be reached again.
  std::mt19937 random(7);
  const auto list = [&random](std::size_t most) {
    Rows rows(std::uniform_int_distribution<std::size_t>(0, most)(random));
    for (std::string& row : rows) {
      // Five possible rows for up to ten places: any list longer than five must hold equal rows.
      row = std::string(1, static_cast<char>('a' + std::uniform_int_distribution<>(0, 4)(random)));
    }
    return rows;
  };
  for (int round = 0; round < 20000; ++round) {
    const Rows before = list(10);
    const Rows after = list(10);
    const RowEdits edits = DiffRows(before, after);
    // Both shape checks come before Applied, which does iterator arithmetic with the runs
    // unchecked; a run past the end would be undefined behaviour there.
    ASSERT_TRUE(WellFormed(edits.removed, before.size())) << ::testing::PrintToString(edits);
    ASSERT_TRUE(WellFormed(edits.inserted, after.size())) << ::testing::PrintToString(edits);
    ASSERT_EQ(Applied(before, after, edits), after)
        << "round " << round << ": " << ::testing::PrintToString(edits);
  }
}

// Members that leave anywhere and join anywhere, each row once: the edits
// touch exactly the rows that went and came, whatever else the lists hold.
TEST(DiffRowsRandomTest, LeavesAndJoinsTouchOnlyThoseRows) {
  std::mt19937 random(11);
  // Never reset between rounds, so no name is used twice and a joining row cannot equal one that
  // left. The exact counts below rest on this.
  int next = 0;
  for (int round = 0; round < 2000; ++round) {
    Rows before(std::uniform_int_distribution<std::size_t>(0, 40)(random));
    for (std::string& row : before) row = "m" + std::to_string(next++);
    Rows after = before;
    const std::size_t leaves =
        after.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, after.size())(random);
    // One row goes per pass and leaves is at most the starting size, so the list is not empty here
    // and size() - 1 cannot wrap.
    for (std::size_t k = 0; k < leaves; ++k) {
      after.erase(after.begin() +
                  static_cast<std::ptrdiff_t>(
                      std::uniform_int_distribution<std::size_t>(0, after.size() - 1)(random)));
    }
    const std::size_t joins = std::uniform_int_distribution<std::size_t>(0, 5)(random);
    for (std::size_t k = 0; k < joins; ++k) {
      // The upper bound is size() itself, so a row may also join at the very end.
      const auto at = std::uniform_int_distribution<std::size_t>(0, after.size())(random);
      after.insert(after.begin() + static_cast<std::ptrdiff_t>(at), "m" + std::to_string(next++));
    }
    const RowEdits edits = DiffRows(before, after);
    // The rows that stay are distinct and keep their order, so all of them can be matched; one
    // removal more than leaves would mean a staying row was taken out and put back.
    ASSERT_EQ(RowsIn(edits.removed), leaves) << "round " << round;
    ASSERT_EQ(RowsIn(edits.inserted), joins) << "round " << round;
    ASSERT_EQ(Applied(before, after, edits), after) << "round " << round;
  }
}

}  // namespace
}  // namespace chat
