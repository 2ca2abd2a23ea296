// SPDX-License-Identifier: MIT
#include "protocol/message_reader.h"

#include <algorithm>
#include <cstring>

#include "protocol/fields.h"
#include "protocol/messages.h"

namespace chat {

namespace {

constexpr char kEsc = kMessageEnd[0];

// Below this many consumed bytes a compaction is not worth its move.
constexpr std::size_t kCompactMin = 4096;

}  // namespace

std::string OversizedMessageText(std::size_t limit) {
  return "Message over " + std::to_string(limit) + " bytes dropped";
}

MessageReader::MessageReader(std::size_t limit) : limit_(limit) {}

MessageReader::Unfinished MessageReader::Append(std::string_view bytes) {
  // One search for the last ESC serves both the message that stands
  // unfinished after this read and the split into complete messages.
  std::size_t last_end = bytes.rfind(kEsc);
  const bool ends = last_end != std::string_view::npos;
  const std::string_view after = ends ? bytes.substr(last_end + 1) : bytes;
  const bool content =
      std::any_of(after.begin(), after.end(), [](char c) { return !IsBlankByte(c); });
  const bool before = unfinished_;
  unfinished_ = ends ? content : before || content;
  const Unfinished unfinished = !unfinished_      ? Unfinished::kNone
                                : !before || ends ? Unfinished::kBegun
                                                  : Unfinished::kGoingOn;

  if (dropping_) {
    if (!ends) return unfinished;
    const std::size_t end = bytes.find(kEsc);
    bytes.remove_prefix(end + 1);
    last_end = end == last_end ? std::string_view::npos : last_end - (end + 1);
    dropping_ = false;
  }
  if (bytes.empty()) return unfinished;
  Compact();

  // Only the partial tail can grow past the limit here; a complete message
  // that is too long is caught by Next().
  std::size_t new_tail = tail_;
  std::size_t tail_size = buffer_.size() - tail_ + bytes.size();
  std::size_t complete = 0;  // leading bytes of `bytes` that end complete messages
  if (last_end != std::string_view::npos) {
    complete = last_end + 1;
    new_tail = buffer_.size() + complete;
    tail_size = bytes.size() - complete;
  }
  if (tail_size > limit_) {
    buffer_.append(bytes.substr(0, complete));
    buffer_.resize(new_tail);
    dropped_at_.push_back(new_tail);
    dropping_ = true;
  } else {
    buffer_.append(bytes);
  }
  tail_ = new_tail;
  return unfinished;
}

MessageReader::Result MessageReader::Next(std::string& message) {
  if (!dropped_at_.empty() && dropped_at_.front() == read_) {
    dropped_at_.pop_front();
    return kOversized;
  }
  if (read_ >= tail_) return kNone;
  // buffer_[tail_ - 1] is an ESC, so the search always succeeds.
  const char* const begin = buffer_.data() + read_;
  const auto* const end = static_cast<const char*>(std::memchr(begin, kEsc, tail_ - read_));
  const auto size = static_cast<std::size_t>(end - begin);
  read_ += size + 1;
  if (size > limit_) return kOversized;
  message.assign(begin, size);
  return kMessage;
}

void MessageReader::DiscardComplete() {
  // The marker of a message still being dropped belongs to the partial tail.
  const bool keep = dropping_ && !dropped_at_.empty() && dropped_at_.back() == tail_;
  dropped_at_.clear();
  if (keep) dropped_at_.push_back(tail_);
  read_ = tail_;
}

std::size_t MessageReader::Buffered() const { return buffer_.size() - read_; }

void MessageReader::Compact() {
  if (read_ == 0) return;
  if (read_ < buffer_.size() && (read_ < kCompactMin || read_ < buffer_.size() / 2)) return;
  buffer_.erase(0, read_);
  tail_ -= read_;
  for (std::size_t& at : dropped_at_) at -= read_;
  read_ = 0;
}

}  // namespace chat
