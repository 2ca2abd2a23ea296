// SPDX-License-Identifier: MIT
// Reads any message as each of the extension's messages without failing, and
// what it reads builds back into a message that reads the same.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "protocol/errors.h"
#include "protocol/extension.h"

namespace {

// The bytes of `message` up to its ESC, as a receiver hands them on.
std::optional<chat::Message> Reparsed(const std::string& message) {
  // The last byte is cut unseen, so this is only for messages the builders made, which end in ESC.
  // A chat::Exception thrown here is not caught by the caller and ends the run.
  return chat::ParseMessage(std::string_view(message).substr(0, message.size() - 1));
}

// Guards the round trips: text with a carriage return, an ESC or blanks that TrimBlanks would take
// off is not held to coming back equal. "a b" passes, as does empty text.
bool Framable(std::string_view text) {
  return text.find_first_of("\r\x1B") == std::string_view::npos &&
         chat::TrimBlanks(text).size() == text.size();
}

}  // namespace

// The blocks below are independent, not a chain of else branches, so one message is tried as every
// kind and may pass as several.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const std::optional<std::uint64_t> count = chat::ParseCount(input)) {
    // Compares the numbers, not their spelling, so the input need not be in the form
    // std::to_string writes.
    FUZZ_CHECK(chat::ParseCount(std::to_string(*count)) == count);
  }

  std::optional<chat::Message> message;
  try {
    // Refusing the input with chat::Exception is a valid outcome; any other exception type escapes
    // and ends the run.
    message = chat::ParseMessage(input);
  } catch (const chat::Exception&) {
    return 0;
  }
  if (!message) return 0;

  // Unlike the optional results below, a Hello comes back for every message, so only its room
  // decides whether it is checked.
  const chat::Hello hello = chat::ParseHello(*message);
  if (Framable(hello.room)) {
    const auto again = Reparsed(chat::HelloMessage(hello));
    FUZZ_CHECK(again && chat::ParseHello(*again) == hello);
  }
  if (const auto line = chat::ParseStampedLine(*message); line && Framable(line->line)) {
    for (const std::string& built :
         {chat::StampedLineMessage(*line), chat::ReplayedLineMessage(*line)}) {
      const auto again = Reparsed(built);
      FUZZ_CHECK(again && chat::ParseStampedLine(*again) == line);
      // Dereferencing again is sound here because the check above aborts when it is empty.
      FUZZ_CHECK(!chat::ParseHostMark(*again));
    }
    // With the host flag set, the line must still read the same and the mark must now be found.
    const auto marked = Reparsed(chat::StampedLineMessage(*line, true));
    FUZZ_CHECK(marked && chat::ParseStampedLine(*marked) == line && chat::ParseHostMark(*marked));
  }
  if (const auto end = chat::ParseReplayEnd(*message); end && Framable(end->room)) {
    const auto again = Reparsed(chat::ReplayEndMessage(*end));
    FUZZ_CHECK(again && chat::ParseReplayEnd(*again) == end);
  }
  if (const auto row = chat::ParseHostRow(*message)) {
    // The row travels on a list message, so a one-item list serves as carrier.
    const auto again = Reparsed(chat::ListWithHostRow(chat::OnlineListMessage("\"x\""), row));
    FUZZ_CHECK(again && chat::ParseHostRow(*again) == row);
  }
  if (const auto member = chat::ParseMemberJoined(*message); member && Framable(member->row)) {
    const auto again = Reparsed(chat::MemberJoinedMessage(*member));
    FUZZ_CHECK(again && chat::ParseMemberJoined(*again) == member);
  }
  if (const auto id = chat::ParseMemberLeft(*message)) {
    const auto again = Reparsed(chat::MemberLeftMessage(*id));
    FUZZ_CHECK(again && chat::ParseMemberLeft(*again) == id);
  }
  if (const auto ids = chat::ParseListIds(*message)) {
    // The host row may be absent here; the ids must read back either way.
    const auto again = Reparsed(
        chat::ListWithIds(chat::OnlineListMessage("\"x\""), chat::ParseHostRow(*message), *ids));
    FUZZ_CHECK(again && chat::ParseListIds(*again) == ids);
  }
  if (const auto ids = chat::ParsePrivateReceivers(*message)) {
    const auto again = Reparsed(chat::PrivateReceiversMessage(*ids));
    FUZZ_CHECK(again && chat::ParsePrivateReceivers(*again) == ids);
  }
  if (const auto send = chat::ParsePrivateSend(*message); send && Framable(send->text)) {
    const auto again = Reparsed(chat::PrivateSendMessage(*send));
    FUZZ_CHECK(again && chat::ParsePrivateSend(*again) == send);
  }
  if (const auto delivered = chat::ParsePrivateDelivered(*message);
      delivered && Framable(delivered->from) && Framable(delivered->text)) {
    const auto again = Reparsed(chat::PrivateDeliveredMessage(*delivered));
    FUZZ_CHECK(again && chat::ParsePrivateDelivered(*again) == delivered);
  }
  if (const auto answer = chat::ParsePrivateAnswer(*message)) {
    // Checked before rebuilding: no outcome past the last accepted enumerator may come out of the
    // parser.
    FUZZ_CHECK(answer->outcome <= chat::PrivateOutcome::kTooLong);
    const auto again = Reparsed(chat::PrivateAnswerMessage(*answer));
    FUZZ_CHECK(again && chat::ParsePrivateAnswer(*again) == answer);
  }
  // Any bytes may stand where a list is: the row goes before the last ESC.
  const std::string with_row = chat::ListWithHostRow(input, 3);
  // For example, "ab" must stay 2 bytes, while "ab" plus ESC may grow from 3 to 5.
  FUZZ_CHECK(with_row.size() == input.size() ||
             (input.ends_with('\x1B') && with_row.size() == input.size() + 2));
  return 0;
}
