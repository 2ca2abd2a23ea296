// SPDX-License-Identifier: MIT
// The pacing of the online list on an in-memory port and a clock and timer
// of the test's own: each case is a script of logins, leaves and waits, and
// what one connection was sent, when.

#include "server/list_publisher.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/extension.h"
#include "protocol/messages.h"
#include "protocol/online_list.h"
#include "server/tests/fake_port.h"

namespace chat {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;

// One case is one script with the full record expected from it, both what the watcher was sent and
// what the timer was asked for.
struct PacingCase {
  // Also the suffix of the test's name, so it must be unique here and hold only letters, digits
  // and underscores, as googletest demands.
  const char* name;
  // Steps separated by ';': "join NAME" (logs in; "join+" with a hello that
  // asks for changes, "join=" with one that does not), "hello+ NAME" (a hello
  // asking for changes, later), "host NAME" (it is the host's own
  // connection), "lurk NAME" (connects, never speaks),
  // "leave NAME", "pass" (the posted call), "all" (everyone whole), "wait MS"
  // (the timer's calls come as they fall due).
  const char* script;
  // A key into the fixture's log, so it has to be a name that the script joins or lurks; a name
  // unknown there gives an empty log.
  const char* watcher;
  // What the watcher was sent, each "MS list ROWS" (a host row marked '*')
  // or "MS" followed by changes "+ROW" and "-ROW", MS since the start.
  std::vector<std::string> got;
  // Every delay the timer was asked for; unpaced: no timer at all.
  std::vector<int> asked;
  bool paced = true;
};

// Found by googletest through the argument's namespace, so a failure shows the case's name and not
// its raw bytes.
void PrintTo(const PacingCase& c, std::ostream* out) { *out << c.name; }

class ListPublisherTest : public ::testing::TestWithParam<PacingCase> {
 protected:
  ListPublisherTest() {
    // The posted call does nothing here. The script makes that call itself with "pass", which lets
    // several changes pile up before one pass.
    publisher.SetPost([] {});
    if (GetParam().paced) {
      // Only notes the request. The call comes when a "wait" step moves the clock as far as `due`,
      // so no real time passes.
      publisher.SetTimer([this](std::chrono::milliseconds delay) {
        asked.push_back(static_cast<int>(delay.count()));
        due = now + delay;
      });
    }
  }

  // Records after each step, before a later "wait" can move the clock, so that what a step sent
  // carries the time of that step. Blanks around the words are skipped, and a step without a name,
  // such as "pass", leaves `name` empty.
  void Run(const std::string& script) {
    std::istringstream steps(script);
    std::string step;
    while (std::getline(steps, step, ';')) {
      std::istringstream words(step);
      std::string verb, name;
      words >> verb >> name;
      Do(verb, name);
      Record();
    }
  }

  void Do(const std::string& verb, const std::string& name) {
    if (verb == "join" || verb == "join+" || verb == "join=" || verb == "lurk") {
      FakeConnection& c = port.Accept();
      connections[name] = &c;
      // Stays after the member leaves, because the notice of its leaving holds just the handle and
      // Describe needs the name for it.
      names[c.Id()] = name;
      // Without a subscription the publisher's lookup gives null for this connection, which is how
      // it is told apart from a member.
      if (verb == "lurk") return;
      ListSubscription& s = subscriptions[&c];
      // The hello comes before the login, so the kind of list is settled by the time the first
      // list is due. "hello+" covers the opposite order.
      if (verb != "join") publisher.SaidHello(s, verb == "join+");
      publisher.LoggedIn(s);
      // The rows are brought up to date before Changed, here and in "leave", since the publisher
      // learns of them only through its callback.
      rows.push_back({c.Id(), name});
      publisher.Changed();
    } else if (verb == "hello+") {
      publisher.SaidHello(subscriptions.at(connections.at(name)), true);
    } else if (verb == "leave") {
      FakeConnection& c = *connections.at(name);
      std::erase_if(rows, [&](const OnlineRow& row) { return row.handle == c.Id(); });
      // Forget needs the subscription while it is still in the map, so the erase follows it.
      publisher.Forget(subscriptions.at(&c));
      subscriptions.erase(&c);
      port.Release(c);
      publisher.Changed();
    } else if (verb == "host") {
      publisher.SetHost(connections.at(name)->Id());
    } else if (verb == "pass") {
      publisher.SendPending();
    } else if (verb == "all") {
      publisher.SendEveryone();
    } else if (verb == "wait") {
      const SteadyTime until = now + std::chrono::milliseconds(std::stoi(name));
      // A call may ask the timer again, and that one is also run if it falls within the wait. From
      // 10 with `due` at 250, "wait 1000" makes the call at 250 and ends at 1010.
      while (due && *due <= until) {
        now = *due;
        // Cleared before the call, so that a new request made inside SendPending is kept.
        due.reset();
        publisher.SendPending();
        // Recorded here and not just after the step, or the message would be stamped with the end
        // of the wait.
        Record();
      }
      now = until;
    } else {
      // FAIL returns from this function only; Run goes on with the remaining steps, and the case
      // is marked as failed.
      FAIL() << "unknown step " << verb;
    }
  }

  // Notes what each connection was sent since the last step, at `now`.
  void Record() {
    for (const auto& [name, c] : connections) {
      std::vector<std::string>& log = got[name];
      // One log entry for each buffer sent, not for each message, so three changes sent together
      // read as one entry, "250 +b +c -b".
      for (std::size_t i = seen[name]; i < c->sent.size(); ++i) log.push_back(Describe(c->sent[i]));
      seen[name] = c->sent.size();
    }
  }

  std::string Describe(const test::Bytes& sent) {
    std::string text = std::to_string((now - start) / 1ms);
    std::istringstream messages(sent.data);
    std::string bytes;
    // Each message ends with 0x1B, which getline removes; after the last one nothing is left and
    // the loop ends.
    while (std::getline(messages, bytes, '\x1B')) {
      const std::optional<Message> m = ParseMessage(bytes);
      if (!m) return text + " unreadable";
      if (m->code == kOnlineList) {
        text += " list";
        const std::optional<std::size_t> host = ParseHostRow(*m);
        const StringList listed = DecodeOnlineList(m->Field(1));
        for (std::size_t row = 0; row < listed.size(); ++row) {
          // An empty `host` equals no row, so a list without a host mark gets no star.
          text += " " + listed[row] + (host == row ? "*" : "");
        }
      } else if (const auto joined = ParseMemberJoined(*m); m->code == kMemberJoined && joined) {
        text += " +" + joined->row + (joined->host ? "*" : "");
      } else if (const auto left = ParseMemberLeft(*m); m->code == kMemberLeft && left) {
        text += " -" + names[*left];
      } else {
        text += " code " + std::to_string(m->code);
      }
    }
    return text;
  }

  const SteadyTime start{std::chrono::hours(1)};
  SteadyTime now = start;
  std::optional<SteadyTime> due;  // of the timer's call, while one is asked for
  std::vector<int> asked;
  test::FakePort port;
  OnlineRows rows;
  // Map entries keep their address as others come and go, so a pointer handed to the publisher
  // holds until that member's own entry is erased.
  std::map<const ServerConnection*, ListSubscription> subscriptions;
  std::map<std::string, FakeConnection*> connections;
  std::map<Handle, std::string> names;
  std::map<std::string, std::vector<std::string>> got;
  std::map<std::string, std::size_t> seen;
  // Declared last because it uses the port and its callbacks read the members above: it is built
  // after them and destroyed before them.
  ListPublisher publisher{port, [this] { return now; }, [this] { return rows; },
                          [this](ServerConnection& c) -> ListSubscription* {
                            const auto it = subscriptions.find(&c);
                            return it != subscriptions.end() ? &it->second : nullptr;
                          }};
};

TEST_P(ListPublisherTest, SendsWhatTheRulesAllow) {
  Run(GetParam().script);
  // Compares the whole log, so a list too many fails the case just as a missing one does.
  EXPECT_EQ(got[GetParam().watcher], GetParam().got);
  EXPECT_EQ(asked, GetParam().asked);
}

// The numbers follow from a 250 ms interval. A list goes out at 0; b joins at 10, so the timer is
// asked for 250 - 10 = 240. When c joins at 20 that call is still due, so nothing more is asked,
// and at 250 one list shows both. Had c joined at 260, the next list could go at 500, again 240
// away.
INSTANTIATE_TEST_SUITE_P(
    Rules, ListPublisherTest,
    ::testing::Values(
        PacingCase{"first_list_at_once", "join a; pass", "a", {"0 list a"}, {}},
        PacingCase{"first_list_of_a_newcomer_not_delayed_nor_sent_again",
                   "join a; pass; wait 10; join b; pass; wait 1000",
                   "b",
                   {"10 list a b"},
                   {240}},
        PacingCase{"one_whole_list_per_interval_the_newest_only",
                   "join a; pass; wait 10; join b; pass; wait 10; join c; pass; wait 1000",
                   "a",
                   {"0 list a", "250 list a b c"},
                   {240}},
        PacingCase{"logins_of_one_pass_cost_one_list",
                   "join a; join b; join c; pass",
                   "a",
                   {"0 list a b c"},
                   {}},
        PacingCase{"a_change_after_a_quiet_while_goes_at_once",
                   "join a; pass; wait 1000; join b; pass",
                   "a",
                   {"0 list a", "1000 list a b"},
                   {}},
        PacingCase{"unchanged_list_not_resent",
                   "join a; pass; wait 1000; pass; all; wait 1000; pass",
                   "a",
                   {"0 list a", "1000 list a"},
                   {}},
        PacingCase{"connection_that_never_spoke_gets_new_lists_only",
                   "lurk x; join a; pass; wait 1000; pass; join b; pass",
                   "x",
                   {"0 list a", "1000 list a b"},
                   {}},
        PacingCase{"timer_asked_again_once_its_call_came",
                   "join a; pass; wait 10; join b; pass; wait 250; join c; pass; wait 1000",
                   "a",
                   {"0 list a", "250 list a b", "500 list a b c"},
                   {240, 240}},
        PacingCase{"changes_gathered_per_round",
                   "join+ a; pass; wait 10; join b; pass; wait 10; join c; pass; wait 10; "
                   "leave b; pass; wait 1000",
                   "a",
                   {"0 list a", "250 +b +c -b"},
                   {240}},
        PacingCase{"changes_of_a_round_after_a_newcomers_list_only",
                   "join+ a; pass; wait 10; join b; pass; wait 10; join+ c; pass; wait 10; "
                   "join d; pass; wait 1000",
                   "c",
                   {"20 list a b c", "250 +d"},
                   {240}},
        PacingCase{"a_hello_after_the_first_list_keeps_whole_lists",
                   "join a; pass; hello+ a; wait 10; join+ b; pass; wait 1000",
                   "a",
                   {"0 list a", "250 list a b"},
                   {240}},
        PacingCase{"host_row_marked_for_those_that_said_hello",
                   "join= a; join+ b; join h; host h; pass; wait 10; join c; pass; wait 1000",
                   "a",
                   {"0 list a b h*", "250 list a b h* c"},
                   {240}},
        PacingCase{"host_row_marked_in_the_changes",
                   "join= a; join+ b; pass; wait 10; join h; host h; pass; wait 1000",
                   "b",
                   {"0 list a b", "250 +h*"},
                   {240}},
        PacingCase{"unpaced_every_change_at_once",
                   "join a; pass; wait 10; join b; pass; wait 10; leave b; pass",
                   "a",
                   {"0 list a", "10 list a b", "20 list a"},
                   {},
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chat
