// SPDX-License-Identifier: MIT
#include "session/chat_session.h"

#include <QtDebug>

#include "client/client_port.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"
#include "protocol/messages.h"
#include "protocol/vocabulary.h"
#include "server/limits.h"
#include "server/nickname.h"

namespace chat {

// The client core's window and both cores' boxes, answered from the
// session's state and passed on to its view.
class ChatSession::Port : public ClientView, public Notices, public ConnectionListener {
 public:
  explicit Port(ChatSession& session) : s_(session) {}

  // ClientView
  bool ServerActive() const override { return s_.Hosting(); }
  std::string Nickname() const override { return s_.nickname_; }
  void CloseDialog() override { s_.EnterRoom(); }
  std::string TalkText() const override { return s_.view_ ? s_.view_->TalkText() : std::string(); }
  void ClearTalk() override {
    if (s_.view_) s_.view_->ClearTalk();
  }
  std::string OwnRowNickname() const override {
    // Only a host can tell its own row: the one under its own nickname as
    // the server records it (the server keeps others from taking it). A
    // member sees no mark on anybody.
    return s_.Hosting() ? RecordedNickname(s_.nickname_) : std::string();
  }
  void AppendChatLine(const ChatLine& line) override {
    if (s_.view_) s_.view_->AppendChatLine(line);
  }
  void EditMembers(const MemberEdits& change) override {
    if (s_.view_) s_.view_->EditMembers(change);
  }
  void ReplayDone(std::uint64_t gone) override {
    if (s_.view_) s_.view_->ReplayDone(gone);
  }
  void SetPrivateTargets(const std::vector<PrivateTarget>& rows) override {
    if (s_.view_) s_.view_->SetPrivateTargets(rows);
  }
  void AppendPrivateMessage(const PrivateDelivered& message) override {
    if (s_.view_) s_.view_->AppendPrivateMessage(message);
  }
  void PrivateAnswered(const PrivateAnswer& answer) override {
    if (s_.view_) s_.view_->PrivateAnswered(answer);
  }

  // Notices
  void MessageBox(std::string_view text) override {
    if (s_.view_) {
      s_.view_->MessageBox(text);
    } else {
      qWarning("%s", qUtf8Printable(Shown(text)));
    }
  }
  void ErrorBox(std::string_view message) override {
    if (s_.view_) {
      s_.view_->ErrorBox(message);
    } else {
      qWarning("%s", qUtf8Printable(Shown(ErrorBoxText(message))));
    }
  }

  // ConnectionListener
  void ConnectionStateChanged(ConnectionState state) override {
    if (s_.view_) s_.view_->ConnectionStateChanged(state);
  }
  void ConnectionNotice(const QString& text) override {
    if (s_.view_) s_.view_->ConnectionNotice(text);
  }
  void OutageNotice(const QString& text, bool first) override {
    if (s_.view_) s_.view_->OutageNotice(text, first);
  }

 private:
  ChatSession& s_;
};

ChatSession::ChatSession(ChatOptions options)
    : options_(options),
      port_(std::make_unique<Port>(*this)),
      host_(*port_),
      client_(*port_, *port_,
              [this](Handle handle, TErrorEvent kind, FailureCause cause, int& error_code) {
                host_.SocketError(handle, kind, cause, error_code);
              }) {
  // The desktop host keeps the room safe with the same bounds as the
  // headless one.
  host_.SetLimits(ServerLimits{});
  if (options_.history_folder.empty()) {
    host_.SetHistory(HistoryOptions{}, std::string());
  } else {
    host_.SetHistoryFolder(HistoryOptions{}, options_.history_folder);
  }
  client_.SetAnnounce(options_.say_hello);
  // Our window takes private messages; they ride on the hello.
  client_.SetPrivate(options_.say_hello);
  client_.SetListener(port_.get());
}

ChatSession::~ChatSession() {
  client_.SetListener(nullptr);
  host_.SetSelfClient(nullptr);
}

void ChatSession::SetView(SessionView* view) { view_ = view; }

void ChatSession::Host(const std::string& nickname, int port, const std::string& local_address,
                       const std::string& bind_address, bool announce) {
  host_.Listen(port, bind_address);
  nickname_ = nickname;
  room_entered_ = false;
  if (AnnounceWanted(announce)) host_.Announce(nickname);
  EnterRoom();
  host_.SetSelfClient(&client_);
  client_.Connect(local_address, port == 0 ? host_.LocalPort() : port);
}

void ChatSession::Join(const std::string& nickname, const std::string& address, int port) {
  nickname_ = nickname;
  room_entered_ = false;
  client_.Connect(address, port);
}

void ChatSession::EnterRoom() {
  if (room_entered_) return;
  room_entered_ = true;
  if (view_) view_->RoomEntered();
}

}  // namespace chat
