// SPDX-License-Identifier: MIT
#include "session/chat_session.h"

namespace chat {

ChatSession::ChatSession(ClientView& view, Notices& notices)
    : host_(notices),
      client_(view, notices,
              [this](Handle handle, TErrorEvent kind, FailureCause cause, int& error_code) {
                host_.SocketError(handle, kind, cause, error_code);
              }) {
  // The desktop host keeps the room safe with the same bounds as the
  // headless one.
  host_.SetLimits(ServerLimits{});
}

void ChatSession::Host(int port, const std::string& local_address,
                       const std::function<void()>& listening, const std::string& bind_address,
                       const std::optional<std::string>& announce_as) {
  host_.Listen(port, bind_address);
  if (announce_as) host_.Announce(*announce_as);
  if (listening) listening();
  host_.SetSelfClient(&client_);
  client_.Connect(local_address, port == 0 ? host_.LocalPort() : port);
}

ChatSession::~ChatSession() { host_.SetSelfClient(nullptr); }

void ChatSession::Join(const std::string& address, int port) { client_.Connect(address, port); }

}  // namespace chat
