// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <vector>

namespace chat {

// A run of neighbouring rows of a list: `count` rows from index `first`.
struct RowRun {
  std::size_t first = 0;
  std::size_t count = 0;
  friend bool operator==(const RowRun&, const RowRun&) = default;
};

// The edits that turn one list of rows into another. Every row of `before`
// outside `removed` is kept and stays in order; those kept rows are the rows
// of `after` outside `inserted`. Both lists of runs are in ascending order,
// and no run touches the next (neighbouring rows are one run).
//
// To apply them to a copy of `before`: remove the runs of `removed` from the
// last to the first (so that the indices of the ones before stay right),
// then insert the rows of each run of `inserted` at its index, from the first
// to the last (ApplyRowEdits).
struct RowEdits {
  std::vector<RowRun> removed;   // indices into `before`
  std::vector<RowRun> inserted;  // indices into `after`
  bool empty() const { return removed.empty() && inserted.empty(); }
  friend bool operator==(const RowEdits&, const RowEdits&) = default;
};

// Adds row `index` to `runs`, joining the last run when it ends right there.
inline void AddRowToRuns(std::vector<RowRun>& runs, std::size_t index) {
  if (!runs.empty() && runs.back().first + runs.back().count == index) {
    ++runs.back().count;
  } else {
    runs.push_back({index, 1});
  }
}

// Applies `edits` through two callbacks, in the order that keeps every index
// right: `remove(first, count)` for each removed run, the last first, then
// `insert(index, k)` for each inserted row, from the first, where `k` counts
// the inserted rows (0, 1, ...) and so indexes a list of only those rows.
template <class Remove, class Insert>
void ApplyRowEdits(const RowEdits& edits, Remove remove, Insert insert) {
  for (auto run = edits.removed.rbegin(); run != edits.removed.rend(); ++run) {
    remove(run->first, run->count);
  }
  std::size_t k = 0;
  for (const RowRun& run : edits.inserted) {
    for (std::size_t i = run.first; i < run.first + run.count; ++i) insert(i, k++);
  }
}

// `edits` applied to `rows`, `inserted` holding the rows the inserted runs
// name, in order.
template <class Row>
void ApplyRowEdits(std::vector<Row>& rows, const RowEdits& edits,
                   const std::vector<Row>& inserted) {
  ApplyRowEdits(
      edits,
      [&rows](std::size_t first, std::size_t count) {
        const auto from = rows.begin() + static_cast<std::ptrdiff_t>(first);
        rows.erase(from, from + static_cast<std::ptrdiff_t>(count));
      },
      [&rows, &inserted](std::size_t index, std::size_t k) {
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(index), inserted[k]);
      });
}

// The edits from `before` to `after`, for a members list that changes a few
// rows at a time: rows that arrive are inserted and rows that go are removed
// wherever they are, in time and memory linear in the lists' lengths; the
// rows both lists share at their start and at their end cost only their
// comparison. Any two lists give correct edits, equal rows included, though
// not always the fewest: rows that change places may be removed and inserted
// again. `Hash` hashes a row consistently with its ==.
template <class Row, class Hash = std::hash<Row>>
RowEdits DiffRows(const std::vector<Row>& before, const std::vector<Row>& after) {
  RowEdits edits;
  // The rows both share at the start and at the end are kept.
  std::size_t start = 0;
  while (start < before.size() && start < after.size() && before[start] == after[start]) ++start;
  std::size_t before_end = before.size();
  std::size_t after_end = after.size();
  while (before_end > start && after_end > start &&
         before[before_end - 1] == after[after_end - 1]) {
    --before_end;
    --after_end;
  }
  if (start == before_end || start == after_end) {
    if (start < before_end) edits.removed.push_back({start, before_end - start});
    if (start < after_end) edits.inserted.push_back({start, after_end - start});
    return edits;
  }

  // Between them, one pass over both: how often each row still comes in the
  // rest of `after` tells whether a row of `before` that does not match goes
  // (none left: remove it) or is further on (the row of `after` before it
  // arrived: insert that).
  struct ByValueHash {
    std::size_t operator()(const Row* row) const { return Hash{}(*row); }
  };
  struct ByValueEqual {
    bool operator()(const Row* a, const Row* b) const { return *a == *b; }
  };
  std::unordered_map<const Row*, std::size_t, ByValueHash, ByValueEqual> ahead;
  ahead.reserve(after_end - start);
  for (std::size_t j = start; j < after_end; ++j) ++ahead[&after[j]];
  std::size_t i = start;
  std::size_t j = start;
  while (i < before_end && j < after_end) {
    if (before[i] == after[j]) {
      --ahead[&after[j]];
      ++i;
      ++j;
    } else if (const auto found = ahead.find(&before[i]);
               found == ahead.end() || found->second == 0) {
      AddRowToRuns(edits.removed, i++);
    } else {
      --ahead[&after[j]];
      AddRowToRuns(edits.inserted, j++);
    }
  }
  for (; i < before_end; ++i) AddRowToRuns(edits.removed, i);
  for (; j < after_end; ++j) AddRowToRuns(edits.inserted, j);
  return edits;
}

}  // namespace chat
