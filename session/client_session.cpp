#include "session/client_session.h"

#include <utility>

#include "client/chat_client.h"
#include "platform/client_socket.h"
#include "session/run_handler.h"

namespace chat {

struct ClientSession::Impl {
  Impl(ClientView& view, Notices& n) : notices(n), client(ClientSocket1, view, n) {}

  Notices& notices;
  TClientSocket ClientSocket1;
  ChatClient client;
};

ClientSession::ClientSession(ClientView& view, Notices& notices, ErrorHandler on_error)
    : impl_(std::make_unique<Impl>(view, notices)) {
  Impl& d = *impl_;
  d.ClientSocket1.OnConnect = [&d] {
    RunHandler(d.notices, [&] { d.client.ClientSocket1Connect(); });
  };
  d.ClientSocket1.OnRead = [&d](std::string_view bytes) {
    RunHandler(d.notices, [&] { d.client.ClientSocket1Read(bytes); });
  };
  d.ClientSocket1.OnError = [&d, on_error = std::move(on_error)](Handle, TErrorEvent kind,
                                                                 int& error_code) {
    if (on_error) on_error(d.ClientSocket1.SocketHandle(), kind, error_code);
  };
}

ClientSession::~ClientSession() = default;

void ClientSession::Connect(const std::string& address, int port) {
  impl_->ClientSocket1.SetPort(port);
  impl_->ClientSocket1.SetAddress(address);
  impl_->ClientSocket1.Open();
}

void ClientSession::Say() { impl_->client.Button1Click(); }

void ClientSession::Leave() {
  impl_->client.FormCloseQuery();
  impl_->ClientSocket1.Flush();
}

bool ClientSession::Connected() const { return impl_->ClientSocket1.Connected(); }

int ClientSession::LocalPort() const { return impl_->ClientSocket1.LocalPort(); }

const TClientSocket& ClientSession::Socket() const { return impl_->ClientSocket1; }

}  // namespace chat
