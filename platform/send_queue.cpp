// SPDX-License-Identifier: MIT
#include "platform/send_queue.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace chat::detail {

namespace {

// Given back since the allocator was last asked to return its free pages,
// from which asking again is worth its pass over the heap: an eighth of the
// budget (half the quarter the process may hold beyond it), and no less than
// a quarter of the 32 MB it may hold for the rest; far more than a busy
// room's queues swing by from one pass to the next.
constexpr std::size_t kLeastLargeDrain = std::size_t{8} << 20;
constexpr std::size_t kLargeDrainShare = 8;  // of the budget

// What a string holds inside itself, without a buffer of its own.
const std::size_t kInsideString = std::string().capacity();

// What a string's buffer takes from the allocator: nothing while it fits
// inside the string itself.
std::size_t BufferOf(const std::string& bytes) {
  return bytes.capacity() > kInsideString ? bytes.capacity() + 1 : 0;
}

template <typename Table>
std::size_t BucketsOf(const Table& table) {
  // One bucket lives inside the table itself.
  return table.bucket_count() > 1 ? table.bucket_count() * sizeof(void*) : 0;
}

}  // namespace

bool QueueLedger::Bounded() const {
  return group_ ? group_->Bounded() : budget_ != static_cast<std::size_t>(-1);
}

bool QueueLedger::OverBudget() const { return group_ ? group_->OverBudget() : held_ > budget_; }

bool QueueLedger::TakeLargeDrain() {
  if (group_) return group_->TakeLargeDrain();
  return TakeLocalDrain(std::max(kLeastLargeDrain, budget_ / kLargeDrainShare));
}

bool QueueLedger::TakeLocalDrain(std::size_t least) {
  if (peak_ - held_ < least) return false;
  peak_ = held_;
  return true;
}

void QueueLedger::RecountTables() {
  const std::size_t tables = BucketsOf(shared_) + BucketsOf(holders_);
  if (tables == counted_tables_) return;
  held_ += tables - counted_tables_;  // they only grow
  peak_ = std::max(peak_, held_);
  counted_tables_ = tables;
}

void QueueLedger::AddShared(const std::string* chunk) {
  if (chunk != last_chunk_) {
    last_chunk_ = chunk;
    last_count_ = &shared_[chunk];  // elements keep their place across rehashes
    RecountTables();
  }
  if ((*last_count_)++ == 0) ChunkCame(chunk);
}

void QueueLedger::DropShared(const std::string* chunk) {
  if (chunk != last_chunk_) {
    const auto it = shared_.find(chunk);
    if (it == shared_.end()) return;
    last_chunk_ = chunk;
    last_count_ = &it->second;
  }
  if (--*last_count_ == 0) {
    ChunkWent(chunk);
    shared_.erase(chunk);
    last_chunk_ = nullptr;
    last_count_ = nullptr;
  }
}

void QueueLedger::Track(SendQueue* queue, bool holds_bytes) {
  if (holds_bytes) {
    if (holders_.insert(queue).second) {
      AddOwn(kHolderOverhead);
      RecountTables();
    }
  } else if (holders_.erase(queue) != 0) {
    DropOwn(kHolderOverhead);
  }
}

void QueueLedger::ChunkCame(const std::string* chunk) {
  const std::size_t cost = BufferOf(*chunk) + kChunkOverhead;
  if (!group_) {
    AddOwn(cost);
  } else if (deferring_) {
    notes_.push_back({chunk, cost, +1});
  } else {
    group_->Count({chunk, cost, +1});
  }
}

void QueueLedger::ChunkWent(const std::string* chunk) {
  const std::size_t cost = BufferOf(*chunk) + kChunkOverhead;
  if (!group_) {
    held_ -= cost;
  } else if (deferring_) {
    notes_.push_back({chunk, cost, -1});
  } else {
    group_->Count({chunk, cost, -1});
  }
}

SendQueue* QueueLedger::Largest() const { return group_ ? group_->Largest() : LocalLargest(); }

SendQueue* QueueLedger::LocalLargest() const {
  SendQueue* largest = nullptr;
  for (SendQueue* queue : holders_) {
    if (!largest || queue->Bytes() > largest->Bytes()) largest = queue;
  }
  return largest;
}

LedgerGroup::LedgerGroup(std::size_t shares) {
  for (std::size_t i = 0; i < shares; ++i) {
    shares_.push_back(std::make_unique<QueueLedger>());
    shares_.back()->group_ = this;
  }
}

std::size_t LedgerGroup::Held() const {
  std::size_t held = chunks_held_ + BucketsOf(chunks_);
  for (const auto& share : shares_) held += share->held_;
  return held;
}

SendQueue* LedgerGroup::Largest() const {
  SendQueue* largest = nullptr;
  for (const auto& share : shares_) {
    SendQueue* const queue = share->LocalLargest();
    if (queue && (!largest || queue->Bytes() > largest->Bytes())) largest = queue;
  }
  return largest;
}

bool LedgerGroup::TakeLargeDrain() {
  // The shares' drains together; the shared chunks are given back with the
  // queues that held them last, and their memory is counted there too.
  std::size_t drained = 0;
  for (const auto& share : shares_) drained += share->peak_ - share->held_;
  if (drained < std::max(kLeastLargeDrain, budget_ / kLargeDrainShare)) return false;
  for (const auto& share : shares_) share->peak_ = share->held_;
  return true;
}

void LedgerGroup::Defer() {
  for (const auto& share : shares_) share->deferring_ = true;
}

void LedgerGroup::Settle() {
  for (const auto& share : shares_) {
    share->deferring_ = false;
    for (const QueueLedger::ChunkNote& note : share->notes_) Count(note);
    share->notes_.clear();
  }
}

void LedgerGroup::Count(const QueueLedger::ChunkNote& note) {
  if (note.change > 0) {
    if (chunks_[note.chunk]++ == 0) chunks_held_ += note.cost;
    return;
  }
  const auto it = chunks_.find(note.chunk);
  if (it == chunks_.end()) return;
  if (--it->second == 0) {
    chunks_held_ -= note.cost;
    chunks_.erase(it);
  }
}

void SendQueue::SetLedger(QueueLedger* ledger) {
  if (ledger_) ledger_->DropOwn(counted_room_);
  counted_room_ = 0;
  ledger_ = ledger && ledger->Bounded() ? ledger : nullptr;
  Recount();
}

void SendQueue::Recount() {
  if (!ledger_) return;
  const std::size_t room = BufferOf(tail_) + entries_.capacity() * sizeof(Entry);
  if (room > counted_room_) {
    ledger_->AddOwn(room - counted_room_);
  } else {
    ledger_->DropOwn(counted_room_ - room);
  }
  counted_room_ = room;
}

void SendQueue::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  const bool was_empty = queued_ == 0;
  const std::size_t room = tail_.capacity();
  if (tail_.empty()) tail_.reserve(std::max(bytes.size(), kFirstTailBytes));
  tail_.append(bytes);
  queued_ += bytes.size();
  if (ledger_) {
    // The room counted changes only with the tail's capacity.
    if (tail_.capacity() != room) Recount();
    if (was_empty) ledger_->Track(this, true);
  }
}

void SendQueue::SealTail() {
  if (tail_.empty()) return;
  if (head_ == entries_.size()) offset_ = tail_offset_;
  if (entries_.capacity() == 0) entries_.reserve(kFirstEntries);
  // The buffer moves into the entry (it keeps its capacity), which counts it
  // from now on and gives it back when it goes.
  entries_.push_back(Entry{std::make_shared<const std::string>(std::move(tail_)), false, true});
  if (ledger_) ledger_->AddOwn(BufferOf(*entries_.back().bytes) + QueueLedger::kChunkOverhead);
  tail_.clear();
  tail_.shrink_to_fit();
  tail_offset_ = 0;
  Recount();
}

void SendQueue::AppendReference(const SharedBytes& chunk, bool list) {
  if (list && waiting_list_ != kNoList) {
    // The older list has not begun to go: the newer one takes its place at
    // the end of the queue, since a client replaces its list whole.
    Entry& old = entries_[waiting_list_];
    queued_ -= old.bytes->size();
    if (ledger_) ledger_->DropShared(old.bytes.get());
    old.bytes.reset();
    waiting_list_ = kNoList;
  }
  const bool was_empty = queued_ == 0;
  SealTail();
  queued_ += chunk->size();
  if (ledger_) {
    ledger_->AddShared(chunk.get());
    if (was_empty) ledger_->Track(this, true);
  }
  if (entries_.capacity() == 0) entries_.reserve(kFirstEntries);
  entries_.push_back(Entry{chunk, list, false});
  if (list) waiting_list_ = entries_.size() - 1;
  Recount();
}

int SendQueue::Gather(iovec* vectors, std::size_t& offered) const {
  offered = 0;
  int count = 0;
  std::size_t i = head_;
  for (; i < entries_.size() && count < kSendVectors; ++i) {
    const SharedBytes& chunk = entries_[i].bytes;
    if (!chunk) continue;
    const std::size_t skip = i == head_ ? offset_ : 0;
    vectors[count].iov_base = const_cast<char*>(chunk->data() + skip);
    vectors[count].iov_len = chunk->size() - skip;
    offered += vectors[count].iov_len;
    ++count;
  }
  // The own tail comes after every entry: only once they all are offered.
  if (i == entries_.size() && count < kSendVectors && tail_offset_ < tail_.size()) {
    vectors[count].iov_base = const_cast<char*>(tail_.data() + tail_offset_);
    vectors[count].iov_len = tail_.size() - tail_offset_;
    offered += vectors[count].iov_len;
    ++count;
  }
  return count;
}

void SendQueue::Took(std::size_t bytes) {
  std::size_t left = bytes;
  while (left > 0 && head_ < entries_.size()) {
    Entry& front = entries_[head_];
    if (!front.bytes) {
      PopFront();
      continue;
    }
    const std::size_t rest = front.bytes->size() - offset_;
    if (left < rest) {
      offset_ += left;
      queued_ -= left;
      // Begun: a newer list no longer replaces it.
      if (waiting_list_ == head_) waiting_list_ = kNoList;
      return;
    }
    left -= rest;
    PopFront();
  }
  if (left > 0 && head_ == entries_.size()) {
    tail_offset_ += left;
    queued_ -= left;
    if (tail_offset_ == tail_.size()) {
      // Its room stays (and stays counted) until the queue settles.
      tail_.clear();
      tail_offset_ = 0;
    }
  }
}

void SendQueue::PopFront() {
  Entry& front = entries_[head_];
  if (front.bytes) {
    queued_ -= front.bytes->size() - offset_;
    if (ledger_) {
      if (front.own) {
        ledger_->DropOwn(BufferOf(*front.bytes) + QueueLedger::kChunkOverhead);
      } else {
        ledger_->DropShared(front.bytes.get());
      }
    }
  }
  if (waiting_list_ == head_) waiting_list_ = kNoList;
  front.bytes.reset();
  ++head_;
  offset_ = 0;
}

void SendQueue::SkipReplaced() {
  // Replaced lists leave empty places; they go without a send.
  while (head_ < entries_.size() && !entries_[head_].bytes) PopFront();
}

void SendQueue::Forget() {
  head_ = 0;
  offset_ = 0;
  tail_offset_ = 0;
  queued_ = 0;
  waiting_list_ = kNoList;
  if (ledger_) ledger_->Track(this, false);
}

bool SendQueue::Settle() {
  if (Drained()) {
    // A drained queue keeps its room for the rest of the pass (a busy
    // connection is queued for again at once).
    while (head_ < entries_.size()) PopFront();
    entries_.clear();
    tail_.clear();
    Forget();
    return HoldsRoom();
  }
  // Drop the entries that have gone once they are the larger part.
  if (head_ > entries_.size() / 2) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
    if (waiting_list_ != kNoList) waiting_list_ -= head_;
    head_ = 0;
  }
  return false;
}

void SendQueue::FreeRoom() {
  if (!Drained()) return;
  std::vector<Entry>().swap(entries_);
  std::string().swap(tail_);
  Recount();
}

void SendQueue::Clear() {
  while (head_ < entries_.size()) PopFront();
  // A dropped queue holds no memory.
  std::vector<Entry>().swap(entries_);
  std::string().swap(tail_);
  Recount();
  Forget();
}

}  // namespace chat::detail
