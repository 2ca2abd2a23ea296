// SPDX-License-Identifier: MIT
#pragma once

// Private to platform/: the bytes one connection still owes its peer, and
// the memory all queues of one owner hold together. Knows no descriptor: the
// stream gathers the front of the queue for one sendmsg() and reports back
// how much the system took.

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/ports.h"

namespace chat::detail {

class LedgerGroup;
class SendQueue;

// The memory the send queues of one owner hold together, as allocated rather
// than as payload: each chunk's capacity once (however many queues share it),
// each queue's own tail at its capacity, and the room of every queue's list
// of entries. Past its budget the largest queue is the slow consumer. A
// ledger may be one share of a group (the queues of one fan-out thread
// each): the group then holds the budget, the chunks shared across shares
// and the choice of the largest queue.
class QueueLedger {
 public:
  // What a chunk costs besides its buffer: the shared control block with
  // the string inside it (48 bytes), and the node of the ledger's count of a
  // shared one (24 bytes), rounded up for malloc's headers.
  static constexpr std::size_t kChunkOverhead = 96;
  // What the ledger's note of a queue that holds bytes costs: its node.
  static constexpr std::size_t kHolderOverhead = 32;

  QueueLedger() = default;
  QueueLedger(const QueueLedger&) = delete;
  QueueLedger& operator=(const QueueLedger&) = delete;

  void SetBudget(std::size_t bytes) { budget_ = bytes; }
  // Whether there is a budget to keep (else the queues need not count).
  bool Bounded() const;
  bool OverBudget() const;
  // What this ledger's queues hold (in a group: without the shared chunks,
  // which the group counts).
  std::size_t Held() const { return held_; }
  // Whether so much has been given back since the last call that said so
  // that the allocator should be asked to return its free pages.
  bool TakeLargeDrain();

  // A queue entry starts or stops referring to the shared `chunk`.
  void AddShared(const std::string* chunk);
  void DropShared(const std::string* chunk);
  // Bytes of a chunk one queue owns alone (counted as they are added).
  void AddOwn(std::size_t bytes) {
    held_ += bytes;
    peak_ = std::max(peak_, held_);
  }
  void DropOwn(std::size_t bytes) { held_ -= bytes; }
  // The queues that hold bytes, for finding the largest.
  void Track(SendQueue* queue, bool holds_bytes);
  // The largest queue of the ledger, or of its whole group.
  SendQueue* Largest() const;

 private:
  friend class LedgerGroup;
  // A shared chunk came to or left this ledger's queues (its first entry
  // here, its last): in a group, the group counts it once for all shares.
  void ChunkCame(const std::string* chunk);
  void ChunkWent(const std::string* chunk);
  SendQueue* LocalLargest() const;
  bool TakeLocalDrain(std::size_t least);

  // Counts the bucket arrays of the ledger's own tables as they grow (they
  // never shrink; they are as large as the most queues and chunks held).
  void RecountTables();

  std::size_t budget_ = static_cast<std::size_t>(-1);
  std::size_t held_ = 0;
  std::size_t peak_ = 0;  // the most held since TakeLargeDrain last said yes
  std::unordered_map<const std::string*, std::size_t> shared_;  // chunk -> entries using it
  // The count of the chunk met last: a broadcast adds (and the flusher
  // drops) one chunk for every connection in a row. Null when that chunk is gone.
  const std::string* last_chunk_ = nullptr;
  std::size_t* last_count_ = nullptr;
  std::unordered_set<SendQueue*> holders_;
  std::size_t counted_tables_ = 0;  // what RecountTables last told
  LedgerGroup* group_ = nullptr;    // not owned; null for a ledger of its own
  // While the shares change on several threads: the chunks that came (+1)
  // or went (-1) here, with what each costs, for the group to count after.
  struct ChunkNote {
    const std::string* chunk;
    std::size_t cost;
    int change;
  };
  bool deferring_ = false;
  std::vector<ChunkNote> notes_;
};

// The ledgers of the queues of one server when its fan-out runs on several
// threads, one share per thread: each share counts what its queues hold
// alone and changes on one thread at a time; the group keeps the budget,
// counts each chunk shared across shares once, and finds the largest queue
// of all. Read and changed on the loop's thread, while no share changes.
class LedgerGroup {
 public:
  explicit LedgerGroup(std::size_t shares);
  LedgerGroup(const LedgerGroup&) = delete;
  LedgerGroup& operator=(const LedgerGroup&) = delete;

  QueueLedger& Share(std::size_t index) { return *shares_[index]; }
  std::size_t Shares() const { return shares_.size(); }
  void SetBudget(std::size_t bytes) { budget_ = bytes; }
  bool Bounded() const { return budget_ != static_cast<std::size_t>(-1); }
  bool OverBudget() const { return Held() > budget_; }
  std::size_t Held() const;
  SendQueue* Largest() const;
  bool TakeLargeDrain();

  // While the shares change on their threads, chunks are noted, not
  // counted; Settle counts what was noted.
  void Defer();
  void Settle();

 private:
  friend class QueueLedger;
  void Count(const QueueLedger::ChunkNote& note);

  std::size_t budget_ = static_cast<std::size_t>(-1);
  std::vector<std::unique_ptr<QueueLedger>> shares_;
  std::unordered_map<const std::string*, std::size_t> chunks_;  // chunk -> shares holding it
  std::size_t chunks_held_ = 0;
};

// The bytes queued for one connection, in order: entries (shared chunks, and
// sealed runs of its own bytes) and then its own tail, one buffer that takes
// the short messages without an entry each.
class SendQueue {
 public:
  // Chunks handed to the system in one sendmsg(): enough that a queue of
  // short chat lines goes out in few calls, well under IOV_MAX.
  static constexpr int kSendVectors = 256;
  // A shared message shorter than this is copied into the queue's own tail:
  // a chat line costs less as a copy than as a reference (its count, and an
  // entry of its own in every sendmsg()); a list or a long text is shared.
  static constexpr std::size_t kShareFrom = 256;

  // `owner` is what the ledger's Largest() leads back to (not owned; may be null).
  explicit SendQueue(void* owner = nullptr) : owner_(owner) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;
  ~SendQueue() { Clear(); }

  void* Owner() const { return owner_; }
  // Counts this queue in `ledger` (not owned; it outlives the queue, or the
  // queue is cleared and detached first) when the ledger has a budget. Set
  // before anything is queued; null detaches.
  void SetLedger(QueueLedger* ledger);
  QueueLedger* Ledger() const { return ledger_; }

  // Bytes queued and not yet taken by the system.
  std::size_t Bytes() const { return queued_; }
  bool Drained() const { return head_ == entries_.size() && tail_offset_ == tail_.size(); }
  // Whether the queue still holds room it made (a drained one keeps it for
  // the rest of the pass).
  bool HoldsRoom() const {
    return entries_.capacity() > 0 || tail_.capacity() > std::string().capacity();
  }

  // Appends a copy of `bytes` to the own tail.
  void Append(std::string_view bytes);
  // Appends a reference to `chunk` (a copy when it is short and not a list).
  // A `list` replaces the list queued before it while that one still waits
  // whole. Inline: a chat line to a large room takes the copy once per member.
  void AppendShared(const SharedBytes& chunk, bool list) {
    if (!chunk || chunk->empty()) return;
    if (!list && chunk->size() < kShareFrom) {
      Append(*chunk);
    } else {
      AppendReference(chunk, list);
    }
  }

  // Points `vectors` (room for kSendVectors) at the front of the queue, in
  // order; returns how many, and the bytes they cover in `offered`.
  int Gather(iovec* vectors, std::size_t& offered) const;
  // The system took `bytes` off the front of what Gather offered.
  void Took(std::size_t bytes);
  // Drops the places of replaced lists at the front.
  void SkipReplaced();
  // After the writes of a pass: a drained queue forgets its entries but keeps
  // its room (true when it holds some, for the caller to give back later
  // with FreeRoom); one that still waits drops the entries that have gone
  // once they are the larger part.
  bool Settle();
  // Gives back the room of a queue that stayed drained.
  void FreeRoom();
  // Drops everything queued and the room it held.
  void Clear();

 private:
  struct Entry {
    SharedBytes bytes;  // null once replaced by a newer list
    bool list;          // an online list: a newer one replaces it while it waits whole
    bool own;           // made from this queue's own tail: counted as its own bytes
  };
  // Room the own tail makes when it gets its first bytes: the chat lines of a
  // busy pass, without growing it line by line.
  static constexpr std::size_t kFirstTailBytes = 512;
  // Entries the queue makes room for when it gets its first: the messages of
  // a busy pass, without growing the queue one entry at a time.
  static constexpr std::size_t kFirstEntries = 8;
  static constexpr std::size_t kNoList = static_cast<std::size_t>(-1);

  void AppendReference(const SharedBytes& chunk, bool list);
  void PopFront();
  // Brings the ledger's count of the room this queue allocated for itself
  // (its tail's capacity, its entries' list) up to date.
  void Recount();
  // Moves the own tail into an entry, so that a shared entry may follow it.
  void SealTail();
  void Forget();

  void* const owner_;
  std::vector<Entry> entries_;  // entries_[0, head_) already taken
  std::size_t head_ = 0;
  std::size_t offset_ = 0;              // bytes of entries_[head_] already taken
  std::string tail_;                    // own bytes queued after every entry
  std::size_t tail_offset_ = 0;         // bytes of tail_ already taken (the entries have all gone)
  std::size_t queued_ = 0;              // bytes waiting, over every entry and the tail
  std::size_t waiting_list_ = kNoList;  // index of the list that waits whole
  QueueLedger* ledger_ = nullptr;       // not owned
  std::size_t counted_room_ = 0;        // what Recount last told the ledger
};

}  // namespace chat::detail
