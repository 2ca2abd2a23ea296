// SPDX-License-Identifier: MIT
#pragma once

#include <exception>
#include <utility>

#include "protocol/errors.h"
#include "protocol/vocabulary.h"

namespace chat {

// Runs an event handler; a failure that escapes it is shown in `notices`'
// error box and the program goes on. Exceptions never unwind through the
// event loop.
template <class Handler>
void RunHandler(Notices& notices, Handler&& handler) {
  try {
    std::forward<Handler>(handler)();
  } catch (const std::exception& failure) {
    notices.ErrorBox(FailureText(failure));
  }
}

}  // namespace chat
