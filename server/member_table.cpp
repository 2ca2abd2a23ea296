// SPDX-License-Identifier: MIT
#include "server/member_table.h"

#include "protocol/messages.h"
#include "protocol/online_list.h"

namespace chat {

namespace {

// Ended entries the table keeps before it drops them: dropping moves every
// live entry, so it waits until the ended ones are many and most of the table
// (amortised O(1) per login).
constexpr std::size_t kEndedEntriesKept = 1024;

}  // namespace

// The new entry goes to the end of the table, so a member who logs in again on the same connection
// moves to the last row of the list.
void MemberTable::ADDList(std::string_view name, std::string_view ip, Handle socket_handle) {
  if (const auto live = by_handle_.find(socket_handle); live != by_handle_.end()) {
    End(live->second);
    // Needed because emplace leaves an existing key alone: the handle would otherwise go on
    // pointing at its ended entry.
    by_handle_.erase(live);
  }
  DropEnded();
  // Taken only after DropEnded, which can shrink the table and shift its entries.
  const std::size_t index = table_.size();
  TClientTable& entry = table_.emplace_back();
  entry.Name = name;
  entry.SocketHandle = socket_handle;
  entry.IP = ip;
  // Handle 0 never belongs to a live connection: such an entry starts ended.
  if (socket_handle != 0) {
    by_handle_.emplace(socket_handle, index);
  } else {
    End(index);
  }
}

bool MemberTable::ServerCloseSocket(Handle socket_handle) {
  const auto live = by_handle_.find(socket_handle);
  if (live == by_handle_.end()) return false;
  End(live->second);
  by_handle_.erase(live);
  return true;
}

// Leaves by_handle_ to the caller, and must run once per entry, or ended_ counts it twice.
void MemberTable::End(std::size_t index) {
  TClientTable& entry = table_[index];
  entry.SocketHandle = 0;
  // Swapping with a temporary gives the buffer back, where clear() would keep its capacity.
  std::string().swap(entry.Name);
  std::string().swap(entry.IP);
  ++ended_;
}

void MemberTable::DropEnded() {
  // Both bounds must be met: 1,024 ended of 3,000 entries stay (2,048 < 3,000), while 1,500 of
  // 3,000 go.
  if (ended_ < kEndedEntriesKept || ended_ * 2 < table_.size()) return;
  std::erase_if(table_, [](const TClientTable& entry) { return entry.SocketHandle == 0; });
  ended_ = 0;
  // The erase keeps login order but shifts positions, so every stored index is rebuilt.
  by_handle_.clear();
  for (std::size_t i = 0; i < table_.size(); ++i) by_handle_.emplace(table_[i].SocketHandle, i);
}

LiveHandles CollectLiveHandles(ServerPort& port) {
  LiveHandles live;
  port.ForEachConnection([&live](ServerConnection& connection) {
    const Handle handle = connection.SocketHandle();
    // 0 is left out because it marks an ended entry in the table.
    if (handle != kInvalidHandle && handle != 0) live.insert(handle);
  });
  return live;
}

OnlineRows MemberTable::GetOnlineRows(const LiveHandles& live) const {
  OnlineRows rows;
  if (live.empty()) return rows;
  for (const TClientTable& entry : table_) {
    if (entry.SocketHandle == 0 || !live.contains(entry.SocketHandle)) continue;
    OnlineRow& row = rows.emplace_back();
    row.handle = entry.SocketHandle;
    row.text.reserve(entry.Name.size() + kFrom.size() + entry.IP.size());
    row.text.append(entry.Name).append(kFrom).append(entry.IP);
  }
  return rows;
}

std::string MemberTable::GetOnlineList(const LiveHandles& live) const {
  StringList lines;
  for (OnlineRow& row : GetOnlineRows(live)) lines.push_back(std::move(row.text));
  return EncodeOnlineList(lines);
}

// Counts from 0 with the same filter as GetOnlineRows, so the two must change together. With table
// handles 5, 0, 7, 9 and 5 and 9 live, handle 9 is row 1.
std::optional<std::size_t> MemberTable::RowOf(Handle socket_handle, const LiveHandles& live) const {
  if (!live.contains(socket_handle) || !by_handle_.contains(socket_handle)) return std::nullopt;
  std::size_t row = 0;
  for (const TClientTable& entry : table_) {
    if (entry.SocketHandle == 0 || !live.contains(entry.SocketHandle)) continue;
    if (entry.SocketHandle == socket_handle) return row;
    ++row;
  }
  return std::nullopt;
}

}  // namespace chat
