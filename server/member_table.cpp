#include "server/member_table.h"

#include "protocol/messages.h"
#include "protocol/online_list.h"

namespace chat {

void MemberTable::ADDList(std::string_view name, std::string_view ip, Handle socket_handle) {
  const std::size_t index = table_.size();
  TClientTable& entry = table_.emplace_back();
  entry.Name = name;
  entry.SocketHandle = socket_handle;
  entry.IP = ip;
  // Handle 0 never belongs to a live connection: such an entry starts ended.
  if (socket_handle != 0) by_handle_.emplace(socket_handle, index);
  ++generation_;
}

bool MemberTable::ServerCloseSocket(Handle socket_handle) {
  const auto [first, last] = by_handle_.equal_range(socket_handle);
  if (first == last) return false;
  for (auto it = first; it != last; ++it) table_[it->second].SocketHandle = 0;
  by_handle_.erase(first, last);
  ++generation_;
  return true;
}

LiveHandles CollectLiveHandles(ServerPort& port) {
  LiveHandles live;
  port.ForEachConnection([&live](ServerConnection& connection) {
    const Handle handle = connection.SocketHandle();
    if (handle != kInvalidHandle && handle != 0) live.insert(handle);
  });
  return live;
}

std::string MemberTable::GetOnlineList(const LiveHandles& live) const {
  StringList lines;
  if (!live.empty()) {
    for (const TClientTable& entry : table_) {
      if (entry.SocketHandle == 0 || !live.contains(entry.SocketHandle)) continue;
      std::string& line = lines.emplace_back();
      line.reserve(entry.Name.size() + kFrom.size() + entry.IP.size());
      line.append(entry.Name).append(kFrom).append(entry.IP);
    }
  }
  return EncodeOnlineList(lines);
}

}  // namespace chat
