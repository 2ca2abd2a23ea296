// SPDX-License-Identifier: MIT
// Reassembling a connection's messages from its reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/message_reader.h"
#include "testsupport/bytes.h"

namespace chat {
namespace {

using test::Bytes;
using test::BytesList;

using namespace std::string_literals;

// What Next() hands out, in order; a dropped message shows as "<oversized>".
const Bytes kDropped("<oversized>");

// Calls Next() until it answers kNone, so afterwards the reader holds at most an unfinished
// message. The text is used only for kMessage; any other result is recorded as a dropped message
// in its place in the order.
BytesList Drain(MessageReader& reader) {
  BytesList out;
  std::string message;
  for (MessageReader::Result r; (r = reader.Next(message)) != MessageReader::kNone;) {
    out.push_back(r == MessageReader::kMessage ? Bytes(message) : kDropped);
  }
  return out;
}

// The cuts are offsets into the stream and must not decrease or pass its end, since cut - from is
// unsigned and would wrap. Draining after each piece imitates a caller that empties the reader
// after every read.
BytesList ReadInPieces(std::string_view stream, const std::vector<std::size_t>& cuts,
                       std::size_t limit = MessageReader::kDefaultLimit) {
  MessageReader reader(limit);
  BytesList out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    reader.Append(stream.substr(from, cut - from));
    for (Bytes& b : Drain(reader)) out.push_back(std::move(b));
    from = cut;
  }
  // A last cut at the very end leaves an empty view, which is appended like any other read.
  reader.Append(stream.substr(from));
  for (Bytes& b : Drain(reader)) out.push_back(std::move(b));
  return out;
}

// Holds five complete messages and an unfinished one. The literals break before "a b" so that the
// escape in front does not take in the letter a, and the s suffix keeps the NUL.
const std::string kStream =
    "1001\x0Dsky\x0D\x1B"
    "1002\x0Dsky\x0Dhi  \x0D\x1B"
    "\x1B"  // an empty message
    "6001\x0D\x22"
    "a b\x22\x0D\x1B"
    " \0\x0A\x1B"s  // a blank one
    "1003\x0D";     // still waiting for its ESC

TEST(MessageReaderTest, OneReadGivesEveryCompleteMessageAndKeepsTheTail) {
  MessageReader reader;
  reader.Append(kStream);
  // The ESC is taken off, but the CRs, blanks and empty messages come through untouched: trimming
  // is left to ParseMessage.
  EXPECT_EQ(Drain(reader), (BytesList{"1001\x0Dsky\x0D", "1002\x0Dsky\x0Dhi  \x0D", "",
                                      "6001\x0D\x22"
                                      "a b\x22\x0D",
                                      " \0\x0A"s}));
  // The tail is "1003" and its CR, 5 bytes.
  EXPECT_EQ(reader.Buffered(), 5u);
  reader.Append("\x1B");
  EXPECT_EQ(Drain(reader), (BytesList{"1003\x0D"}));
  EXPECT_EQ(reader.Buffered(), 0u);
}

TEST(MessageReaderTest, EveryCutGivesTheSameMessagesAsOneRead) {
  const BytesList whole = ReadInPieces(kStream, {});
  // Both ends are included, so the first or last read may be empty; b starting at a also makes an
  // empty read in the middle.
  for (std::size_t a = 0; a <= kStream.size(); ++a) {
    EXPECT_EQ(ReadInPieces(kStream, {a}), whole) << "cut at " << a;
    for (std::size_t b = a; b <= kStream.size(); b += 3) {
      // ASSERT ends the test at the first wrong pair, where EXPECT could report hundreds.
      ASSERT_EQ(ReadInPieces(kStream, {a, b}), whole) << "cuts at " << a << ", " << b;
    }
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < kStream.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(ReadInPieces(kStream, every_byte), whole);
}

TEST(MessageReaderTest, LongStreamInUnevenReadsKeepsEveryMessage) {
  // Enough traffic that the reader reclaims consumed bytes while a partial
  // message waits, many times over.
  std::string stream;
  BytesList expected;
  for (int i = 0; i < 3000; ++i) {
    // Bodies run from 0 to 96 letters and hold neither CR nor ESC, so each message stays one
    // piece.
    const std::string message = "6002\x0D" + std::string(i % 97, static_cast<char>('a' + i % 26));
    stream += message + "\x1B";
    expected.push_back(message);
  }
  for (std::size_t step : {1u, 7u, 1000u, 4099u, 65537u}) {
    std::vector<std::size_t> cuts;
    // The extra 0 to 4 bytes vary the size of the reads, so that their edges do not fall at one
    // fixed distance.
    for (std::size_t at = step; at < stream.size(); at += step + at % 5) cuts.push_back(at);
    EXPECT_EQ(ReadInPieces(stream, cuts), expected) << "reads of about " << step;
  }
}

// The limit counts the bytes before the ESC: 8 pass, 9 are dropped. The report must stand between
// the neighbours of the dropped message wherever the reads are cut.
TEST(MessageReaderTest, OversizedMessageIsReportedOnceInItsPlace) {
  const std::size_t limit = 8;
  const std::string stream = "a\x1B" + std::string(limit, 'b') + "\x1B" +
                             std::string(limit + 1, 'c') +
                             "\x1B"
                             "d\x1B" +
                             std::string(3 * limit, 'e') +
                             "\x1B\x1B"
                             "f\x1B";
  const BytesList expected{"a", std::string(limit, 'b'), kDropped, "d", kDropped, "", "f"};
  EXPECT_EQ(ReadInPieces(stream, {}, limit), expected);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(ReadInPieces(stream, {cut}, limit), expected) << "cut at " << cut;
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(ReadInPieces(stream, every_byte, limit), expected);
}

TEST(MessageReaderTest, OversizedPartialIsDroppedAsItArrives) {
  MessageReader reader(1000);
  std::string message;
  reader.Append(
      "1001\x0Dsky\x0D\x1B"
      "1002");
  const std::string chunk(600, 'x');
  for (int i = 0; i < 100; ++i) {
    reader.Append(chunk);
    // The second chunk already takes the partial message to 4 + 1200 bytes, past the limit. The
    // bound leaves room for a partial of 1000 bytes, the complete message of 10 bytes with its
    // ESC, and one byte more.
    EXPECT_LE(reader.Buffered(), 1000u + 11u);
  }
  // Messages before the dropped one come first; the report comes once.
  EXPECT_EQ(Drain(reader), (BytesList{"1001\x0Dsky\x0D", kDropped}));
  // The report has been handed out, though the message has not ended: further bytes of it are
  // neither stored nor reported again.
  for (int i = 0; i < 100; ++i) reader.Append(chunk);
  EXPECT_EQ(reader.Buffered(), 0u);
  EXPECT_EQ(Drain(reader), BytesList{});
  // "tail" still belongs to the dropped message. Its ESC ends the dropping, and the next message
  // is read normally.
  reader.Append(
      "tail\x1B"
      "1003\x0D\x1B");
  EXPECT_EQ(Drain(reader), (BytesList{"1003\x0D"}));
}

TEST(MessageReaderTest, DefaultLimitIsOneMebibyte) {
  MessageReader reader;
  // Exactly the limit without an ESC is still held; one byte more, as in the run of b's below, is
  // dropped.
  reader.Append(std::string(MessageReader::kDefaultLimit, 'a'));
  EXPECT_EQ(reader.Buffered(), MessageReader::kDefaultLimit);
  reader.Append("\x1B" + std::string(MessageReader::kDefaultLimit + 1, 'b') +
                "\x1B"
                "ok\x1B");
  EXPECT_EQ(Drain(reader),
            (BytesList{std::string(MessageReader::kDefaultLimit, 'a'), kDropped, "ok"}));
}

TEST(MessageReaderTest, DiscardCompleteDropsWaitingMessagesButKeepsTheTail) {
  MessageReader reader;
  reader.Append(
      "bad\x0D\x1B"
      "1001\x0D"
      "a\x0D\x1B"
      "1002\x0D");
  std::string message;
  ASSERT_EQ(reader.Next(message), MessageReader::kMessage);
  EXPECT_EQ(Bytes(message), Bytes("bad\x0D"));
  // "bad" is already taken out, so this drops the waiting 1001 message and leaves the 5 bytes of
  // the unfinished "1002\x0D", which the next read completes.
  reader.DiscardComplete();
  EXPECT_EQ(reader.Buffered(), 5u);
  reader.Append(
      "sky\x0D"
      "hi\x0D\x1B");
  EXPECT_EQ(Drain(reader), (BytesList{"1002\x0Dsky\x0Dhi\x0D"}));
}

TEST(MessageReaderTest, DiscardCompleteKeepsTheReportOfAMessageStillBeingDropped) {
  MessageReader reader(4);
  reader.Append(
      "bad\x1B"
      "1\x1B"
      "123456");
  std::string message;
  ASSERT_EQ(reader.Next(message), MessageReader::kMessage);
  // With a limit of 4, "123456" is being dropped but its ESC has not come. Only "1" is discarded;
  // the report stays, because that message is not complete.
  reader.DiscardComplete();
  EXPECT_EQ(Drain(reader), BytesList{kDropped});
  reader.Append(
      "789\x1B"
      "ok\x1B");
  EXPECT_EQ(Drain(reader), BytesList{"ok"});

  // A dropped message whose end has arrived is complete, and goes with the rest.
  reader.Append(
      "bad\x1B"
      "123456");
  // The ESC completes the dropped message before DiscardComplete is called, so its report goes too
  // and only the unfinished "ok" remains.
  reader.Append(
      "\x1B"
      "ok");
  ASSERT_EQ(reader.Next(message), MessageReader::kMessage);
  reader.DiscardComplete();
  EXPECT_EQ(Drain(reader), BytesList{});
  reader.Append("\x1B");
  EXPECT_EQ(Drain(reader), BytesList{"ok"});
}

}  // namespace
}  // namespace chat
