// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace chat {

// Reassembles the messages of one connection from its reads.
//
// Append() takes the bytes of each read; Next() then hands out each complete
// message (its bytes before its ESC) in order, and the bytes after the last
// ESC wait for the next Append(). A partial message that grows past `limit`
// bytes is dropped up to its next ESC, and Next() reports kOversized in its
// place, so the memory held per connection stays bounded. A message longer
// than `limit` is reported as kOversized however its bytes were cut into reads.
//
//   std::string msg;
//   for (MessageReader::Result r; (r = reader.Next(msg)) != MessageReader::kNone;)
//     r == MessageReader::kMessage ? Handle(msg) : ReportDropped();
class MessageReader {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{1} << 20;  // 1 MiB

  enum Result {
    kNone,       // no complete message waits
    kMessage,    // `message` holds the next complete message
    kOversized,  // a message past the limit was dropped here
  };

  // Whether a message stands unfinished after a read, for the socket layer's
  // timeout of a peer that begins a message and never ends it.
  enum class Unfinished {
    kNone,     // none: every byte read ends a message or is blank after one
    kBegun,    // one that began in this read, after an ESC in it or after none stood unfinished
    kGoingOn,  // the one that stood unfinished before it, still
  };

  explicit MessageReader(std::size_t limit = kDefaultLimit);

  // Takes the bytes of one read and tells whether a message stands
  // unfinished after them: a byte past the blank range after their last ESC,
  // or, when they hold no ESC, such a byte in them or a message unfinished
  // before them. Blank bytes after the end of a message begin none.
  Unfinished Append(std::string_view bytes);
  Result Next(std::string& message);

  // Drops every complete message not yet handed out; the partial tail stays.
  void DiscardComplete();

  // Bytes held: complete messages not yet handed out plus the partial tail.
  std::size_t Buffered() const;

 private:
  // Drops the consumed prefix of buffer_ once it is worth the move.
  void Compact();

  std::size_t limit_;
  // Bytes received and kept; buffer_[read_, end) is what is not yet handed out.
  std::string buffer_;
  std::size_t read_ = 0;
  // Start of the partial tail: buffer_[tail_, end) holds no ESC, and every
  // message before tail_ is complete.
  std::size_t tail_ = 0;
  // The bytes of an oversized message are being thrown away up to its ESC.
  bool dropping_ = false;
  // A message stands unfinished (the partial tail holds a byte that is not
  // blank, or dropping_).
  bool unfinished_ = false;
  // Offsets in buffer_ (ascending) where a dropped oversized message stood.
  std::deque<std::size_t> dropped_at_;
};

// What the user is told when a reader dropped a message past its `limit`.
std::string OversizedMessageText(std::size_t limit = MessageReader::kDefaultLimit);

}  // namespace chat
