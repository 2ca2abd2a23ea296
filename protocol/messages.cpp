// SPDX-License-Identifier: MIT
#include "protocol/messages.h"

#include "protocol/fields.h"

namespace chat {

// Turns one message's bytes into a code and fields, and builds the wire text of the five basic
// messages. The builders append the ESC; ParseMessage expects it already removed.
std::optional<Message> ParseMessage(std::string_view bytes) {
  // Must precede the split: blank bytes would still give one empty item, on which TextToInt
  // throws.
  if (TrimBlanks(bytes).empty()) return std::nullopt;
  Message message;
  message.fields = SplitText(bytes, kFieldEnd);
  message.code = TextToInt(message.fields[0]);
  return message;
}

std::string LoginMessage(std::string_view nickname) {
  return JoinFields({kLogin, nickname}, kFieldEnd, kMessageEnd);
}

std::string SayMessage(std::string_view name, std::string_view text) {
  return JoinFields({kSay, name, text}, kFieldEnd, kMessageEnd);
}

std::string LeaveMessage() { return JoinFields({kLeave}, kFieldEnd, kMessageEnd); }

std::string OnlineListMessage(std::string_view online_list_text) {
  return JoinFields({kOnlineList, online_list_text}, kFieldEnd, kMessageEnd);
}

std::string ChatLineMessage(std::string_view line) {
  return JoinFields({kChatLine, line}, kFieldEnd, kMessageEnd);
}

}  // namespace chat
