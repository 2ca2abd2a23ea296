// SPDX-License-Identifier: MIT
#include "platform/handles.h"

#include "protocol/errors.h"

namespace chat::detail {

Handle HandleCounter::Take() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The values run from 1 to `end_` - 1, so with `end_` 4 a fourth handle is refused at 3 + 1 >=
  // 4; without this check the loop below would never end once all are held.
  if (held_.size() + 1 >= end_) throw ESocketError("Can't create new socket");
  do {
    last_ = last_ + 1 >= end_ ? 1 : last_ + 1;
  } while (held_.count(last_) != 0);
  held_.insert(last_);
  return last_;
}

void HandleCounter::Give(Handle handle) {
  const std::lock_guard<std::mutex> lock(mutex_);
  held_.erase(handle);
}

namespace {

HandleCounter& RunCounter() {
  static HandleCounter counter;
  return counter;
}

}  // namespace

Handle NextHandle() { return RunCounter().Take(); }

void ReleaseHandle(Handle handle) { RunCounter().Give(handle); }

}  // namespace chat::detail
