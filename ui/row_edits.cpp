// SPDX-License-Identifier: MIT
#include "ui/row_edits.h"

#include <string_view>
#include <unordered_map>

namespace chat {

namespace {

// Adds row `index` to `runs`, joining the last run when it ends right there.
void AddRow(std::vector<RowRun>& runs, std::size_t index) {
  if (!runs.empty() && runs.back().first + runs.back().count == index) {
    ++runs.back().count;
  } else {
    runs.push_back({index, 1});
  }
}

void AddRun(std::vector<RowRun>& runs, std::size_t first, std::size_t end) {
  if (first < end) runs.push_back({first, end - first});
}

}  // namespace

RowEdits DiffRows(const std::vector<std::string>& before, const std::vector<std::string>& after) {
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
    AddRun(edits.removed, start, before_end);
    AddRun(edits.inserted, start, after_end);
    return edits;
  }

  // Between them, one pass over both: how often each row still comes in the
  // rest of `after` tells whether a row of `before` that does not match goes
  // (none left: remove it) or is further on (the row of `after` before it
  // arrived: insert that).
  std::unordered_map<std::string_view, std::size_t> ahead;
  ahead.reserve(after_end - start);
  for (std::size_t j = start; j < after_end; ++j) ++ahead[after[j]];
  std::size_t i = start;
  std::size_t j = start;
  while (i < before_end && j < after_end) {
    if (before[i] == after[j]) {
      --ahead[after[j]];
      ++i;
      ++j;
    } else if (const auto found = ahead.find(before[i]);
               found == ahead.end() || found->second == 0) {
      AddRow(edits.removed, i++);
    } else {
      --ahead[after[j]];
      AddRow(edits.inserted, j++);
    }
  }
  for (; i < before_end; ++i) AddRow(edits.removed, i);
  for (; j < after_end; ++j) AddRow(edits.inserted, j);
  return edits;
}

}  // namespace chat
