// SPDX-License-Identifier: MIT
// The connection handles of a run: their order, and the wrap past the last
// value around the handles still held.

#include "platform/handles.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/errors.h"

namespace chat::detail {
namespace {

std::vector<Handle> TakeSome(HandleCounter& counter, int count) {
  std::vector<Handle> taken;
  for (int i = 0; i < count; ++i) taken.push_back(counter.Take());
  return taken;
}

TEST(HandleCounterTest, CountsUpFromOneAndComesBackToNoneBeforeTheWrap) {
  HandleCounter counter;
  EXPECT_EQ(TakeSome(counter, 3), (std::vector<Handle>{1, 2, 3}));
  counter.Give(2);
  EXPECT_EQ(counter.Take(), 4u);
}

// Past the last value the count starts again at 1 (never 0, never the
// invalid handle) and steps over the handles still held.
TEST(HandleCounterTest, WrapsAroundPastTheHandlesStillHeld) {
  HandleCounter run(kInvalidHandle - 3);
  EXPECT_EQ(TakeSome(run, 3), (std::vector<Handle>{kInvalidHandle - 2, kInvalidHandle - 1, 1}));

  HandleCounter five(0, 6);  // handles 1 to 5
  EXPECT_EQ(TakeSome(five, 5), (std::vector<Handle>{1, 2, 3, 4, 5}));
  five.Give(4);
  five.Give(2);
  EXPECT_EQ(TakeSome(five, 2), (std::vector<Handle>{2, 4}));
  // Every one held: none to give, and nothing changes.
  EXPECT_THROW(five.Take(), ESocketError);
  five.Give(3);
  five.Give(5);
  five.Give(7);  // never taken: ignored
  EXPECT_EQ(TakeSome(five, 2), (std::vector<Handle>{5, 3}));
}

}  // namespace
}  // namespace chat::detail
