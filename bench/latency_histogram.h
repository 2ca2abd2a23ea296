// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace chat::bench {

// Delivery latencies in nanoseconds. Exact below 64 ns, above that 32 buckets
// per power of two (about 3 % wide), so every delivery can be recorded at the
// cost of an increment: fixed size, no allocation, mergeable across threads.
class LatencyHistogram {
 public:
  void Add(std::int64_t ns) {
    ++counts_[Bucket(ns < 0 ? 0 : static_cast<std::uint64_t>(ns))];
    ++count_;
  }

  void Merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
  }

  std::uint64_t Count() const { return count_; }

  // The middle of the bucket that holds the sample of rank ceil(q * count);
  // 0 when empty. q in [0, 1].
  std::int64_t Quantile(double q) const {
    if (count_ == 0) return 0;
    std::uint64_t rank = static_cast<std::uint64_t>(q * static_cast<double>(count_));
    if (rank == 0) rank = 1;
    if (rank > count_) rank = count_;
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < counts_.size(); ++b) {
      seen += counts_[b];
      if (seen >= rank) return static_cast<std::int64_t>((Lower(b) + Upper(b)) / 2);
    }
    return static_cast<std::int64_t>(Upper(counts_.size() - 1));
  }

 private:
  static constexpr int kSub = 32;  // buckets per power of two
  static constexpr std::size_t kBuckets = 2 * kSub + 58 * kSub;

  static std::size_t Bucket(std::uint64_t v) {
    if (v < 2 * kSub) return static_cast<std::size_t>(v);
    const int e = std::bit_width(v) - 6;  // v >> e lies in [32, 64)
    return 2 * kSub + static_cast<std::size_t>(e - 1) * kSub +
           static_cast<std::size_t>((v >> e) - kSub);
  }
  static std::uint64_t Lower(std::size_t b) {
    if (b < 2 * kSub) return b;
    const std::size_t e = (b - 2 * kSub) / kSub + 1;
    const std::uint64_t m = (b - 2 * kSub) % kSub + kSub;
    return m << e;
  }
  static std::uint64_t Upper(std::size_t b) {
    if (b < 2 * kSub) return b;
    const std::size_t e = (b - 2 * kSub) / kSub + 1;
    const std::uint64_t m = (b - 2 * kSub) % kSub + kSub;
    return ((m + 1) << e) - 1;
  }

  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t count_ = 0;
};

}  // namespace chat::bench
