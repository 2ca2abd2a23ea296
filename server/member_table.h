// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/ports.h"

namespace chat {

// The handles of the connections open now.
using LiveHandles = std::unordered_set<Handle>;
// Those of `port`'s listed connections that are open.
LiveHandles CollectLiveHandles(ServerPort& port);

// One member entry: who logged in, from where, on which connection.
struct TClientTable {
  std::string Name;         // nickname as recorded (Big5); emptied once the entry has ended
  std::string IP;           // peer's address at login, dotted decimal; emptied once ended
  Handle SocketHandle = 0;  // the connection's handle; 0 once the entry has ended
};

// One row of the online list: the entry's connection and its text.
struct OnlineRow {
  Handle handle = 0;
  std::string text;  // nickname, kFrom, address

  friend bool operator==(const OnlineRow&, const OnlineRow&) = default;
};
using OnlineRows = std::vector<OnlineRow>;

// The server's record of logins, in login order. A connection has at most one
// live entry: its latest login. An entry that ends gives up its texts at once
// and is dropped from the table once ended entries are most of it, so the
// table's memory follows the live members, not the logins of the run.
class MemberTable {
 public:
  MemberTable() = default;
  MemberTable(const MemberTable&) = delete;
  MemberTable& operator=(const MemberTable&) = delete;

  // Appends an entry; the live entry `socket_handle` had before ends.
  void ADDList(std::string_view name, std::string_view ip, Handle socket_handle);
  // Ends the entry that holds `socket_handle`. Returns true when one changed.
  bool ServerCloseSocket(Handle socket_handle);
  // The online-list text of the entries whose handle is in `live`, in table
  // order. Costs O(entries).
  std::string GetOnlineList(const LiveHandles& live) const;
  // The rows of that list, with their handles. Costs O(entries).
  OnlineRows GetOnlineRows(const LiveHandles& live) const;
  // The row of `socket_handle`'s live entry in that list; nothing when it has
  // none there. Costs O(entries).
  std::optional<std::size_t> RowOf(Handle socket_handle, const LiveHandles& live) const;

  // Live entries and the ended ones not yet dropped, in login order.
  const std::vector<TClientTable>& ClientTable() const { return table_; }
  std::size_t ClientCount() const { return table_.size(); }
  // The live entries: one per connection that has logged in and not gone.
  std::size_t LiveCount() const { return by_handle_.size(); }

 private:
  // Marks entry `index` ended and lets go of its texts.
  void End(std::size_t index);
  // Drops the ended entries once they are most of the table.
  void DropEnded();

  std::vector<TClientTable> table_;
  std::unordered_map<Handle, std::size_t> by_handle_;  // the live entry of each handle
  std::size_t ended_ = 0;                              // ended entries still in table_
};

}  // namespace chat
