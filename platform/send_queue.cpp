// SPDX-License-Identifier: MIT
#include "platform/send_queue.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace chat::detail {

void QueueLedger::AddShared(const std::string* chunk) {
  held_ += kEntryOverhead;
  if (chunk != last_chunk_) {
    last_chunk_ = chunk;
    last_count_ = &shared_[chunk];  // elements keep their place across rehashes
  }
  if ((*last_count_)++ == 0) held_ += chunk->size() + kChunkOverhead;
}

void QueueLedger::DropShared(const std::string* chunk) {
  held_ -= kEntryOverhead;
  if (chunk != last_chunk_) {
    const auto it = shared_.find(chunk);
    if (it == shared_.end()) return;
    last_chunk_ = chunk;
    last_count_ = &it->second;
  }
  if (--*last_count_ == 0) {
    held_ -= chunk->size() + kChunkOverhead;
    shared_.erase(chunk);
    last_chunk_ = nullptr;
    last_count_ = nullptr;
  }
}

void QueueLedger::Track(SendQueue* queue, bool holds_bytes) {
  if (holds_bytes) {
    holders_.insert(queue);
  } else {
    holders_.erase(queue);
  }
}

SendQueue* QueueLedger::Largest() const {
  SendQueue* largest = nullptr;
  for (SendQueue* queue : holders_) {
    if (!largest || queue->Bytes() > largest->Bytes()) largest = queue;
  }
  return largest;
}

void SendQueue::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  const bool was_empty = queued_ == 0;
  if (tail_.empty()) {
    tail_.reserve(std::max(bytes.size(), kFirstTailBytes));
    if (ledger_) ledger_->AddOwn(kOwnOverhead);
  }
  tail_.append(bytes);
  queued_ += bytes.size();
  if (ledger_) {
    ledger_->AddOwn(bytes.size());
    if (was_empty) ledger_->Track(this, true);
  }
}

void SendQueue::SealTail() {
  if (tail_.empty()) return;
  // Counted already as own bytes; the entry gives them back when it goes.
  if (head_ == entries_.size()) offset_ = tail_offset_;
  if (entries_.capacity() == 0) entries_.reserve(kFirstEntries);
  entries_.push_back(Entry{std::make_shared<const std::string>(std::move(tail_)), false, true});
  tail_.clear();
  tail_.shrink_to_fit();
  tail_offset_ = 0;
}

void SendQueue::AppendShared(const SharedBytes& chunk, bool list) {
  if (!chunk || chunk->empty()) return;
  if (!list && chunk->size() < kShareFrom) {
    Append(*chunk);
    return;
  }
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
      if (ledger_) ledger_->DropOwn(kOwnOverhead + tail_.size());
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
        ledger_->DropOwn(kOwnOverhead + front.bytes->size());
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
}

void SendQueue::Clear() {
  while (head_ < entries_.size()) PopFront();
  if (!tail_.empty() && ledger_) ledger_->DropOwn(kOwnOverhead + tail_.size());
  // A dropped queue holds no memory.
  std::vector<Entry>().swap(entries_);
  std::string().swap(tail_);
  Forget();
}

}  // namespace chat::detail
