// SPDX-License-Identifier: MIT
#include "server/history.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace chat {

std::string NewRoomToken() {
  std::random_device device;
  const std::uint64_t value = (std::uint64_t{device()} << 32) ^ device();
  char text[17];
  // Zero padding makes each token exactly 16 hex digits, which with the terminator fill `text`.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

MemoryHistory::MemoryHistory(std::size_t keep) : room_(NewRoomToken()), keep_(keep) {}

void MemoryHistory::Resume(std::uint64_t last_id, std::vector<StampedLine> lines) {
  last_id_ = last_id;
  lines_.assign(lines.begin(), lines.end());
  while (lines_.size() > keep_) lines_.pop_front();
}

std::uint64_t MemoryHistory::Append(std::int64_t time, std::string_view text) {
  ++last_id_;
  // The id is already counted here, so ids rise even when nothing is kept.
  if (keep_ == 0) return last_id_;
  lines_.push_back(StampedLine{std::string(text), last_id_, time});
  // One pop is enough: Resume and Trim leave at most `keep_` lines, so an append overshoots by one
  // at most.
  if (lines_.size() > keep_) lines_.pop_front();
  return last_id_;
}

std::vector<StampedLine> MemoryHistory::After(std::uint64_t id) {
  // The binary search relies on ids rising from front to back; gaps do no harm: with 4, 5, 7 kept,
  // After(5) gives 7.
  const auto first = std::partition_point(lines_.begin(), lines_.end(),
                                          [id](const StampedLine& line) { return line.id <= id; });
  return {first, lines_.end()};
}

std::vector<StampedLine> MemoryHistory::Last(std::size_t count) {
  // Clamped, since a larger `count` would step back past begin().
  const std::size_t n = std::min(count, lines_.size());
  return {lines_.end() - static_cast<std::ptrdiff_t>(n), lines_.end()};
}

std::uint64_t MemoryHistory::FirstId() { return lines_.empty() ? last_id_ + 1 : lines_.front().id; }

void MemoryHistory::Trim(std::size_t keep, std::int64_t oldest) {
  keep_ = keep;
  // Stops at the first line within both bounds; the empty check guards front().
  while (lines_.size() > keep_ || (!lines_.empty() && lines_.front().time < oldest)) {
    lines_.pop_front();
  }
}

}  // namespace chat
