#pragma once

#include "client/client_port.h"
#include "protocol/message_reader.h"
#include "server/ports.h"

namespace chat {

// The chat client's handlers. Wire the client connection's events to them:
// connected -> ClientSocket1Connect, read -> ClientSocket1Read; its error event
// goes to ChatServer::ServerSocket1ClientError. The SAY button and Enter in
// TALK run Button1Click; the chat window's close query runs FormCloseQuery.
// `connection`, `view` and `notices` must outlive the client.
class ChatClient {
 public:
  ChatClient(ClientConnection& connection, ClientView& view, Notices& notices);
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;

  // The connection is made: close the dialog, send the login with NAME.
  void ClientSocket1Connect();
  // Bytes wait: read them, handle every complete 6001 and 6002. A conversion
  // failure, or a message dropped for its size, is shown in the error box and
  // ends the handling of this read.
  void ClientSocket1Read();
  // SAY: send TALK as a chat line when connected; clear TALK in every case.
  void Button1Click();
  // The chat window is closing: send the leave when connected. Never refuses.
  void FormCloseQuery();

 private:
  ClientConnection& connection_;
  ClientView& view_;
  Notices& notices_;
  MessageReader reader_;
};

}  // namespace chat
