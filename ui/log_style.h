// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>

#include "ui/sender_hues.h"

namespace chat {

// The contrast between two colours as the accessibility guidelines measure
// it, from 1 (the same) to 21 (black on white).
double Contrast(const QColor& a, const QColor& b);
// Text shown in the log keeps at least this contrast with the log's
// background: the level the accessibility guidelines ask of body text.
inline constexpr double kMinContrast = 4.5;
// The hues senders' names are told apart by: as many as stay distinct at the
// lightness the contrast asks for.
inline constexpr std::size_t kSenderHueCount = 10;

// The colour of a sender's name: always the same for one name (from a hash
// of its characters, not Qt's per-run seeded one), one of a set of hues, with
// the lightness that keeps kMinContrast against `palette`'s base colour, so
// that it reads on light and dark palettes alike.
QColor SenderColour(const QString& name, const QPalette& palette);
// The grey of the time prefix and the notices on `palette`.
QColor GreyText(const QPalette& palette);
// The colour of the host's name, apart from every sender's.
QColor HostColour(const QPalette& palette);

// The property that marks the text of a replayed line (a line said before
// this login), so that it can be told apart from a live one.
inline constexpr int kReplayedLineProperty = QTextFormat::UserProperty + 1;

// The look of the log's entries for one palette and font: the time prefix
// grey, the sender's name in its colour (the host's bold in its own), the
// notices grey and italic, and each entry a block whose wrapped lines
// continue under its text rather than under its time.
class LogStyle {
 public:
  // `hues`, when given, tells the hue of each sender present (it must
  // outlive the style); without it each name has its own.
  LogStyle(const QPalette& palette, const QFont& font, const SenderHues* hues = nullptr);

  // The block format of every entry: a hanging indent as wide as `prefix`.
  QTextBlockFormat EntryBlock(const QString& prefix) const;

  // Formats by number, so that runs of one format are told apart cheaply.
  enum Format : int {
    kPlain,
    kTime,
    kNotice,
    kHost,
    kReplayed,
    kPlainPadding,
    kNoticePadding,
    kReplayedPadding,
    kSenders
  };
  const QTextCharFormat& CharFormat(int format) const { return formats_[format]; }
  int SenderFormat(const QString& name) const;

 private:
  const QFont font_;
  const SenderHues* const hues_;  // not owned; may be null
  std::vector<QTextCharFormat> formats_;
};

// Appends entries at the end of a log with as few insertions as the formats
// allow (one per run of text in one format): a flood of lines from one sender
// costs a few insertions per batch, not several per line. The indentation
// after a line break inside an entry (LogEntryText) stays in the text but
// takes no room, since the hanging indent already places the line.
class LogAppender {
 public:
  // `cursor` is at the end of the document; `first` when the log is empty.
  LogAppender(QTextCursor& cursor, const LogStyle& style, const QString& prefix, bool first);
  ~LogAppender();  // inserts what is left
  LogAppender(const LogAppender&) = delete;
  LogAppender& operator=(const LogAppender&) = delete;

  // `entry` is LogEntryText's: the prefix, then the text.
  void AddNotice(const QString& entry);
  // Of a chat line whose name field is `sender` (empty for a line that names
  // nobody); `host`: the host said it, and its name shows in the host's
  // style, whatever the name.
  void AddChatLine(const QString& entry, const QString& sender, bool host);
  // Of a line said before this login (its own time prefix included): dimmed
  // and upright, marked with kReplayedLineProperty.
  void AddReplayedLine(const QString& entry);

 private:
  void StartEntry();
  // `text` in `format`, its indentation after line breaks in `padding`.
  void AddText(QStringView text, int format, int padding);
  void Add(QStringView text, int format);
  void Flush();

  QTextCursor& cursor_;
  const LogStyle& style_;
  const qsizetype prefix_size_;
  const QTextBlockFormat block_;  // of every entry of this batch
  bool first_;                    // the next entry is the log's first block
  bool opened_ = false;           // the batch's first block is there
  QString run_;
  int run_format_ = -1;
};

}  // namespace chat
