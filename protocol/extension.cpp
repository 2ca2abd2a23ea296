// SPDX-License-Identifier: MIT
#include "protocol/extension.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <vector>

namespace chat {

namespace {

// The decimal text of an unsigned or signed 64-bit number.
template <class Integer>
std::string Decimal(Integer value) {
  return std::to_string(value);
}

// A minus sign is accepted, so a time before 1970 parses. from_chars stops at the first character
// that is not a digit, which is why `stop` is compared with `end`: "12a" is refused rather than
// read as 12.
std::optional<std::int64_t> ParseTime(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty() || text.front() == '+') return std::nullopt;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The host mark: field 4 of a stamped 6002. Absent on every other line, so
// that those keep the bytes they had before the mark.
constexpr std::string_view kHostMark = "1";
// Counts from the code as field 0, then line, id and time, so it must move with the order that
// StampedFields writes.
constexpr std::size_t kHostMarkField = 4;

// Builds both 6002 and 6102, so one parser reads either. The mark goes last, which leaves fields 1
// to 3 in place whether or not it is there.
std::string StampedFields(std::int32_t code, const StampedLine& line, bool host = false) {
  std::vector<FieldValue> fields{code, line.line, Decimal(line.id), Decimal(line.time)};
  if (host) fields.emplace_back(kHostMark);
  return JoinFields(fields, kFieldEnd, kMessageEnd);
}

}  // namespace

// The test of the first character refuses empty text, signs and blanks; from_chars then reports
// overflow, so 18446744073709551615 passes and one more does not. Leading zeros are accepted:
// "007" is 7.
std::optional<std::uint64_t> ParseCount(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// An absent last id is written as an empty field, not as "0", because 0 is an id that ParseHello
// would hand back as present.
std::string HelloMessage(const Hello& hello) {
  return JoinFields({kHello, Decimal(hello.version), hello.room,
                     hello.last_id ? Decimal(*hello.last_id) : std::string()},
                    kFieldEnd, kMessageEnd);
}

Hello ParseHello(const Message& message) {
  Hello hello;
  // An unreadable version becomes 0, not the struct's default, so such a hello ranks below
  // kMemberChangesVersion and kPrivateVersion.
  hello.version = ParseCount(message.Field(1)).value_or(0);
  hello.room = message.Field(2);
  hello.last_id = ParseCount(message.Field(3));
  return hello;
}

std::string StampedLineMessage(const StampedLine& line, bool host) {
  return StampedFields(kChatLine, line, host);
}

std::string ReplayedLineMessage(const StampedLine& line) {
  return StampedFields(kReplayedLine, line);
}

// Does not look at the message's code, so the caller must already know that it holds a 6002 or
// 6102.
std::optional<StampedLine> ParseStampedLine(const Message& message) {
  const std::optional<std::uint64_t> id = ParseCount(message.Field(2));
  const std::optional<std::int64_t> time = ParseTime(message.Field(3));
  if (!id || !time) return std::nullopt;
  return StampedLine{std::string(message.Field(1)), *id, *time};
}

// The code is checked because a 6102 has the same layout, and the stamp because field 4 means the
// mark only after a readable id and time.
bool ParseHostMark(const Message& message) {
  return message.code == kChatLine && ParseStampedLine(message) &&
         message.Field(kHostMarkField) == kHostMark;
}

std::string ReplayEndMessage(const ReplayEnd& end) {
  return JoinFields({kReplayEnd, end.room, Decimal(end.last_id), Decimal(end.gone)}, kFieldEnd,
                    kMessageEnd);
}

std::optional<ReplayEnd> ParseReplayEnd(const Message& message) {
  const std::optional<std::uint64_t> last_id = ParseCount(message.Field(2));
  const std::optional<std::uint64_t> gone = ParseCount(message.Field(3));
  if (!last_id || !gone) return std::nullopt;
  return ReplayEnd{std::string(message.Field(1)), *last_id, *gone};
}

std::string ListWithHostRow(std::string_view list_message, std::optional<std::size_t> row) {
  std::string message(list_message);
  // A list without its terminator has no known place for the new field, so it goes back as it
  // came.
  if (!row || !message.ends_with(kMessageEnd)) return message;
  message.insert(message.size() - kMessageEnd.size(), Decimal(*row) + std::string(kFieldEnd));
  return message;
}

std::optional<std::size_t> ParseHostRow(const Message& message) {
  const std::optional<std::uint64_t> row = ParseCount(message.Field(2));
  // Matters where size_t is narrower than 64 bits: the cast below would otherwise wrap a large row
  // to a small, wrong one.
  if (!row || *row > SIZE_MAX) return std::nullopt;
  return static_cast<std::size_t>(*row);
}

std::string MemberJoinedMessage(const MemberJoined& member) {
  return JoinFields({kMemberJoined, Decimal(member.id), member.row,
                     member.host ? std::string("1") : std::string("0")},
                    kFieldEnd, kMessageEnd);
}

std::optional<MemberJoined> ParseMemberJoined(const Message& message) {
  const std::optional<std::uint64_t> id = ParseCount(message.Field(1));
  if (!id) return std::nullopt;
  // Any third field other than "1" reads as not the host; only a bad id rejects the message.
  return MemberJoined{*id, std::string(message.Field(2)), message.Field(3) == "1"};
}

std::string MemberLeftMessage(std::uint64_t id) {
  return JoinFields({kMemberLeft, Decimal(id)}, kFieldEnd, kMessageEnd);
}

std::string RoomClosedMessage() { return JoinFields({kRoomClosed}, kFieldEnd, kMessageEnd); }

std::optional<std::uint64_t> ParseMemberLeft(const Message& message) {
  return ParseCount(message.Field(1));
}

namespace {

// Ids 4 and 9 give "4\n9". No ids give empty text, which looks like a missing field, so the
// senders add the count.
std::string JoinIds(const std::vector<std::uint64_t>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += '\n';
    text += Decimal(ids[i]);
  }
  return text;
}

// `count` ids joined by LF in `text`; nothing when they are not.
std::optional<std::vector<std::uint64_t>> SplitIds(std::string_view text, std::uint64_t count) {
  std::vector<std::uint64_t> ids;
  // Handled apart because the loop below would take empty text for one unreadable id and fail.
  if (count == 0) {
    if (!text.empty()) return std::nullopt;
    return ids;
  }
  for (std::size_t start = 0;;) {
    // Without another LF, find gives npos and min turns it into the end of the text. For "4\n9"
    // the ends are 1 and 3. After a trailing LF the last piece is empty, so ParseCount refuses it.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::optional<std::uint64_t> id = ParseCount(text.substr(start, end - start));
    // Testing the size before the push stops at the first id too many, so the vector never
    // outgrows `count`.
    if (!id || ids.size() == count) return std::nullopt;
    ids.push_back(*id);
    if (end == text.size()) return ids.size() == count ? std::optional(ids) : std::nullopt;
    start = end + 1;
  }
}

}  // namespace

std::string ListWithIds(std::string_view list_message, std::optional<std::size_t> row,
                        const std::vector<std::uint64_t>& ids) {
  std::string message(list_message);
  if (!message.ends_with(kMessageEnd)) return message;
  // Unlike ListWithHostRow, a missing row still takes up a field, here an empty one, so that the
  // ids stay in field 3 and the count in field 4. Row 1 with ids 7 and 8 inserts "1", "7\n8" and
  // "2", each closed by kFieldEnd.
  std::string fields = row ? Decimal(*row) : std::string();
  fields += kFieldEnd;
  fields += JoinIds(ids);
  fields += kFieldEnd;
  fields += Decimal(ids.size()) + std::string(kFieldEnd);
  message.insert(message.size() - kMessageEnd.size(), fields);
  return message;
}

std::optional<std::vector<std::uint64_t>> ParseListIds(const Message& message) {
  const std::optional<std::uint64_t> count = ParseCount(message.Field(4));
  // A list that carries only the host's row ends here, which keeps it distinct from a list with a
  // count of 0, whose result is an empty vector.
  if (!count) return std::nullopt;
  return SplitIds(message.Field(3), *count);
}

std::string PrivateReceiversMessage(const std::vector<std::uint64_t>& ids) {
  return JoinFields({kPrivateReceivers, JoinIds(ids), Decimal(ids.size())}, kFieldEnd, kMessageEnd);
}

std::optional<std::vector<std::uint64_t>> ParsePrivateReceivers(const Message& message) {
  const std::optional<std::uint64_t> count = ParseCount(message.Field(2));
  if (!count) return std::nullopt;
  return SplitIds(message.Field(1), *count);
}

std::string PrivateSendMessage(const PrivateSend& send) {
  return JoinFields({kPrivateSend, Decimal(send.to), send.text}, kFieldEnd, kMessageEnd);
}

std::optional<PrivateSend> ParsePrivateSend(const Message& message) {
  const std::optional<std::uint64_t> to = ParseCount(message.Field(1));
  if (!to) return std::nullopt;
  return PrivateSend{*to, std::string(message.Field(2))};
}

std::string PrivateDeliveredMessage(const PrivateDelivered& delivered) {
  return JoinFields({kPrivateDelivered, delivered.from, Decimal(delivered.from_id), delivered.text},
                    kFieldEnd, kMessageEnd);
}

std::optional<PrivateDelivered> ParsePrivateDelivered(const Message& message) {
  const std::optional<std::uint64_t> from_id = ParseCount(message.Field(2));
  if (!from_id) return std::nullopt;
  return PrivateDelivered{std::string(message.Field(1)), *from_id, std::string(message.Field(3))};
}

// The enumerator's number is what travels, so renumbering PrivateOutcome changes the protocol.
std::string PrivateAnswerMessage(const PrivateAnswer& answer) {
  return JoinFields({kPrivateAnswer, Decimal(answer.to), Decimal(static_cast<int>(answer.outcome))},
                    kFieldEnd, kMessageEnd);
}

std::optional<PrivateAnswer> ParsePrivateAnswer(const Message& message) {
  const std::optional<std::uint64_t> to = ParseCount(message.Field(1));
  const std::optional<std::uint64_t> outcome = ParseCount(message.Field(2));
  // The range is tested on the full 64-bit number, before the cast to an 8-bit enum could wrap 256
  // to kDelivered. kTooLong must remain the highest outcome, or this bound must follow the new
  // one.
  if (!to || !outcome || *outcome > static_cast<std::uint64_t>(PrivateOutcome::kTooLong)) {
    return std::nullopt;
  }
  return PrivateAnswer{*to, static_cast<PrivateOutcome>(*outcome)};
}

std::string TimePrefix(std::int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  // localtime_r fails when the year does not fit its field. The placeholder is as wide as a real
  // prefix, 14 characters.
  if (localtime_r(&t, &local) == nullptr) return "[--/-- --:--] ";
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "[%m/%d %H:%M] ", &local);
  return std::string(text, n);
}

}  // namespace chat
