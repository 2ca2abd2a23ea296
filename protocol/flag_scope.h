// SPDX-License-Identifier: MIT
#pragma once

namespace chat {

// Holds a flag set for the life of a scope, whatever leaves it (a return, an
// exception): the guard of a walk or a box against its own re-entry, read by
// whatever the walk or the box calls back. The flag must outlive the scope.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

}  // namespace chat
