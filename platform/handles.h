// SPDX-License-Identifier: MIT
#pragma once

// Private to platform/: the connection handles of a run.

#include <mutex>
#include <unordered_set>

#include "protocol/vocabulary.h"

namespace chat::detail {

// Hands out handles: never 0, never kInvalidHandle, never one still held.
// They count up from 1; after the last value they wrap around to 1 and go
// on past the values still held, so that a run that has made 2^32 - 2
// connections still takes more, and a handle comes back only once the
// connection that had it is gone. Thread-safe.
class HandleCounter {
 public:
  // Handles from 1 to `end` - 1, the first the one after `last`. The run's
  // counter has them all: every 32-bit value but 0 and kInvalidHandle.
  explicit HandleCounter(Handle last = 0, Handle end = kInvalidHandle) : end_(end), last_(last) {}
  HandleCounter(const HandleCounter&) = delete;
  HandleCounter& operator=(const HandleCounter&) = delete;

  // The next handle not held, held from now on. Throws ESocketError
  // "Can't create new socket" when every value is held (no process has so
  // many descriptors).
  Handle Take();
  // `handle` is free again; one not held is ignored.
  void Give(Handle handle);

 private:
  std::mutex mutex_;
  const Handle end_;
  Handle last_;  // the handle taken last
  std::unordered_set<Handle> held_;
};

// The run's own counter, shared by every server-side connection and the
// client connection: a handle is held from here until ReleaseHandle (a
// stream gives its handle back when it is destroyed).
Handle NextHandle();
void ReleaseHandle(Handle handle);

}  // namespace chat::detail
