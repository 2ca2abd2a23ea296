#pragma once

#include <cstddef>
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
  std::string Name;         // nickname as received (Big5)
  std::string IP;           // peer's address at login, dotted decimal
  Handle SocketHandle = 0;  // the connection's handle; 0 once the entry has ended
};

// The server's record of logins. Entries are appended in login order and never
// removed or moved; only SocketHandle changes, and only to 0.
class MemberTable {
 public:
  MemberTable() = default;
  MemberTable(const MemberTable&) = delete;
  MemberTable& operator=(const MemberTable&) = delete;

  void ADDList(std::string_view name, std::string_view ip, Handle socket_handle);
  // Ends every entry that holds `socket_handle`. Returns true when one changed.
  bool ServerCloseSocket(Handle socket_handle);
  // The online-list text of the entries whose handle is in `live`, in table
  // order. Costs O(entries).
  std::string GetOnlineList(const LiveHandles& live) const;

  const std::vector<TClientTable>& ClientTable() const { return table_; }
  std::size_t ClientCount() const { return table_.size(); }
  // Grows by one at every change of the table; lets a caller reuse an online list.
  std::uint64_t Generation() const { return generation_; }

 private:
  std::vector<TClientTable> table_;
  std::unordered_multimap<Handle, std::size_t> by_handle_;  // live entries by handle
  std::uint64_t generation_ = 0;
};

}  // namespace chat
