// SPDX-License-Identifier: MIT
#include "server/list_publisher.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "protocol/extension.h"
#include "protocol/flag_scope.h"
#include "protocol/messages.h"
#include "protocol/online_list.h"
#include "server/list_pacing.h"

namespace chat {

namespace {

// The changes that turn the rows `from` into `to`, as 6105 and 6104
// messages. A login appends its row and a departure takes one out, so `to`
// is mostly `from` less some rows plus some at the end: a row of `from` that
// matches the next one of `to` stays, any other goes, and the rows of `to`
// left over join. Whatever the two lists, applying the result to `from`
// gives `to`.
std::string ListChanges(const OnlineRows& from, const OnlineRows& to, Handle host) {
  std::string bytes;
  std::size_t next = 0;
  for (const OnlineRow& row : from) {
    if (next < to.size() && to[next] == row) {
      ++next;
    } else {
      bytes += MemberLeftMessage(row.handle);
    }
  }
  for (; next < to.size(); ++next) {
    const OnlineRow& row = to[next];
    bytes += MemberJoinedMessage({row.handle, row.text, row.handle == host});
  }
  return bytes;
}

}  // namespace

struct ListPublisher::Round {
  bool everyone = false;     // the list goes whole to every connection
  bool changed = false;      // the rows differ from those handed out before
  bool whole_now = false;    // whole lists may go
  bool owed_before = false;  // some connection lacked the newest list before
  SharedBytes changes;       // the round of changes that goes now; null: none
  bool sent_whole = false;   // a whole list went
};

ListPublisher::ListPublisher(ServerPort& port, Clock clock, RowSource rows, FindSubscription find)
    : port_(port), clock_(std::move(clock)), rows_(std::move(rows)), find_(std::move(find)) {}

void ListPublisher::SaidHello(ListSubscription& subscription, bool changes) {
  if (subscription.version_ != 0) changes = subscription.kind_ == ListSubscription::Kind::kWithIds;
  const bool had = subscription.kind_ == ListSubscription::Kind::kWithIds;
  if (changes != had) changes ? ++changes_readers_ : --changes_readers_;
  subscription.kind_ =
      changes ? ListSubscription::Kind::kWithIds : ListSubscription::Kind::kWithHost;
}

void ListPublisher::Forget(const ListSubscription& subscription) {
  if (subscription.kind_ == ListSubscription::Kind::kWithIds) --changes_readers_;
}

bool ListPublisher::Changed() {
  if (publishing_) {
    // The walk under way publishes again when it ends.
    pending_ = true;
    return false;
  }
  if (!post_) {
    pending_ = true;
    return SendPending();
  }
  if (pending_) return false;
  pending_ = true;
  post_();
  return false;
}

bool ListPublisher::SendPending() {
  if (publishing_) return false;
  const SteadyTime now = clock_();
  if (timer_due_ && now >= *timer_due_) timer_due_.reset();
  while (pending_ || Due(now)) Publish(false, now);
  ArmTimer(now);
  return true;
}

bool ListPublisher::SendEveryone() {
  if (publishing_) {
    pending_ = true;
    return false;
  }
  Publish(true, clock_());
  return SendPending();
}

bool ListPublisher::Due(SteadyTime now) const {
  return (full_owed_ && now >= next_full_) || (!changes_owed_.empty() && now >= next_changes_);
}

void ListPublisher::ArmTimer(SteadyTime now) {
  if (!timer_ || timer_due_ || (!full_owed_ && changes_owed_.empty())) return;
  SteadyTime next = SteadyTime::max();
  if (full_owed_) next = std::min(next, next_full_);
  if (!changes_owed_.empty()) next = std::min(next, next_changes_);
  timer_due_ = next;
  timer_(std::chrono::ceil<std::chrono::milliseconds>(next - now));
}

SharedBytes ListPublisher::WholeList(ListSubscription::Kind kind) {
  if (!lists_.plain) {
    StringList texts;
    texts.reserve(published_.size());
    for (const OnlineRow& row : published_) texts.push_back(row.text);
    lists_.plain = std::make_shared<const std::string>(OnlineListMessage(EncodeOnlineList(texts)));
  }
  if (kind == ListSubscription::Kind::kPlain) return lists_.plain;
  const bool ids = kind == ListSubscription::Kind::kWithIds;
  SharedBytes& list = ids ? lists_.with_ids : lists_.with_host;
  if (!list) {
    std::optional<std::size_t> host_row;
    std::vector<std::uint64_t> row_ids;
    row_ids.reserve(published_.size());
    for (const OnlineRow& row : published_) {
      if (row.handle == host_ && host_ != kInvalidHandle) host_row = row_ids.size();
      row_ids.push_back(row.handle);
    }
    list = std::make_shared<const std::string>(ids ? ListWithIds(*lists_.plain, host_row, row_ids)
                                                   : ListWithHostRow(*lists_.plain, host_row));
  }
  return list;
}

void ListPublisher::Publish(bool everyone, SteadyTime now) {
  pending_ = false;
  const FlagScope walking(publishing_);
  Round round;
  round.everyone = everyone;
  OnlineRows rows = rows_();
  round.changed = rows != published_;
  if (round.changed) {
    if (changes_readers_ > 0) changes_owed_ += ListChanges(published_, rows, host_);
    published_ = std::move(rows);
    ++version_;
    lists_ = {};
  }
  round.whole_now = everyone || now >= next_full_;
  round.owed_before = full_owed_;
  if (round.whole_now) full_owed_ = false;
  // The changes gathered since the last round go to every member that holds
  // the list, one copy shared, at most once per kListIntervalMin: a storm of
  // logins costs each member one write per round, not one per login.
  if (now >= next_changes_ && !changes_owed_.empty()) {
    round.changes = std::make_shared<const std::string>(changes_owed_);
  }
  // A send that fails in the walk ends a member: its change is published by
  // the next walk, once this one is over.
  port_.ForEachConnection([&](ServerConnection& connection) { Visit(connection, round); });
  // The interval starts at a round of whole lists; the first lists of the
  // logins meanwhile go at once and move it not, or a storm of logins would
  // keep the members listed already from ever getting theirs.
  if (round.sent_whole && round.whole_now) {
    const std::size_t size = lists_.plain ? lists_.plain->size() : 0;
    next_full_ = timer_ ? now + ListInterval(size) : now;
  }
  if (round.changes) {
    changes_owed_.clear();
    ++changes_round_;
    next_changes_ = timer_ ? now + kListIntervalMin : now;
  }
}

void ListPublisher::Visit(ServerConnection& connection, Round& round) {
  ListSubscription* const subscription = find_(connection);
  const bool first = subscription != nullptr && subscription->first_list_owed_;
  if (subscription != nullptr && !first && !round.everyone) {
    if (subscription->kind_ == ListSubscription::Kind::kWithIds && subscription->version_ != 0) {
      // It holds a list: the changes after it, when their round has come.
      SendChanges(connection, *subscription, round);
      return;
    }
    if (subscription->version_ == version_) return;  // it has the newest
  }
  if (subscription == nullptr && !round.everyone && !round.changed && !round.owed_before) {
    return;  // nothing new for a connection that never spoke
  }
  if (!first && !round.whole_now) {
    full_owed_ = true;
    return;
  }
  SendWhole(connection, subscription, round);
}

void ListPublisher::SendChanges(ServerConnection& connection, ListSubscription& subscription,
                                const Round& round) {
  if (!round.changes) return;
  const std::size_t from =
      subscription.changes_round_ == changes_round_ ? subscription.changes_from_ : 0;
  const SharedBytes bytes = from == 0 ? round.changes
                                      : std::make_shared<const std::string>(changes_owed_.substr(
                                            std::min(from, changes_owed_.size())));
  subscription.version_ = version_;
  SendOne([&] { connection.SendShared(bytes); });
}

void ListPublisher::SendWhole(ServerConnection& connection, ListSubscription* subscription,
                              Round& round) {
  const SharedBytes bytes =
      WholeList(subscription ? subscription->kind_ : ListSubscription::Kind::kPlain);
  round.sent_whole = true;
  // A connection that reads changes gets its whole lists in order with the
  // changes after them: a list it holds is never replaced in its queue.
  const bool replaceable =
      subscription == nullptr || subscription->kind_ != ListSubscription::Kind::kWithIds;
  if (subscription != nullptr) {
    subscription->first_list_owed_ = false;
    subscription->version_ = version_;
    // The changes gathered so far are in this list.
    subscription->changes_from_ = changes_owed_.size();
    subscription->changes_round_ = changes_round_;
  }
  // A failing send may end the connection's state: `subscription` is not used
  // after it.
  if (!bytes || bytes->empty()) return;
  SendOne([&] { replaceable ? connection.SendList(bytes) : connection.SendShared(bytes); });
}

}  // namespace chat
