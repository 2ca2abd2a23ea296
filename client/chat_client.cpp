// SPDX-License-Identifier: MIT
#include "client/chat_client.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "protocol/errors.h"
#include "protocol/messages.h"
#include "protocol/online_list.h"

namespace chat {

// Turns connection events and window actions into protocol messages and window updates. A read
// goes through reader_, which cuts it into messages; HandleMessage sends each to the window or,
// for list changes, to rows_, and ShowMembers shows those changes once when the read ends.
// Connecting must come first on each new connection, as it resets the reader, the kept rows and
// left_. seen_ alone carries over, so that the next hello can name the last line received.
ChatClient::ChatClient(ClientConnection& connection, ClientView& view, Notices& notices)
    : connection_(connection), view_(view), notices_(notices) {}

void ChatClient::ClientSocket1Connect() {
  reader_ = MessageReader(kOnlineListLimit);
  left_ = false;
  room_closed_ = false;
  // Changes on the new connection apply to its own first list; the rows the
  // window holds stay, for that list's edits.
  rows_kept_ = false;
  host_id_.reset();
  rows_changed_ = false;
  // Private messages are offered per connection: a new server may not.
  private_offered_ = false;
  receivers_.clear();
  targets_changed_ = false;
  view_.CloseDialog();
  if (announce_) {
    Hello hello = seen_;
    if (private_) hello.version = std::max(hello.version, kPrivateVersion);
    connection_.SendText(HelloMessage(hello));
  }
  connection_.SendText(LoginMessage(view_.Nickname()));
}

void ChatClient::ClientSocket1Read(std::string_view bytes) {
  try {
    reader_.Append(bytes);
    std::string message;
    for (MessageReader::Result r; (r = reader_.Next(message)) != MessageReader::kNone;) {
      if (r == MessageReader::kOversized || !HandleMessage(message)) {
        // Drop the rest before the box: a read handled inside its nested
        // loop must not see this read's messages again.
        reader_.DiscardComplete();
        ShowMembers();
        ShowPrivateTargets();
        notices_.ErrorBox(OversizedMessageText());
        return;
      }
    }
  } catch (const Exception& e) {
    reader_.DiscardComplete();
    ShowMembers();
    ShowPrivateTargets();
    notices_.ErrorBox(e.Message());
    return;
  }
  ShowMembers();
  ShowPrivateTargets();
}

MemberRow ChatClient::TypedRow(std::string_view text, bool host) const {
  MemberRow row = ParseMemberRow(text);
  row.is_host = host;
  const std::string own = view_.OwnRowNickname();
  row.is_me = !own.empty() && row.nickname == own;
  return row;
}

void ChatClient::TakeList(const Message& message) {
  const StringList texts = DecodeOnlineList(message.Field(1));
  const std::optional<std::size_t> host_row = ParseHostRow(message);
  const std::optional<std::vector<std::uint64_t>> ids = ParseListIds(message);
  // The window holds the rows shown last: those of this read's changes are
  // not among them.
  std::vector<MemberRow> before;
  before.reserve(rows_.size());
  for (const Row& row : rows_) {
    if (!row.fresh) before.push_back(row.member);
  }
  rows_changed_ = false;
  // Ids that do not name the rows one for one cannot place a change.
  rows_kept_ = ids && ids->size() == texts.size();
  host_id_.reset();
  rows_.clear();
  rows_.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    rows_.push_back({rows_kept_ ? (*ids)[i] : 0, TypedRow(texts[i], host_row == i)});
  }
  if (rows_kept_ && host_row && *host_row < rows_.size()) host_id_ = rows_[*host_row].id;
  std::vector<MemberRow> after;
  after.reserve(rows_.size());
  for (const Row& row : rows_) after.push_back(row.member);
  view_.EditMembers(DiffMembers(before, after));
  targets_changed_ = true;
}

void ChatClient::Joined(const MemberJoined& member) {
  if (!rows_kept_) return;
  rows_.push_back({member.id, TypedRow(member.row, false), true, false});
  if (member.host) host_id_ = member.id;
  rows_changed_ = true;
}

void ChatClient::Left(std::uint64_t id) {
  if (!rows_kept_) return;
  const auto row = std::find_if(rows_.begin(), rows_.end(),
                                [id](const Row& r) { return r.id == id && !r.gone; });
  if (row == rows_.end()) return;
  // A row that came in this read never reached the window.
  if (row->fresh) {
    rows_.erase(row);
  } else {
    row->gone = true;
  }
  if (host_id_ == id) host_id_.reset();
  rows_changed_ = true;
}

void ChatClient::ShowMembers() {
  if (!rows_changed_) return;
  rows_changed_ = false;
  // One pass in the window's order: the rows that left are removed where the
  // window holds them, the rows that came (all after the rows it holds) are
  // inserted, and a row whose host mark changed goes and comes again.
  MemberEdits change;
  std::size_t before = 0;  // index in the list the window holds
  std::size_t after = 0;   // index in the list it will hold
  std::vector<Row> kept;
  kept.reserve(rows_.size());
  for (Row& row : rows_) {
    if (row.gone) {
      AddRowToRuns(change.edits.removed, before++);
      continue;
    }
    const bool host = host_id_ == row.id;
    if (row.fresh || row.member.is_host != host) {
      if (!row.fresh) AddRowToRuns(change.edits.removed, before++);
      row.member.is_host = host;
      row.fresh = false;
      AddRowToRuns(change.edits.inserted, after++);
      change.rows.push_back(row.member);
    } else {
      ++before;
      ++after;
    }
    kept.push_back(std::move(row));
  }
  rows_ = std::move(kept);
  view_.EditMembers(change);
  targets_changed_ = true;
}

void ChatClient::ClearMembers() {
  std::size_t shown = 0;
  for (const Row& row : rows_) shown += row.fresh ? 0 : 1;
  rows_.clear();
  rows_kept_ = false;
  host_id_.reset();
  rows_changed_ = false;
  view_.EditMembers(RemoveAllMembers(shown));
  targets_changed_ = true;
}

void ChatClient::ShowPrivateTargets() {
  if (!targets_changed_) return;
  targets_changed_ = false;
  std::vector<PrivateTarget> targets;
  if (private_offered_ && rows_kept_) {
    targets.reserve(rows_.size());
    for (const Row& row : rows_) targets.push_back({row.id, receivers_.contains(row.id)});
  }
  view_.SetPrivateTargets(targets);
}

void ChatClient::AddReceivers(const std::vector<std::uint64_t>& ids) {
  private_offered_ = true;
  targets_changed_ = true;
  receivers_.insert(ids.begin(), ids.end());
  if (receivers_.size() <= kMaxReceivers) return;
  std::unordered_set<std::uint64_t> kept;
  for (const Row& row : rows_) {
    if (receivers_.contains(row.id)) kept.insert(row.id);
  }
  receivers_ = std::move(kept);
}

bool ChatClient::HandleMessage(std::string_view bytes) {
  const std::optional<Message> message = ParseMessage(bytes);
  if (!message) return true;
  // Only the online list may use the reader's larger bound.
  if (message->code != kOnlineList && bytes.size() > MessageReader::kDefaultLimit) return false;
  switch (message->code) {
    case kOnlineList:
      TakeList(*message);
      break;
    case kMemberJoined:
      if (const std::optional<MemberJoined> member = ParseMemberJoined(*message)) Joined(*member);
      break;
    case kMemberLeft:
      if (const std::optional<std::uint64_t> id = ParseMemberLeft(*message)) Left(*id);
      break;
    case kChatLine:
      if (const std::optional<StampedLine> stamped = ParseStampedLine(*message)) {
        seen_.last_id = stamped->id;
        ChatLine line = ParseChatLine(stamped->line);
        // A server of ours marks the host's lines: their name proves nothing.
        line.from_host = ParseHostMark(*message);
        line.said_at = stamped->time;
        view_.AppendChatLine(line);
      } else {
        ChatLine line = ParseChatLine(message->Field(1));
        line.from_host = line.sender == kHostName;
        view_.AppendChatLine(line);
      }
      break;
    case kReplayedLine:
      if (const std::optional<StampedLine> replayed = ParseStampedLine(*message)) {
        seen_.last_id = replayed->id;
        ChatLine line = ParseChatLine(replayed->line);
        line.said_at = replayed->time;
        line.replayed = true;
        view_.AppendChatLine(line);
      }
      break;
    case kPrivateReceivers:
      if (!private_) break;
      if (const auto ids = ParsePrivateReceivers(*message)) AddReceivers(*ids);
      break;
    case kPrivateDelivered:
      if (!private_) break;
      if (const auto delivered = ParsePrivateDelivered(*message)) {
        view_.AppendPrivateMessage(*delivered);
      }
      break;
    case kPrivateAnswer:
      if (!private_) break;
      if (const auto answer = ParsePrivateAnswer(*message)) view_.PrivateAnswered(*answer);
      break;
    case kReplayEnd:
      if (const std::optional<ReplayEnd> end = ParseReplayEnd(*message)) {
        seen_.room = end->room;
        seen_.last_id = end->last_id;
        view_.ReplayDone(end->gone);
      }
      break;
    case kRoomClosed:
      room_closed_ = true;
      break;
    default:
      break;
  }
  return true;
}

ChatClient::SayResult ChatClient::Button1Click() {
  using Kind = SayResult::Kind;
  if (!connection_.Connected()) return {Kind::kNotConnected};
  const std::string name = view_.ServerActive() ? std::string(kHostName) : view_.Nickname();
  // All or none: a line the host would drop keeps the whole of TALK, and the
  // lines before it are not sent twice when it is sent again cut shorter.
  std::vector<std::string> messages;
  std::size_t longest = 0;  // of the lines too long
  for (const std::string& line : TalkLines(view_.TalkText())) {
    messages.push_back(SayMessage(name, line));
    // The host's bound counts the bytes up to the ESC.
    if (messages.back().size() - kMessageEnd.size() > kMessageBound) {
      longest = std::max(longest, line.size());
    }
  }
  if (longest > 0) {
    const std::size_t overhead = SayMessage(name, "").size() - kMessageEnd.size();
    return {Kind::kTooLong, longest, kMessageBound > overhead ? kMessageBound - overhead : 0};
  }
  for (const std::string& message : messages) connection_.SendText(message);
  view_.ClearTalk();
  return {Kind::kSent};
}

ChatClient::PrivateResult ChatClient::SendPrivate(std::uint64_t to, std::string_view text) {
  if (!connection_.Connected()) return PrivateResult::kNotConnected;
  if (!private_offered_) return PrivateResult::kNotOffered;
  if (!receivers_.contains(to)) return PrivateResult::kCannotReceive;
  std::vector<std::string> messages;
  for (const std::string& line : TalkLines(text)) {
    if (line.empty()) continue;
    messages.push_back(PrivateSendMessage({to, line}));
    // The host's bound counts the bytes up to the ESC.
    if (messages.back().size() - kMessageEnd.size() > kMessageBound) {
      return PrivateResult::kTooLong;
    }
  }
  if (messages.empty()) return PrivateResult::kEmpty;
  for (const std::string& message : messages) connection_.SendText(message);
  return PrivateResult::kSent;
}

void ChatClient::FormCloseQuery() {
  if (!connection_.Connected() || left_) return;
  left_ = true;
  connection_.SendText(LeaveMessage());
}

StringList TalkLines(std::string_view talk) {
  // Empty text also leaves here, as one empty line, whereas text of breaks alone gives no lines
  // below.
  if (talk.find_first_of("\r\n") == std::string_view::npos) return {std::string(talk)};
  StringList lines;
  std::size_t start = 0;
  while (start < talk.size()) {
    std::size_t end = talk.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = talk.size();
    // For "one\r\ntwo" the first end is 3 and the next start 5. At the end of the text compare
    // sees an empty rest, so start passes the size and the loop ends.
    if (end > start) lines.emplace_back(talk.substr(start, end - start));
    // CR LF is one break.
    start = end + (talk.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

}  // namespace chat
