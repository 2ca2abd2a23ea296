// SPDX-License-Identifier: MIT
#include "protocol/members.h"

#include "protocol/messages.h"

namespace chat {

namespace {

// A text cut around the separator of `size` bytes at `at`; npos: the text
// holds none, and is all `before`.
struct Cut {
  std::string_view before;
  // Both views point into the caller's text, so a Cut must not outlive it. An empty `after` means
  // the separator ended the text; nullopt means there was none.
  std::optional<std::string_view> after;
};
Cut CutAt(std::string_view text, std::size_t at, std::size_t size) {
  // This must come before the arithmetic below: npos + size wraps round, so for a 4-byte separator
  // `after` would start at byte 3.
  if (at == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + size)};
}

std::string Joined(std::string_view before, std::string_view separator, std::string_view after) {
  std::string text;
  text.reserve(before.size() + separator.size() + after.size());
  text.append(before).append(separator).append(after);
  return text;
}

}  // namespace

MemberRow ParseMemberRow(std::string_view row) {
  const Cut cut = CutAt(row, row.rfind(kFrom), kFrom.size());
  MemberRow member;
  member.nickname.assign(cut.before);
  if (cut.after) member.address.emplace(*cut.after);
  return member;
}

std::string MemberRowText(const MemberRow& row) {
  return row.address ? Joined(row.nickname, kFrom, *row.address) : row.nickname;
}

std::size_t MemberRowHash::operator()(const MemberRow& row) const {
  // Rows differ by name and address; the flags only tell equal rows apart.
  const std::size_t name = std::hash<std::string>{}(row.nickname);
  // The factor 31 keeps a name and an equal address text from cancelling to 0 in the XOR.
  const std::size_t address = row.address ? std::hash<std::string>{}(*row.address) : 0;
  return name ^ (address * 31) ^ (row.is_host ? 2 : 0) ^ (row.is_me ? 4 : 0);
}

MemberEdits DiffMembers(const std::vector<MemberRow>& before, const std::vector<MemberRow>& after) {
  MemberEdits change{DiffRows<MemberRow, MemberRowHash>(before, after), {}};
  // Rows are copied run by run, so rows[k] is the row ApplyRowEdits asks for with its k: runs
  // {1,2} and {5,1} give after[1], after[2], after[5].
  for (const RowRun& run : change.edits.inserted) {
    const auto from = after.begin() + static_cast<std::ptrdiff_t>(run.first);
    change.rows.insert(change.rows.end(), from, from + static_cast<std::ptrdiff_t>(run.count));
  }
  return change;
}

MemberEdits RemoveAllMembers(std::size_t rows) {
  MemberEdits change;
  // A run of zero rows would make empty() false for a change that does nothing.
  if (rows > 0) change.edits.removed.push_back({0, rows});
  return change;
}

ChatLine ParseChatLine(std::string_view line) {
  // The first separator counts here, not the last as in ParseMemberRow, because the chat text may
  // hold these bytes itself.
  const Cut cut = CutAt(line, line.find(kSays), kSays.size());
  ChatLine parsed;
  if (cut.after) {
    parsed.sender.emplace(cut.before);
    parsed.text.assign(*cut.after);
  } else {
    parsed.text.assign(line);
  }
  return parsed;
}

std::string ChatLineText(const ChatLine& line) {
  return line.sender ? Joined(*line.sender, kSays, line.text) : line.text;
}

}  // namespace chat
