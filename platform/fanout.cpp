// SPDX-License-Identifier: MIT
#include "platform/fanout.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/flusher.h"
#include "platform/socket_ops.h"

namespace chat::detail {

Fanout::Fanout(std::size_t shards, std::size_t queue_limit)
    : queue_limit_(queue_limit), ledgers_(shards), shards_(shards) {}

Fanout::~Fanout() {
  *alive_ = false;
  Flusher::ForThisThread().ForgetFanout(this);
  for (Shard& shard : shards_) {
    for (const auto& stream : shard.streams) stream->fanout_ = nullptr;
  }
}

void Fanout::Add(const std::shared_ptr<Stream>& stream) {
  // Round robin: the shards stay even as members come and go in bulk.
  const std::size_t index = next_shard_;
  next_shard_ = (next_shard_ + 1) % shards_.size();
  Shard& shard = shards_[index];
  stream->fanout_ = this;
  stream->shard_ = static_cast<std::uint32_t>(index);
  stream->slot_ = static_cast<std::uint32_t>(shard.streams.size());
  stream->fanout_seq_ = next_seq_++;
  stream->SetLedger(&ledgers_.Share(index));
  shard.streams.push_back(stream);
  ++streams_;
}

void Fanout::Remove(Stream& stream) {
  Shard& shard = shards_[stream.shard_];
  const std::uint32_t slot = stream.slot_;
  stream.fanout_ = nullptr;
  if (slot >= shard.streams.size() || shard.streams[slot].get() != &stream) return;
  // The order within a shard does not matter: each connection's own order
  // lives in its queue and in the inbox.
  std::shared_ptr<Stream> gone = std::move(shard.streams[slot]);
  if (slot + 1 != shard.streams.size()) {
    shard.streams[slot] = std::move(shard.streams.back());
    shard.streams[slot]->slot_ = slot;
  }
  shard.streams.pop_back();
  --streams_;
}

void Fanout::MarkPending() {
  if (pending_) return;
  pending_ = true;
  Flusher::ForThisThread().AddFanout(this);
}

void Fanout::SendToEach(const SharedBytes& plain, const SharedBytes& extended) {
  if (!plain || plain->empty()) return;
  for (Shard& shard : shards_) {
    if (shard.streams.empty()) continue;
    shard.inbox.push_back(Delivery{nullptr, plain, extended, next_seq_, false, false, false});
  }
  MarkPending();
}

void Fanout::Send(Stream& stream, const SharedBytes& bytes, bool list) {
  if (!bytes || bytes->empty() || !stream.Sending()) return;
  shards_[stream.shard_].inbox.push_back(
      Delivery{stream.shared_from_this(), bytes, nullptr, 0, list, false, false});
  MarkPending();
}

void Fanout::SetExtended(Stream& stream, bool extended) {
  if (!pending_) {
    stream.SetExtended(extended);
    return;
  }
  shards_[stream.shard_].inbox.push_back(
      Delivery{stream.shared_from_this(), nullptr, nullptr, 0, false, true, extended});
}

void Fanout::Drain() {
  Flusher& flusher = Flusher::ForThisThread();
  flusher.ForgetFanout(this);
  if (!pending_) return;
  pending_ = false;
  ledgers_.Defer();
  // Threads in proportion to the room: each is woken for a fair share of
  // queues to fill, so a few hundred members wake few of them.
  const std::size_t threads = std::clamp<std::size_t>(streams_ / kStreamsPerThread, 1, Shards());
  flusher.RunOnThreads(shards_.size(), threads, [this](std::size_t i) { RunShard(shards_[i]); });
  ledgers_.Settle();
  // What the shards held goes before any event is raised: a handler may
  // send again, and that starts a fresh round. The list lives in this frame
  // while the events run; the streams stay with their connections (a
  // released one is swept after this pass), unless a handler ends the
  // server, which ends this too.
  std::vector<Touched> touched;
  touched.swap(touched_);
  touched.clear();
  for (Shard& shard : shards_) {
    shard.inbox.clear();
    touched.insert(touched.end(), shard.touched.begin(), shard.touched.end());
    shard.touched.clear();
  }
  for (const Touched& t : touched) t.stream->touched_ = false;
  const std::shared_ptr<bool> alive = alive_;
  for (const Touched& t : touched) {
    Guarded([&] { Finish(t); });
    if (!*alive) return;  // a handler ended the server
  }
  if (!touched.empty() && ledgers_.OverBudget()) {
    Guarded([&] { Stream::KeepBudget(ledgers_.Share(0)); });
    if (!*alive) return;
  }
  touched_.swap(touched);  // its room serves the next round
}

void Fanout::RunShard(Shard& shard) {
  for (const Delivery& delivery : shard.inbox) {
    if (delivery.form) {
      delivery.target->extended_ = delivery.extended_form;
      continue;
    }
    if (delivery.target) {
      Put(shard, *delivery.target, delivery.plain, delivery.list);
      continue;
    }
    for (const auto& stream : shard.streams) {
      if (stream->fanout_seq_ >= delivery.before) continue;
      const bool extended = stream->extended_ && delivery.extended;
      Put(shard, *stream, extended ? delivery.extended : delivery.plain, false);
    }
  }
  // Each queue goes to the system once, right after it was filled.
  for (Touched& t : shard.touched) {
    Stream& stream = *t.stream;
    if (stream.drain_error_ != 0 || stream.want_write_ || !stream.Sending() || stream.fd_ < 0) {
      continue;
    }
    t.written = true;
    t.result = stream.WriteOnce();
    t.outcome = stream.TakeWrite(t.result);
    if (t.outcome == Stream::WriteOutcome::kDone || t.outcome == Stream::WriteOutcome::kFull) {
      t.settled = true;
      t.drained = stream.queue_.Drained();
      t.holds_room = stream.queue_.Settle() && t.drained;
    }
  }
}

void Fanout::Put(Shard& shard, Stream& stream, const SharedBytes& bytes, bool list) {
  if (!stream.Sending() || stream.fd_ < 0 || stream.drain_error_ != 0) return;
  if (!stream.touched_) {
    stream.touched_ = true;
    Touched touched;
    touched.stream = &stream;
    shard.touched.push_back(touched);
  }
  const auto fits = [&] {
    return bytes->size() <= queue_limit_ - std::min(queue_limit_, stream.QueuedBytes());
  };
  if (!fits()) {
    // Before judging, the system takes what it takes now, as on the loop's
    // thread; a slow consumer's failure is raised there after the round.
    if (!stream.want_write_) {
      const Stream::WriteResult result = stream.WriteOnce();
      if (stream.TakeWrite(result) == Stream::WriteOutcome::kFailed) {
        stream.drain_error_ = result.err;
        return;
      }
    }
    if (!fits()) {
      stream.drain_error_ = ENOBUFS;
      return;
    }
  }
  stream.queue_.AppendShared(bytes, list);
}

void Fanout::Finish(const Touched& t) {
  Stream& stream = *t.stream;
  if (const int err = std::exchange(stream.drain_error_, 0); err != 0) {
    stream.RaiseError(TErrorEvent::eeSend, err, "send");
    return;
  }
  if (!t.written) return;  // closed meanwhile, or waiting for room: its writability sends
  switch (t.outcome) {
    case Stream::WriteOutcome::kFailed:
      stream.RaiseError(TErrorEvent::eeSend, t.result.err, "send");
      break;
    case Stream::WriteOutcome::kMore:
      stream.TrySend();
      break;
    default:
      if (t.settled) {
        stream.Settled(t.drained, t.holds_room);
      } else {
        stream.SettleQueue();
      }
  }
}

}  // namespace chat::detail
