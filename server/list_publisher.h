// SPDX-License-Identifier: MIT
#pragma once

// The publishing of the online list (6001) and of its changes (6104/6105):
// the rows handed out last, the version each connection holds, the changes
// gathered for those that read them, and when the next whole lists and the
// next round of changes may go. The server tells it that the list changed
// and when to send what is due; it walks the port's connections and sends
// each the whole list, its changes, or nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/member_table.h"
#include "server/ports.h"
#include "server/token_bucket.h"

namespace chat {

// What the publisher keeps of one connection that has sent something. It
// lives with the connection's other state; the publisher reads and changes it
// only inside its own calls.
class ListSubscription {
 public:
  // Which list the connection reads: plain, with the host's row marked (it
  // said hello), or with the rows' ids, followed by changes (its hello asked
  // for them).
  enum class Kind { kPlain, kWithHost, kWithIds };

 private:
  friend class ListPublisher;

  Kind kind_ = Kind::kPlain;
  bool first_list_owed_ = false;  // logged in, not yet sent the list since
  std::uint64_t version_ = 0;     // of the list it holds; 0: none yet
  // Where its changes start in the gathered changes, when set in round
  // changes_round_ (in a later round they start at the front).
  std::size_t changes_from_ = 0;
  std::uint64_t changes_round_ = 0;
};

class ListPublisher {
 public:
  using Clock = std::function<SteadyTime()>;
  // Asks for one call of SendPending later in the same pass of the event
  // loop, once the reads of that pass are handled.
  using PostList = std::function<void()>;
  // Asks for one call of SendPending after `delay`.
  using ListTimer = std::function<void(std::chrono::milliseconds delay)>;
  // The rows of the list as it is now.
  using RowSource = std::function<OnlineRows()>;
  // The subscription kept with `connection`; null for a connection that has
  // never sent anything (it gets the plain list, when there is a new one).
  using FindSubscription = std::function<ListSubscription*(ServerConnection& connection)>;

  // `port` must outlive the publisher.
  ListPublisher(ServerPort& port, Clock clock, RowSource rows, FindSubscription find);
  ListPublisher(const ListPublisher&) = delete;
  ListPublisher& operator=(const ListPublisher&) = delete;

  // Gathers the lists of a pass: with `post` set, a change only marks the
  // list pending and posts once; the list then goes out when the posted call
  // comes, or before anything else is sent. Unset (the default), every change
  // is sent at once.
  void SetPost(PostList post) { post_ = std::move(post); }
  // Paces the lists: with `timer` set, a connection is sent a whole list at
  // most once per ListInterval of the list's size (the newest one, when the
  // interval is over), besides the first list after its login, which goes at
  // once since it tells the member it is in; the changes go at most once per
  // kListIntervalMin, gathered. Unset (the default), nothing is paced. The
  // timer is asked again only once the call it was asked for has come.
  void SetTimer(ListTimer timer) { timer_ = std::move(timer); }
  // The host's own connection, whose row the lists that show it mark;
  // kInvalidHandle: none.
  void SetHost(Handle host) { host_ = host; }

  // `subscription` said hello, asking for changes or not. A connection that
  // holds a list already keeps reading whole lists or changes as it did:
  // changes apply only to a list the client holds whole.
  void SaidHello(ListSubscription& subscription, bool changes);
  // `subscription` logged in for the first time: its list goes at once.
  void LoggedIn(ListSubscription& subscription) { subscription.first_list_owed_ = true; }
  // `subscription` is about to be dropped; it is not used afterwards.
  void Forget(const ListSubscription& subscription);

  // The list changed. Returns true when it went out now (unset post), so
  // that what waits for the list can follow.
  bool Changed();
  // Sends what is pending or due: the changed list (whole to those that get
  // whole lists and whose interval is over, as changes to those that read
  // changes, whole to each new member), the paced lists that are due. Returns
  // false, doing nothing, when called nested inside a walk (a send's error):
  // the walk under way publishes the change when it ends.
  bool SendPending();
  // Sends every connection the current list whole, now. Nested inside a walk
  // it only marks the list pending and returns false.
  bool SendEveryone();
  // A change waits for its walk.
  bool Pending() const { return pending_; }

 private:
  // What one walk hands out.
  struct Round;
  // The 6001 of the published rows, built once for each kind that is asked
  // for.
  struct Lists {
    SharedBytes plain;
    SharedBytes with_host;
    SharedBytes with_ids;
  };

  SharedBytes WholeList(ListSubscription::Kind kind);
  // Whether whole lists or a round of changes are due at `now`.
  bool Due(SteadyTime now) const;
  // Asks the timer for the next due call, when something waits and no call
  // is asked for.
  void ArmTimer(SteadyTime now);
  // One walk over the connections with the list as it is now; `everyone`
  // sends it whole to all.
  void Publish(bool everyone, SteadyTime now);
  void Visit(ServerConnection& connection, Round& round);
  void SendChanges(ServerConnection& connection, ListSubscription& subscription,
                   const Round& round);
  void SendWhole(ServerConnection& connection, ListSubscription* subscription, Round& round);

  ServerPort& port_;
  const Clock clock_;
  const RowSource rows_;
  const FindSubscription find_;
  PostList post_;    // empty: no gathering
  ListTimer timer_;  // empty: no pacing
  Handle host_ = kInvalidHandle;

  bool pending_ = false;             // a change waits for its walk
  bool publishing_ = false;          // a walk is handing out the list
  OnlineRows published_;             // the rows as last handed out
  std::uint64_t version_ = 0;        // counts the changes of published_
  Lists lists_;                      // of published_, built as asked for
  std::size_t changes_readers_ = 0;  // subscriptions of kind kWithIds
  // Whole lists wait for the interval: some connection lacks the newest.
  bool full_owed_ = false;
  SteadyTime next_full_{};               // when the next whole lists may go
  std::string changes_owed_;             // gathered since the last round of changes
  SteadyTime next_changes_{};            // when the next round of changes may go
  std::uint64_t changes_round_ = 0;      // counts the rounds of changes
  std::optional<SteadyTime> timer_due_;  // the call the timer was asked for
};

}  // namespace chat
