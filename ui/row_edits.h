// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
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
// to the last.
struct RowEdits {
  std::vector<RowRun> removed;   // indices into `before`
  std::vector<RowRun> inserted;  // indices into `after`
  friend bool operator==(const RowEdits&, const RowEdits&) = default;
};

// The edits from `before` to `after`, for a members list that changes a few
// rows at a time: rows that arrive are inserted and rows that go are removed
// wherever they are, in time and memory linear in the lists' lengths; the
// rows both lists share at their start and at their end cost only their
// comparison. Any two lists give correct edits, equal rows included, though
// not always the fewest: rows that change places may be removed and inserted
// again.
RowEdits DiffRows(const std::vector<std::string>& before, const std::vector<std::string>& after);

}  // namespace chat
