// SPDX-License-Identifier: MIT
#include "ui/log_style.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QFontMetricsF>

namespace chat {

namespace {

// The hues of the senders' names, in degrees: far enough apart to tell
// neighbours in a busy room; red is kept for the host.
constexpr std::array<int, kSenderHueCount> kSenderHues = {30,  55,  95,  140, 175,
                                                          200, 225, 260, 290, 320};
constexpr int kHostHue = 0;
// Saturation of the names: coloured, not loud.
constexpr double kSaturation = 0.75;
// Replayed lines: a faint slate, apart from the time's and the notices' grey
// and from every sender's colour, as readable as they are.
constexpr int kReplayedHue = 220;
constexpr double kReplayedSaturation = 0.2;
// The step by which a colour's lightness moves until it reads on the base.
constexpr double kLightnessStep = 0.02;

double Channel(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double Luminance(const QColor& colour) {
  return 0.2126 * Channel(colour.redF()) + 0.7152 * Channel(colour.greenF()) +
         0.0722 * Channel(colour.blueF());
}

// The colour of `hue` (negative: grey) at the lightness nearest the middle
// that keeps kMinContrast against `base`: darker on a light base, lighter on
// a dark one.
QColor Readable(int hue, double saturation, const QColor& base) {
  const bool light_base = Luminance(base) > 0.18;  // the mid point of contrast
  double lightness = light_base ? 0.45 : 0.60;
  for (;;) {
    const QColor colour = QColor::fromHslF(hue < 0 ? -1 : hue / 360.0, saturation, lightness);
    if (Contrast(colour, base) >= kMinContrast || lightness <= 0 || lightness >= 1) return colour;
    lightness += light_base ? -kLightnessStep : kLightnessStep;
    lightness = std::clamp(lightness, 0.0, 1.0);
  }
}

}  // namespace

double Contrast(const QColor& a, const QColor& b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor SenderColour(const QString& name, const QPalette& palette) {
  const int hue = kSenderHues[SenderHues(kSenderHueCount).OwnHue(name)];
  return Readable(hue, kSaturation, palette.color(QPalette::Base));
}

QColor GreyText(const QPalette& palette) { return Readable(-1, 0, palette.color(QPalette::Base)); }

QColor HostColour(const QPalette& palette) {
  return Readable(kHostHue, kSaturation, palette.color(QPalette::Base));
}

LogStyle::LogStyle(const QPalette& palette, const QFont& font, const SenderHues* hues)
    : font_(font), hues_(hues) {
  formats_.resize(kSenders + kSenderHues.size());
  formats_[kTime].setForeground(GreyText(palette));
  formats_[kNotice].setForeground(GreyText(palette));
  formats_[kNotice].setFontItalic(true);
  formats_[kHost].setForeground(HostColour(palette));
  formats_[kHost].setFontWeight(QFont::Bold);
  // What was said before this login reads as past: dimmed, and upright, so it
  // is not taken for a notice.
  formats_[kReplayed].setForeground(
      Readable(kReplayedHue, kReplayedSaturation, palette.color(QPalette::Base)));
  formats_[kReplayed].setProperty(kReplayedLineProperty, true);
  // Blanks that take no room: each spaced back by its own width.
  for (auto [padding, base] : {std::pair{kPlainPadding, kPlain},
                               {kNoticePadding, kNotice},
                               {kReplayedPadding, kReplayed}}) {
    QFont shown = font;
    shown.setItalic(formats_[base].fontItalic());
    formats_[padding] = formats_[base];
    formats_[padding].setFontLetterSpacingType(QFont::AbsoluteSpacing);
    formats_[padding].setFontLetterSpacing(-QFontMetricsF(shown).horizontalAdvance(u' '));
  }
  for (std::size_t i = 0; i < kSenderHues.size(); ++i) {
    formats_[kSenders + i].setForeground(
        Readable(kSenderHues[i], kSaturation, palette.color(QPalette::Base)));
  }
}

QTextBlockFormat LogStyle::EntryBlock(const QString& prefix) const {
  const qreal width = QFontMetricsF(font_).horizontalAdvance(prefix);
  QTextBlockFormat block;
  block.setLeftMargin(width);
  block.setTextIndent(-width);
  return block;
}

int LogStyle::SenderFormat(const QString& name) const {
  const std::size_t hue = hues_ ? hues_->Hue(name) : SenderHues(kSenderHueCount).OwnHue(name);
  return kSenders + static_cast<int>(hue);
}

LogAppender::LogAppender(QTextCursor& cursor, const LogStyle& style, const QString& prefix,
                         bool first)
    : cursor_(cursor),
      style_(style),
      prefix_size_(prefix.size()),
      block_(style_.EntryBlock(prefix)),
      first_(first) {
  // An empty log's one block is the first entry's. Otherwise the entries'
  // first block is inserted with its format (StartEntry): a format set on the
  // last block would change an entry that is already there, which assistive
  // technology then hears as that entry replaced.
  if (first_ && cursor_.blockFormat() != block_) cursor_.setBlockFormat(block_);
  opened_ = first_;
}

LogAppender::~LogAppender() { Flush(); }

void LogAppender::StartEntry() {
  if (!opened_) {
    // New blocks take the format of the block they are split from: this one.
    cursor_.insertBlock(block_, style_.CharFormat(LogStyle::kPlain));
    opened_ = true;
  } else if (!first_) {
    Add(QStringView(u"\u2029"), run_format_ < 0 ? LogStyle::kPlain : run_format_);
  }
  first_ = false;
}

void LogAppender::AddNotice(const QString& entry) {
  StartEntry();
  AddText(entry, LogStyle::kNotice, LogStyle::kNoticePadding);
}

void LogAppender::AddReplayedLine(const QString& entry) {
  StartEntry();
  AddText(entry, LogStyle::kReplayed, LogStyle::kReplayedPadding);
}

void LogAppender::AddChatLine(const QString& entry, const QString& sender, bool host) {
  StartEntry();
  const QStringView text(entry);
  Add(text.left(prefix_size_), LogStyle::kTime);
  qsizetype at = prefix_size_;
  // A name that holds a line break is left uncoloured.
  if (!sender.isEmpty() && text.mid(at, sender.size()) == sender) {
    Add(text.mid(at, sender.size()), host ? LogStyle::kHost : style_.SenderFormat(sender));
    at += sender.size();
  }
  AddText(text.mid(at), LogStyle::kPlain, LogStyle::kPlainPadding);
}

void LogAppender::AddText(QStringView text, int format, int padding) {
  const QChar separator(QChar::LineSeparator);
  qsizetype start = 0;
  for (qsizetype at = text.indexOf(separator); at >= 0; at = text.indexOf(separator, start)) {
    Add(text.mid(start, at + 1 - start), format);
    qsizetype end = at + 1;
    while (end < text.size() && end - at - 1 < prefix_size_ && text[end] == u' ') ++end;
    Add(text.mid(at + 1, end - at - 1), padding);
    start = end;
  }
  Add(text.mid(start), format);
}

void LogAppender::Add(QStringView text, int format) {
  if (text.isEmpty()) return;
  if (format != run_format_) {
    Flush();
    run_format_ = format;
  }
  run_ += text;
}

void LogAppender::Flush() {
  if (!run_.isEmpty()) cursor_.insertText(run_, style_.CharFormat(run_format_));
  run_.clear();
}

}  // namespace chat
