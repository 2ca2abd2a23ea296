// SPDX-License-Identifier: MIT
#include "session/notice_throttle.h"

#include <string_view>

namespace chat {

namespace {

// Caps the log lines of each kind per interval and sums up the rest. Admit and Flush both end a
// past interval through Roll, which turns the count into a summary line and resets the budget.
std::string_view Plural(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::kError:
      return "errors";
    case NoticeKind::kMessage:
      return "messages";
    case NoticeKind::kLogin:
      return "logins";
    case NoticeKind::kDeparture:
      return "departures";
    case NoticeKind::kRefusal:
      break;
  }
  return "refusals";
}

}  // namespace

void NoticeThrottle::Roll(NoticeKind kind, SteadyTime now, std::vector<std::string>& summaries) {
  Budget& budget = budgets_[static_cast<std::size_t>(kind)];
  // An interval ends exactly at start + kNoticeInterval, not just after it.
  if (now < budget.start + kNoticeInterval) return;
  if (budget.counted != 0) {
    summaries.push_back("... and " + std::to_string(budget.counted) + " more " +
                        std::string(Plural(kind)));
  }
  // The new interval starts at `now`, so quiet time leaves no backlog of intervals.
  budget = Budget{now, 0, 0};
}

bool NoticeThrottle::Admit(NoticeKind kind, SteadyTime now, std::vector<std::string>& summaries) {
  Roll(kind, now, summaries);
  Budget& budget = budgets_[static_cast<std::size_t>(kind)];
  // Eight lines in one interval: five pass, three are counted.
  if (budget.shown < kNoticeLinesPerInterval) {
    ++budget.shown;
    return true;
  }
  ++budget.counted;
  return false;
}

std::vector<std::string> NoticeThrottle::Flush(SteadyTime now) {
  std::vector<std::string> summaries;
  for (std::size_t i = 0; i < kNoticeKinds; ++i) {
    // A kind with nothing counted keeps its interval; its next Admit rolls it.
    if (budgets_[i].counted != 0) Roll(static_cast<NoticeKind>(i), now, summaries);
  }
  return summaries;
}

}  // namespace chat
