// SPDX-License-Identifier: MIT
#include "platform/server_connection.h"

namespace chat {

TCustomWinSocket::TCustomWinSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->self = this;
}

TCustomWinSocket::~TCustomWinSocket() {
  if (impl_->stream) impl_->stream->Abandon();
}

Handle TCustomWinSocket::SocketHandle() const { return impl_->stream->StreamHandle(); }

std::string TCustomWinSocket::RemoteAddress() const {
  if (impl_->stream->State() == detail::Stream::Lifecycle::kClosed) return std::string();
  return impl_->peer_address;
}

void TCustomWinSocket::SendShared(const SharedBytes& message) {
  impl_->stream->QueueShared(message, false, TServerSocket::kSendQueueLimit);
}

void TCustomWinSocket::SendList(const SharedBytes& list) {
  impl_->stream->QueueShared(list, true, TServerSocket::kSendQueueLimit);
}

void TCustomWinSocket::PauseReads(std::chrono::milliseconds delay) {
  impl_->stream->PauseReads(delay);
}

void TCustomWinSocket::FlushNow() { impl_->stream->TrySend(); }

void TCustomWinSocket::Close() { impl_->stream->Close(); }

int TCustomWinSocket::Descriptor() const { return impl_->stream->Descriptor(); }

}  // namespace chat
