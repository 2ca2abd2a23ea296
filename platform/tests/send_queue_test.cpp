// SPDX-License-Identifier: MIT
// The send queue in memory: what reaches the wire and in which order, lists
// replaced while they wait whole, the ledger of the memory held (checked
// against what the queues make the program allocate), and the room a drained
// queue gives back.

#include "platform/send_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace chat::detail {
namespace {

SharedBytes Chunk(char c, std::size_t size = SendQueue::kShareFrom) {
  return std::make_shared<const std::string>(size, c);
}

// One sendmsg() that takes at most `limit` bytes of what the queue offers:
// returns them, as the system would have sent them.
std::string Write(SendQueue& queue, std::size_t limit = static_cast<std::size_t>(-1)) {
  iovec vectors[SendQueue::kSendVectors];
  std::size_t offered = 0;
  const int count = queue.Gather(vectors, offered);
  std::string wire;
  for (int i = 0; i < count && wire.size() < limit; ++i) {
    const std::size_t take = std::min(vectors[i].iov_len, limit - wire.size());
    wire.append(static_cast<const char*>(vectors[i].iov_base), take);
  }
  queue.Took(wire.size());
  queue.SkipReplaced();
  return wire;
}

// Every write until the queue has drained.
std::string WriteAll(SendQueue& queue) {
  std::string wire;
  while (!queue.Drained()) wire += Write(queue);
  return wire;
}

// --- the wire -----------------------------------------------------------------

TEST(SendQueueTest, OwnBytesAndSharedChunksLeaveInTheOrderQueued) {
  const SharedBytes a = Chunk('a');
  const SharedBytes b = Chunk('b');
  struct Row {
    const char* name;
    std::size_t first_write;  // bytes the first write takes
  };
  // A write that ends inside the own tail, and one that ends inside a chunk:
  // what follows must neither repeat nor skip a byte.
  for (const Row& row : {Row{"whole", static_cast<std::size_t>(-1)}, Row{"inside_the_tail", 3},
                         Row{"inside_a_chunk", 8 + 100}}) {
    SCOPED_TRACE(row.name);
    SendQueue queue;
    queue.Append("<own1>");
    queue.AppendShared(a, false);
    queue.Append("<own2>");
    std::string wire = Write(queue, row.first_write);
    // Queued after a partial write: after what is left, never before it.
    queue.AppendShared(b, false);
    queue.Append("<own3>");
    wire += WriteAll(queue);
    EXPECT_EQ(wire, "<own1>" + *a + "<own2>" + *b + "<own3>");
    EXPECT_EQ(queue.Bytes(), 0u);
  }
}

TEST(SendQueueTest, ATailQueuedWhileItWasGoingIsNotSentAgain) {
  SendQueue queue;
  queue.Append("abcdef");
  std::string wire = Write(queue, 3);
  queue.AppendShared(Chunk('s'), false);  // seals the tail that has begun to go
  wire += WriteAll(queue);
  EXPECT_EQ(wire, "abcdef" + *Chunk('s'));
}

// More entries than one sendmsg() takes: the own tail waits behind all of them.
TEST(SendQueueTest, TheOwnTailWaitsBehindEntriesThatDidNotFitOneWrite) {
  SendQueue queue;
  std::string want;
  for (int i = 0; i < SendQueue::kSendVectors + 10; ++i) {
    const SharedBytes chunk = Chunk(static_cast<char>('A' + i % 26));
    queue.AppendShared(chunk, false);
    want += *chunk;
  }
  queue.Append("<tail>");
  want += "<tail>";
  const std::string first = Write(queue);
  EXPECT_EQ(first.find("<tail>"), std::string::npos) << "the tail went before entries";
  EXPECT_EQ(first + WriteAll(queue), want);
}

TEST(SendQueueTest, AShortSharedMessageIsCopiedAndALongOneShared) {
  SendQueue queue;
  const SharedBytes short_one = Chunk('s', SendQueue::kShareFrom - 1);
  const SharedBytes long_one = Chunk('l', SendQueue::kShareFrom);
  queue.AppendShared(short_one, false);
  queue.AppendShared(long_one, false);
  EXPECT_EQ(short_one.use_count(), 1) << "a short message is copied";
  EXPECT_EQ(long_one.use_count(), 2) << "a long message is shared";
  EXPECT_EQ(WriteAll(queue), *short_one + *long_one);
  EXPECT_EQ(long_one.use_count(), 1);
}

// --- lists --------------------------------------------------------------------

TEST(SendQueueTest, ANewerListReplacesOneThatWaitsWholeOnly) {
  const SharedBytes old_list = Chunk('o');
  const SharedBytes new_list = Chunk('n');
  {
    SendQueue waiting;
    waiting.AppendShared(old_list, true);
    waiting.Append("<a>");
    waiting.AppendShared(new_list, true);
    EXPECT_EQ(waiting.Bytes(), 3 + new_list->size());
    EXPECT_EQ(WriteAll(waiting), "<a>" + *new_list);
  }
  {
    SendQueue begun;
    begun.AppendShared(old_list, true);
    std::string wire = Write(begun, 10);
    begun.AppendShared(new_list, true);
    wire += WriteAll(begun);
    EXPECT_EQ(wire, *old_list + *new_list);
  }
}

// Dropping the entries that have gone moves the waiting list: the newer list
// must still replace that one, not the entry that now stands at its old place.
TEST(SendQueueTest, AListStillWaitingIsReplacedAfterTheQueueCompacts) {
  SendQueue queue;
  std::vector<SharedBytes> lines;
  for (char c : {'a', 'b', 'c', 'd'}) {
    lines.push_back(Chunk(c));
    queue.AppendShared(lines.back(), false);
  }
  const SharedBytes old_list = Chunk('o');
  queue.AppendShared(old_list, true);
  // The first three go; the pass ends with the queue compacted.
  std::string wire = Write(queue, 3 * lines[0]->size());
  EXPECT_FALSE(queue.Settle());
  const SharedBytes new_list = Chunk('n');
  queue.AppendShared(new_list, true);
  wire += WriteAll(queue);
  EXPECT_EQ(wire, *lines[0] + *lines[1] + *lines[2] + *lines[3] + *new_list);
}

// --- the ledger ---------------------------------------------------------------

// What operator new has handed out and not taken back, in this test program:
// the ledger must count at least what the queues make the program allocate.
std::atomic<std::size_t> g_live_bytes{0};

class QueueLedgerTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kChunk = QueueLedger::kChunkOverhead;
  void SetUp() override {
    ledger_.SetBudget(std::size_t{1} << 20);
    // The ledger's first buckets are made once, not for each queue.
    SendQueue warm;
    warm.SetLedger(&ledger_);
    warm.AppendShared(Chunk('w'), false);
    warm.Clear();
    base_ = ledger_.Held();
  }

  // What the ledger counts beyond its first tables.
  std::size_t Held() const { return ledger_.Held() - base_; }

  // Live bytes since `since` (a reading of g_live_bytes).
  static std::size_t AllocatedSince(std::size_t since) { return g_live_bytes.load() - since; }

  QueueLedger ledger_;
  std::size_t base_ = 0;
};

// However a queue was filled, the ledger counts at least what it holds
// allocated (a tail grown past what it was sent, the room of its entries,
// every chunk it keeps alive), and gives all of it back once the queue has
// drained and given back its room.
TEST_F(QueueLedgerTest, CountsWhatTheQueueHoldsAllocatedAndNothingOnceItIsGivenBack) {
  struct Row {
    const char* name;
    std::size_t lines;      // messages queued
    std::size_t line_size;  // bytes each
    bool partial;           // a write that stops inside the queue between them
  };
  for (const Row& row : {Row{"short_lines_past_the_first_room", 40, 30, false},
                         Row{"one_line_long_enough_to_grow_the_tail", 1, 5000, false},
                         Row{"shared_chunks", 20, 3000, false},
                         Row{"shared_chunks_after_a_partial_write", 20, 3000, true},
                         Row{"many_entries", 500, SendQueue::kShareFrom, false}}) {
    SCOPED_TRACE(row.name);
    // The rows share the ledger, whose tables may have grown already.
    const std::size_t before = g_live_bytes.load();
    const std::size_t held_before = Held();
    {
      SendQueue queue;
      queue.SetLedger(&ledger_);
      for (std::size_t i = 0; i < row.lines; ++i) {
        // Each chunk made here and kept by the queue alone.
        queue.AppendShared(Chunk(static_cast<char>('a' + i % 26), row.line_size), false);
        if (row.partial && i == row.lines / 2) Write(queue, row.line_size / 2);
        queue.Append("<own>");
        ASSERT_GE(Held() - held_before, AllocatedSince(before)) << "after message " << i;
      }
      WriteAll(queue);
      EXPECT_GE(Held() - held_before, AllocatedSince(before)) << "the room a drained queue keeps";
      queue.Settle();
      queue.FreeRoom();
      // What stays is the ledger's own tables, grown for the chunks.
      EXPECT_EQ(Held() - held_before, AllocatedSince(before)) << "room given back still counted";
      EXPECT_LT(Held() - held_before, row.lines * sizeof(void*) * 4);
    }
  }
}

TEST_F(QueueLedgerTest, AChunkSharedByManyQueuesIsHeldOnceUntilTheLastLetsGo) {
  const SharedBytes chunk = Chunk('c', 1000);
  SendQueue first;
  SendQueue second;
  first.SetLedger(&ledger_);
  second.SetLedger(&ledger_);
  first.AppendShared(chunk, false);
  const std::size_t one = Held();
  EXPECT_GE(one, chunk->capacity() + kChunk);
  second.AppendShared(chunk, false);
  EXPECT_LT(Held() - one, chunk->size()) << "the chunk counted twice";
  WriteAll(first);
  first.Settle();
  first.FreeRoom();
  EXPECT_GE(Held(), chunk->capacity() + kChunk) << "still held by the second";
  second.Clear();
  EXPECT_EQ(Held(), 0u);
}

TEST_F(QueueLedgerTest, AReplacedListIsGivenBack) {
  SendQueue queue;
  queue.SetLedger(&ledger_);
  const SharedBytes older = Chunk('o', 1000);
  queue.AppendShared(older, true);
  const SharedBytes newer = Chunk('n', 500);
  queue.AppendShared(newer, true);
  EXPECT_GE(Held(), newer->capacity() + kChunk);
  EXPECT_LT(Held(), older->size()) << "the replaced list still counted";
  WriteAll(queue);
  queue.Settle();
  queue.FreeRoom();
  EXPECT_EQ(Held(), 0u);
}

// Many drains in a row of less than the ledger finds worth a trim of the
// heap say nothing; a drain of much more, from the most held, says so once.
// What is much more grows with the budget (an eighth of it), from 8 MiB.
TEST_F(QueueLedgerTest, ALargeDrainIsToldOnce) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Row {
    std::size_t budget;
    std::size_t drain;
    bool told;
  };
  for (const Row& row : {Row{32 * kMiB, 16 * kMiB, true}, Row{32 * kMiB, 6 * kMiB, false},
                         Row{256 * kMiB, 16 * kMiB, false}, Row{256 * kMiB, 40 * kMiB, true}}) {
    SCOPED_TRACE(std::to_string(row.drain / kMiB) + " MiB of " + std::to_string(row.budget / kMiB));
    QueueLedger ledger;
    ledger.SetBudget(row.budget);
    SendQueue queue;
    queue.SetLedger(&ledger);
    for (int i = 0; i < 100; ++i) {
      queue.Append(std::string(10000, 'x'));
      WriteAll(queue);
      queue.Settle();
      queue.FreeRoom();
    }
    EXPECT_FALSE(ledger.TakeLargeDrain()) << "small drains add up to a large one";
    queue.AppendShared(Chunk('l', row.drain), false);
    WriteAll(queue);
    queue.Settle();
    EXPECT_EQ(ledger.TakeLargeDrain(), row.told);
    EXPECT_FALSE(ledger.TakeLargeDrain()) << "told twice";
  }
}

TEST_F(QueueLedgerTest, TheLargestQueueIsTheOneHoldingMostBytes) {
  SendQueue small(reinterpret_cast<void*>(1));
  SendQueue large(reinterpret_cast<void*>(2));
  SendQueue middle(reinterpret_cast<void*>(3));
  for (SendQueue* queue : {&small, &large, &middle}) queue->SetLedger(&ledger_);
  small.Append(std::string(10, 's'));
  large.Append(std::string(1000, 'l'));
  middle.Append(std::string(100, 'm'));
  EXPECT_EQ(ledger_.Largest(), &large);
  WriteAll(large);
  large.Settle();
  EXPECT_EQ(ledger_.Largest(), &middle) << "a drained queue is no longer a candidate";
  EXPECT_EQ(ledger_.Largest()->Owner(), reinterpret_cast<void*>(3));
}

// The slow consumer is judged by what waits for its peer, not by the room a
// queue allocated: a member that reads, whose queue grew large and drained,
// holds more of the budget than one that never reads, yet only the one that
// never reads is a candidate.
TEST_F(QueueLedgerTest, RoomKeptByAReaderNeverMakesItTheSlowConsumer) {
  SendQueue reader(reinterpret_cast<void*>(1));
  SendQueue non_reader(reinterpret_cast<void*>(2));
  reader.SetLedger(&ledger_);
  non_reader.SetLedger(&ledger_);
  reader.Append(std::string(100000, 'r'));
  WriteAll(reader);
  reader.Settle();  // keeps its room for the pass
  const std::size_t reader_room = Held();
  non_reader.Append(std::string(100, 'n'));
  ASSERT_GT(reader_room, Held() - reader_room);
  EXPECT_EQ(ledger_.Largest(), &non_reader);
}

TEST_F(QueueLedgerTest, AnUnboundedLedgerCountsNothing) {
  QueueLedger unbounded;
  SendQueue queue;
  queue.SetLedger(&unbounded);
  queue.Append("abc");
  EXPECT_EQ(unbounded.Held(), 0u);
  EXPECT_EQ(unbounded.Largest(), nullptr);
}

// --- memory -------------------------------------------------------------------

TEST(SendQueueTest, ADrainedQueueGivesItsRoomBack) {
  SendQueue queue;
  queue.Append("abc");
  queue.AppendShared(Chunk('s'), false);
  WriteAll(queue);
  EXPECT_TRUE(queue.Settle()) << "a drained queue keeps its room for the pass";
  EXPECT_TRUE(queue.HoldsRoom());
  queue.FreeRoom();
  EXPECT_FALSE(queue.HoldsRoom());

  // One that got bytes again meanwhile keeps them.
  queue.Append("abc");
  WriteAll(queue);
  queue.Settle();
  queue.Append("again");
  queue.FreeRoom();
  EXPECT_EQ(WriteAll(queue), "again");
}

TEST(SendQueueTest, ClearDropsEverythingAndItsRoom) {
  SendQueue queue;
  queue.Append("abc");
  queue.AppendShared(Chunk('s'), false);
  Write(queue, 2);
  queue.Clear();
  EXPECT_TRUE(queue.Drained());
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_FALSE(queue.HoldsRoom());
  queue.Append("new");
  EXPECT_EQ(WriteAll(queue), "new");
}

}  // namespace
}  // namespace chat::detail

// Every allocation of this program through operator new, counted: its size
// stands in a header before the block, so that delete knows what it gives back.
namespace {
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t size) {
  void* const block = std::malloc(size + kHeader);
  if (!block) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  chat::detail::g_live_bytes += size;
  return static_cast<char*>(block) + kHeader;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (!p) return;
  void* const block = static_cast<char*>(p) - kHeader;
  chat::detail::g_live_bytes -= *static_cast<std::size_t*>(block);
  std::free(block);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
