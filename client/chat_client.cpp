// SPDX-License-Identifier: MIT
#include "client/chat_client.h"

#include <optional>
#include <string>

#include "protocol/errors.h"
#include "protocol/messages.h"
#include "protocol/online_list.h"

namespace chat {

ChatClient::ChatClient(ClientConnection& connection, ClientView& view, Notices& notices)
    : connection_(connection), view_(view), notices_(notices) {}

void ChatClient::ClientSocket1Connect() {
  reader_ = MessageReader(kOnlineListLimit);
  left_ = false;
  view_.CloseDialog();
  if (announce_) connection_.SendText(HelloMessage(seen_));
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
        notices_.ErrorBox(OversizedMessageText());
        return;
      }
    }
  } catch (const Exception& e) {
    reader_.DiscardComplete();
    notices_.ErrorBox(e.Message());
  }
}

bool ChatClient::HandleMessage(std::string_view bytes) {
  const std::optional<Message> message = ParseMessage(bytes);
  if (!message) return true;
  // Only the online list may use the reader's larger bound.
  if (message->code != kOnlineList && bytes.size() > MessageReader::kDefaultLimit) return false;
  switch (message->code) {
    case kOnlineList:
      view_.SetMembers(DecodeOnlineList(message->Field(1)));
      view_.SetHostRow(ParseHostRow(*message));
      break;
    case kChatLine:
      if (const std::optional<StampedLine> stamped = ParseStampedLine(*message)) {
        seen_.last_id = stamped->id;
      }
      view_.AppendChatLine(message->Field(1));
      break;
    case kReplayedLine:
      if (const std::optional<StampedLine> replayed = ParseStampedLine(*message)) {
        seen_.last_id = replayed->id;
        view_.AppendReplayedLine(replayed->line, replayed->time);
      }
      break;
    case kReplayEnd:
      if (const std::optional<ReplayEnd> end = ParseReplayEnd(*message)) {
        seen_.room = end->room;
        seen_.last_id = end->last_id;
        view_.ReplayDone(end->gone);
      }
      break;
    default:
      break;
  }
  return true;
}

bool ChatClient::Button1Click() {
  if (!connection_.Connected()) return false;
  const std::string name = view_.ServerActive() ? std::string(kHostName) : view_.Nickname();
  for (const std::string& line : TalkLines(view_.TalkText())) {
    connection_.SendText(SayMessage(name, line));
  }
  view_.ClearTalk();
  return true;
}

void ChatClient::FormCloseQuery() {
  if (!connection_.Connected() || left_) return;
  left_ = true;
  connection_.SendText(LeaveMessage());
}

StringList TalkLines(std::string_view talk) {
  if (talk.find_first_of("\r\n") == std::string_view::npos) return {std::string(talk)};
  StringList lines;
  std::size_t start = 0;
  while (start < talk.size()) {
    std::size_t end = talk.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = talk.size();
    if (end > start) lines.emplace_back(talk.substr(start, end - start));
    // CR LF is one break.
    start = end + (talk.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

}  // namespace chat
