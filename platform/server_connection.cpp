// SPDX-License-Identifier: MIT
#include "platform/server_connection.h"

#include <cstddef>
#include <string>

namespace chat {

void TCustomWinSocket::Impl::ReadEvent(bool resumed) {
  if (resumed) {
    owner->ConnectionRead(*self, {});
    return;
  }
  // A step at a time, so that a handler that pauses the connection holds one
  // step unhandled at the most: the rest stays with the system, and TCP
  // pushes back on the sender.
  // One event takes what the stream takes in one read before the loop serves
  // the others.
  constexpr std::size_t kStep = TServerSocket::kReadStep;
  for (std::size_t taken = 0; taken < detail::Stream::kReadLimit; taken += kStep) {
    const std::string bytes = stream->Receive(kStep);
    if (bytes.empty()) return;
    owner->ConnectionRead(*self, bytes);
    // Everything that waited is taken, or the handler holds messages back.
    if (bytes.size() < kStep || stream->ReadsPaused()) return;
  }
}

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

void TCustomWinSocket::Impl::Queue(const SharedBytes& message, bool list) {
  if (fanout && fanout->Pending()) {
    fanout->Send(*stream, message, list);
    return;
  }
  stream->QueueShared(message, list, TServerSocket::kSendQueueLimit);
}

void TCustomWinSocket::SendShared(const SharedBytes& message) { impl_->Queue(message, false); }

void TCustomWinSocket::SendList(const SharedBytes& list) { impl_->Queue(list, true); }

void TCustomWinSocket::SetExtended(bool extended) {
  if (extended == TakesExtended()) return;
  ServerConnection::SetExtended(extended);
  // The messages for each that wait keep the form they were sent for.
  if (impl_->fanout) {
    impl_->fanout->SetExtended(*impl_->stream, extended);
  } else {
    impl_->stream->SetExtended(extended);
  }
}

void TCustomWinSocket::PauseReads(std::chrono::milliseconds delay) {
  impl_->stream->PauseReads(delay);
}

void TCustomWinSocket::NoteUnfinished(MessageReader::Unfinished unfinished) {
  impl_->partial.Note(unfinished, detail::PartialClock::Clock::now());
  if (impl_->partial.Since()) impl_->owner->ConnectionUnfinished();
}

void TCustomWinSocket::FlushNow() {
  // What waits in the shards is owed too.
  if (impl_->fanout) impl_->fanout->Drain();
  impl_->stream->TrySend();
}

void TCustomWinSocket::Close() { impl_->stream->Close(); }

int TCustomWinSocket::Descriptor() const { return impl_->stream->Descriptor(); }

}  // namespace chat
