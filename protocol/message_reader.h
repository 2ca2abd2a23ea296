#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace chat {

// Reassembles the messages of one connection from its reads.
//
// Append() takes the bytes of each read; Next() then hands out each complete
// message (its bytes before its ESC) in order, and the bytes after the last
// ESC wait for the next Append(). A partial message that grows past `limit`
// bytes is dropped up to its next ESC, and Next() reports kOversized in its
// place, so the memory held per connection stays bounded.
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

  explicit MessageReader(std::size_t limit = kDefaultLimit);

  void Append(std::string_view bytes);
  Result Next(std::string& message);

  // Drops every complete message not yet handed out; the partial tail stays.
  void DiscardComplete();

  // Bytes held: complete messages not yet handed out plus the partial tail.
  std::size_t Buffered() const;

 private:
  // Implementation state is the implementer's; see message_reader.cpp.
  std::size_t limit_;
  std::string buffer_;
};

}  // namespace chat
