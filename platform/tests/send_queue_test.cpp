// SPDX-License-Identifier: MIT
// The send queue in memory: what reaches the wire and in which order, lists
// replaced while they wait whole, the ledger of the memory held, and the
// room a drained queue gives back.

#include "platform/send_queue.h"

#include <gtest/gtest.h>

#include <memory>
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

class QueueLedgerTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kEntry = QueueLedger::kEntryOverhead;
  static constexpr std::size_t kChunk = QueueLedger::kChunkOverhead;
  void SetUp() override { ledger_.SetBudget(std::size_t{1} << 20); }
  QueueLedger ledger_;
};

TEST_F(QueueLedgerTest, OwnBytesAreGivenBackOnceTheyHaveGone) {
  struct Row {
    const char* name;
    std::size_t first_write;
  };
  for (const Row& row : {Row{"at_once", static_cast<std::size_t>(-1)}, Row{"in_two_writes", 2}}) {
    SCOPED_TRACE(row.name);
    SendQueue queue;
    queue.SetLedger(&ledger_);
    queue.Append("abcde");
    EXPECT_EQ(ledger_.Held(), kEntry + kChunk + 5);
    Write(queue, row.first_write);
    WriteAll(queue);
    EXPECT_EQ(ledger_.Held(), 0u) << "sent bytes still counted";
  }
  SendQueue sealed;
  sealed.SetLedger(&ledger_);
  sealed.Append("abc");
  sealed.AppendShared(Chunk('s'), false);  // the tail becomes an entry of its own
  sealed.Append("def");
  WriteAll(sealed);
  EXPECT_EQ(ledger_.Held(), 0u);
}

TEST_F(QueueLedgerTest, AChunkSharedByManyQueuesIsHeldOnceUntilTheLastLetsGo) {
  const SharedBytes chunk = Chunk('c', 1000);
  SendQueue first;
  SendQueue second;
  first.SetLedger(&ledger_);
  second.SetLedger(&ledger_);
  first.AppendShared(chunk, false);
  second.AppendShared(chunk, false);
  EXPECT_EQ(ledger_.Held(), chunk->size() + kChunk + 2 * kEntry);
  WriteAll(first);
  EXPECT_EQ(ledger_.Held(), chunk->size() + kChunk + kEntry) << "still held by the second";
  second.Clear();
  EXPECT_EQ(ledger_.Held(), 0u);
}

TEST_F(QueueLedgerTest, AReplacedListIsGivenBack) {
  SendQueue queue;
  queue.SetLedger(&ledger_);
  queue.AppendShared(Chunk('o', 1000), true);
  const SharedBytes newer = Chunk('n', 500);
  queue.AppendShared(newer, true);
  EXPECT_EQ(ledger_.Held(), newer->size() + kChunk + kEntry);
  WriteAll(queue);
  EXPECT_EQ(ledger_.Held(), 0u);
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
