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
  reader_ = MessageReader();
  left_ = false;
  view_.CloseDialog();
  connection_.SendText(LoginMessage(view_.Nickname()));
}

void ChatClient::ClientSocket1Read(std::string_view bytes) {
  try {
    reader_.Append(bytes);
    std::string message;
    for (MessageReader::Result r; (r = reader_.Next(message)) != MessageReader::kNone;) {
      if (r == MessageReader::kOversized) {
        // Drop the rest before the box: a read handled inside its nested
        // loop must not see this read's messages again.
        reader_.DiscardComplete();
        notices_.ErrorBox(OversizedMessageText());
        return;
      }
      HandleMessage(message);
    }
  } catch (const Exception& e) {
    reader_.DiscardComplete();
    notices_.ErrorBox(e.Message());
  }
}

void ChatClient::HandleMessage(std::string_view bytes) {
  const std::optional<Message> message = ParseMessage(bytes);
  if (!message) return;
  switch (message->code) {
    case kOnlineList:
      view_.SetMembers(DecodeOnlineList(message->Field(1)));
      break;
    case kChatLine:
      view_.AppendChatLine(message->Field(1));
      break;
    default:
      break;
  }
}

void ChatClient::Button1Click() {
  if (connection_.Connected()) {
    const std::string name = view_.ServerActive() ? std::string(kHostName) : view_.Nickname();
    connection_.SendText(SayMessage(name, view_.TalkText()));
  }
  view_.ClearTalk();
}

void ChatClient::FormCloseQuery() {
  if (!connection_.Connected() || left_) return;
  left_ = true;
  connection_.SendText(LeaveMessage());
}

}  // namespace chat
