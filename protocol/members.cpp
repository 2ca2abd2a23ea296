// SPDX-License-Identifier: MIT
#include "protocol/members.h"

#include "protocol/messages.h"

namespace chat {

MemberRow ParseMemberRow(std::string_view row) {
  MemberRow member;
  const std::size_t at = row.rfind(kFrom);
  if (at == std::string_view::npos) {
    member.nickname.assign(row);
  } else {
    member.nickname.assign(row.substr(0, at));
    member.address.emplace(row.substr(at + kFrom.size()));
  }
  return member;
}

std::string MemberRowText(const MemberRow& row) {
  if (!row.address) return row.nickname;
  std::string text;
  text.reserve(row.nickname.size() + kFrom.size() + row.address->size());
  text.append(row.nickname).append(kFrom).append(*row.address);
  return text;
}

std::size_t MemberRowHash::operator()(const MemberRow& row) const {
  // Rows differ by name and address; the flags only tell equal rows apart.
  const std::size_t name = std::hash<std::string>{}(row.nickname);
  const std::size_t address = row.address ? std::hash<std::string>{}(*row.address) : 0;
  return name ^ (address * 31) ^ (row.is_host ? 2 : 0) ^ (row.is_me ? 4 : 0);
}

MemberEdits DiffMembers(const std::vector<MemberRow>& before, const std::vector<MemberRow>& after) {
  MemberEdits change{DiffRows<MemberRow, MemberRowHash>(before, after), {}};
  for (const RowRun& run : change.edits.inserted) {
    const auto from = after.begin() + static_cast<std::ptrdiff_t>(run.first);
    change.rows.insert(change.rows.end(), from, from + static_cast<std::ptrdiff_t>(run.count));
  }
  return change;
}

MemberEdits RemoveAllMembers(std::size_t rows) {
  MemberEdits change;
  if (rows > 0) change.edits.removed.push_back({0, rows});
  return change;
}

ChatLine ParseChatLine(std::string_view line) {
  ChatLine parsed;
  const std::size_t at = line.find(kSays);
  if (at == std::string_view::npos) {
    parsed.text.assign(line);
  } else {
    parsed.sender.emplace(line.substr(0, at));
    parsed.text.assign(line.substr(at + kSays.size()));
  }
  return parsed;
}

std::string ChatLineText(const ChatLine& line) {
  if (!line.sender) return line.text;
  std::string text;
  text.reserve(line.sender->size() + kSays.size() + line.text.size());
  text.append(*line.sender).append(kSays).append(line.text);
  return text;
}

}  // namespace chat
