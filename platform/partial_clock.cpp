// SPDX-License-Identifier: MIT
#include "platform/partial_clock.h"

namespace chat::detail {

void PartialClock::Note(MessageReader::Unfinished unfinished, Clock::time_point now) {
  switch (unfinished) {
    case MessageReader::Unfinished::kNone:
      since_.reset();
      break;
    case MessageReader::Unfinished::kBegun:
      since_ = now;
      break;
    case MessageReader::Unfinished::kGoingOn:
      // Told of a message going on that this clock never saw begin: it
      // counts from now rather than never.
      if (!since_) since_ = now;
      break;
  }
}

}  // namespace chat::detail
