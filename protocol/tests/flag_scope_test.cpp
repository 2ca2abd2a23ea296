// SPDX-License-Identifier: MIT
#include "protocol/flag_scope.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace chat {
namespace {

// The flag is up inside the scope, for what the scope calls, and down after
// it however it is left: a box that threw must not stay "open" for good.
TEST(FlagScopeTest, HeldInsideAndClearedOnEveryWayOut) {
  bool flag = false;
  const auto inside = [&flag] { EXPECT_TRUE(flag); };
  {
    const FlagScope held(flag);
    inside();
  }
  EXPECT_FALSE(flag);
  EXPECT_THROW(
      {
        const FlagScope held(flag);
        inside();
        throw std::runtime_error("box failed");
      },
      std::runtime_error);
  EXPECT_FALSE(flag);
}

}  // namespace
}  // namespace chat
