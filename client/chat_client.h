// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string_view>

#include "client/client_port.h"
#include "protocol/extension.h"
#include "protocol/message_reader.h"
#include "protocol/messages.h"
#include "protocol/vocabulary.h"

namespace chat {

// The chat client's handlers. Wire the client connection's events to them:
// connected -> ClientSocket1Connect, the bytes of a read -> ClientSocket1Read;
// its error event goes to the error handler of the session. The SAY button and Enter in
// TALK run Button1Click; the chat window's close query runs FormCloseQuery.
// `connection`, `view` and `notices` must outlive the client.
//
// The error box may run a nested event loop; a read event that arrives inside
// it is handled there, and the interrupted read handles nothing more.
class ChatClient {
 public:
  // Bound on one received message: the longest online list the server can
  // queue. Every other message keeps the reader's default bound.
  static constexpr std::size_t kOnlineListLimit = kOnlineListBound;

  ChatClient(ClientConnection& connection, ClientView& view, Notices& notices);
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;

  // With `on`, each login is preceded by a hello that tells the server the
  // last line this client has seen; a server of ours then replays what it
  // missed (or, on a first join, the room's last lines), and a legacy server
  // skips it. Off by default: the login alone, as a legacy client sends it.
  void SetAnnounce(bool on) { announce_ = on; }
  // The room and the id of the last line seen, as the next hello tells them.
  const Hello& Seen() const { return seen_; }

  // The connection is made: close the dialog, send the hello (when
  // announcing) and the login with NAME. Bytes of an earlier connection that
  // never formed a whole message are forgotten.
  void ClientSocket1Connect();
  // `bytes` arrived: handle every complete 6001 and 6002. A message cut
  // across reads is handled once its end has arrived. A conversion failure, or
  // a message dropped for its size, is shown in the error box and ends the
  // handling of this read: its other complete messages are dropped, a partial
  // message at its end waits for the next read.
  void ClientSocket1Read(std::string_view bytes);
  // SAY when connected: sends TALK and clears it. TALK with line breaks goes
  // out as one chat line per non-empty line (a break inside a field would
  // cut the message on the wire), in order; TALK without one goes as it is,
  // even empty. Not connected: nothing is sent and TALK is kept, so that
  // nothing typed is lost. Returns whether it sent.
  bool Button1Click();
  // The chat window is closing: send the leave when connected, once per
  // connection. Never refuses.
  void FormCloseQuery();

 private:
  // False when the message was dropped for its size.
  bool HandleMessage(std::string_view bytes);

  ClientConnection& connection_;
  ClientView& view_;
  Notices& notices_;
  MessageReader reader_{kOnlineListLimit};
  bool left_ = false;  // the leave went out on the current connection
  bool announce_ = false;
  Hello seen_;  // kept across connections: a reconnect asks for what came after
};

// The lines of a typed text as they go out: the text whole when it holds no
// line break; otherwise its non-empty lines, cut at LF, CR LF and CR.
StringList TalkLines(std::string_view talk);

}  // namespace chat
