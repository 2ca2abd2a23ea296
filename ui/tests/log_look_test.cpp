// SPDX-License-Identifier: MIT
// The log's look: the senders' colours on light and dark palettes, the grey
// time, the host set apart, and wrapped lines that continue under the text.
#include <QPlainTextEdit>
#include <QSet>
#include <QTextBlock>
#include <QTextLayout>
#include <QtTest>

#include "ui/log_layout.h"
#include "ui/log_style.h"
#include "ui/log_text.h"

namespace {

// Builds log entries in plain text documents and inspects the colours, character formats and line
// positions that result. Palettes with a chosen background feed SenderColour, GreyText and
// HostColour, whose results are measured with Contrast. For whole entries, LogEntryText joins the
// time prefix and the text, LogAppender writes them with a LogStyle, and Runs reads the formats
// back. The last test adds a shown editor with HangingIndentLayout, because wrapping needs a real
// width.
QPalette WithBase(QRgb base, QRgb text) {
  QPalette palette;
  palette.setColor(QPalette::Base, QColor(base));
  palette.setColor(QPalette::Text, QColor(text));
  return palette;
}

// The runs of one block as (text, format) pairs.
struct Run {
  QString text;
  QTextCharFormat format;
};
// A fragment is a stretch of text with one character format, so the number of runs shows where the
// formatting changes within an entry.
QList<Run> Runs(const QTextBlock& block) {
  QList<Run> runs;
  for (auto it = block.begin(); !it.atEnd(); ++it) {
    runs.append({it.fragment().text(), it.fragment().charFormat()});
  }
  return runs;
}

// One fixed time for all entries, so their expected text and indentation do not depend on the
// clock.
const QString kPrefix = chat::LogTimePrefix(QTime(9, 5));

}  // namespace

class LogLookTest : public QObject {
  Q_OBJECT
 private slots:
  void coloursReadOnEitherPalette_data();
  void coloursReadOnEitherPalette();
  void drawnFormatsReadOnTheBase_data() { coloursReadOnEitherPalette_data(); }
  void drawnFormatsReadOnTheBase();
  void senderColourIsStableAndSpread();
  void entriesKeepTheirTextAndGetTheirFormats();
  void aNameHoldingABreakIsLeftUncoloured();
  void wrappedLinesHangUnderTheText();
};

void LogLookTest::coloursReadOnEitherPalette_data() {
  QTest::addColumn<QPalette>("palette");
  QTest::newRow("light") << WithBase(0xFFFFFF, 0x000000);
  QTest::newRow("dark") << WithBase(0x1E1E1E, 0xE0E0E0);
  // The hardest case: a middle background leaves less room for contrast on either side than white
  // or near-black.
  QTest::newRow("mid_grey") << WithBase(0x808080, 0x000000);
  QTest::newRow("cream") << WithBase(0xFFF8DC, 0x202020);
}

void LogLookTest::coloursReadOnEitherPalette() {
  QFETCH(QPalette, palette);
  const QColor base = palette.color(QPalette::Base);
  // Many different names are tried because the colour depends on the name, and a single poor one
  // should fail the test.
  for (int i = 0; i < 200; ++i) {
    const QString name = QStringLiteral(u"成員%1").arg(i);
    const QColor colour = chat::SenderColour(name, palette);
    QVERIFY2(chat::Contrast(colour, base) >= chat::kMinContrast,
             qPrintable(name + ' ' + colour.name()));
  }
  QVERIFY(chat::Contrast(chat::GreyText(palette), base) >= chat::kMinContrast);
  QVERIFY(chat::Contrast(chat::HostColour(palette), base) >= chat::kMinContrast);
  // The grey is a grey.
  QCOMPARE(chat::GreyText(palette).hslSaturation(), 0);
}

void LogLookTest::senderColourIsStableAndSpread() {
  const QPalette light = WithBase(0xFFFFFF, 0x000000);
  QSet<QRgb> colours;
  for (int i = 0; i < 40; ++i) {
    const QString name = QStringLiteral("member%1").arg(i);
    const QColor colour = chat::SenderColour(name, light);
    // The same name, asked again with another palette object, the same colour.
    QCOMPARE(chat::SenderColour(QString(name), WithBase(0xFFFFFF, 0x000000)), colour);
    colours.insert(colour.rgb());
  }
  // Names may share a colour, but 40 of them must yield at least six different ones.
  QVERIFY2(colours.size() >= 6, qPrintable(QString::number(colours.size())));
  // None of these members may look like the host.
  QVERIFY(!colours.contains(chat::HostColour(light).rgb()));
}

void LogLookTest::entriesKeepTheirTextAndGetTheirFormats() {
  const QPalette light = WithBase(0xFFFFFF, 0x000000);
  const chat::LogStyle style(light, QFont());
  QTextDocument document;
  QTextCursor cursor(&document);
  {
    // The appender lives only in this block, so it is gone before the document is read.
    chat::LogAppender append(cursor, style, kPrefix, true);
    append.AddChatLine(chat::LogEntryText(kPrefix, QStringLiteral(u"美玲說: 早安")),
                       QStringLiteral(u"美玲"), false);
    append.AddNotice(chat::LogEntryText(kPrefix, QStringLiteral(u"＊ 連線中斷")));
    // The sender is passed exactly as it stands after the time, its brackets and colon included;
    // the last argument marks the host.
    append.AddChatLine(chat::LogEntryText(kPrefix, QStringLiteral(u"[站長]:說: 歡迎")),
                       QStringLiteral(u"[站長]:"), true);
    append.AddChatLine(chat::LogEntryText(kPrefix, QStringLiteral("no sender")), QString(), false);
    // The entry holds a line break, to show that it stays one entry.
    append.AddChatLine(chat::LogEntryText(kPrefix, QStringLiteral(u"美玲說: 一\n二")),
                       QStringLiteral(u"美玲"), false);
  }
  // A break inside an entry is followed by as many blanks as the prefix has characters, so the
  // plain text lines up too.
  const QString indent = '\n' + QString(kPrefix.size(), QLatin1Char(' '));
  QCOMPARE(document.toPlainText(),
           QStringList({kPrefix + QStringLiteral(u"美玲說: 早安"),
                        kPrefix + QStringLiteral(u"＊ 連線中斷"),
                        kPrefix + QStringLiteral(u"[站長]:說: 歡迎"), kPrefix + "no sender",
                        kPrefix + QStringLiteral(u"美玲說: 一") + indent + QStringLiteral(u"二")})
               .join('\n'));
  // Five entries make five blocks although the text has six lines: the break in the last entry is
  // a line separator within its block.
  QCOMPARE(document.blockCount(), 5);

  const QColor grey = chat::GreyText(light);
  const QColor mei = chat::SenderColour(QStringLiteral(u"美玲"), light);
  QTextBlock block = document.begin();
  QList<Run> runs = Runs(block);
  // Time, name and the rest each have their own format.
  QCOMPARE(runs.size(), 3);
  QCOMPARE(runs[0].text, kPrefix);
  QCOMPARE(runs[0].format.foreground().color(), grey);
  QVERIFY(!runs[0].format.fontItalic());
  QCOMPARE(runs[1].text, QStringLiteral(u"美玲"));
  QCOMPARE(runs[1].format.foreground().color(), mei);
  QCOMPARE(runs[2].text, QStringLiteral(u"說: 早安"));
  // The message carries no colour of its own, so it follows the palette's text colour.
  QVERIFY(!runs[2].format.hasProperty(QTextFormat::ForegroundBrush));

  block = block.next();  // the notice: one grey italic run, its time included
  runs = Runs(block);
  // A single run means that the time and the text of a notice share one format.
  QCOMPARE(runs.size(), 1);
  QVERIFY(runs[0].format.fontItalic());
  QCOMPARE(runs[0].format.foreground().color(), grey);

  block = block.next();  // the host: its name bold in its own colour
  runs = Runs(block);
  QCOMPARE(runs[1].text, QStringLiteral(u"[站長]:"));
  QCOMPARE(runs[1].format.fontWeight(), int(QFont::Bold));
  QCOMPARE(runs[1].format.foreground().color(), chat::HostColour(light));

  block = block.next();  // no sender: time and text only
  QCOMPARE(Runs(block).size(), 2);

  // Every block hangs under the width of the time.
  for (QTextBlock b = document.begin(); b.isValid(); b = b.next()) {
    QVERIFY(b.blockFormat().leftMargin() > 0);
    // The negative indent cancels the margin on the first line only. With a margin of 40, the
    // first line starts at 0 and its continuations at 40.
    QCOMPARE(b.blockFormat().textIndent(), -b.blockFormat().leftMargin());
  }
}

void LogLookTest::aNameHoldingABreakIsLeftUncoloured() {
  // The entry's text has the break turned into a separator and indentation:
  // the name as received is no longer where it stood.
  const chat::LogStyle style(WithBase(0xFFFFFF, 0x000000), QFont());
  QTextDocument document;
  QTextCursor cursor(&document);
  {
    chat::LogAppender append(cursor, style, kPrefix, true);
    // The sender is given with its raw break, "ab\ncd", which cannot be matched in the converted
    // entry text.
    append.AddChatLine(chat::LogEntryText(kPrefix, QStringLiteral(u"ab\ncd說: x")),
                       QStringLiteral("ab\ncd"), false);
  }
  const QList<Run> runs = Runs(document.begin());
  QCOMPARE(runs.first().text, kPrefix);
  // Starts after the time, which keeps its grey; no later run may have a colour, so no part of the
  // name is tinted by mistake.
  for (qsizetype i = 1; i < runs.size(); ++i) {
    QVERIFY2(!runs[i].format.hasProperty(QTextFormat::ForegroundBrush), qPrintable(runs[i].text));
  }
}

void LogLookTest::wrappedLinesHangUnderTheText() {
  auto* document = new QTextDocument;
  // QPlainTextEdit requires a document with a plain text layout, so this one is installed before
  // setDocument.
  document->setDocumentLayout(new chat::HangingIndentLayout(document));
  QPlainTextEdit edit;
  // The editor becomes the document's owner and deletes it when the test ends.
  document->setParent(&edit);
  edit.setDocument(document);
  edit.setLineWrapMode(QPlainTextEdit::WidgetWidth);
  edit.resize(300, 400);
  edit.show();
  // The editor must be on screen so that lines are wrapped to its real width.
  QVERIFY(QTest::qWaitForWindowExposed(&edit));
  // Taken from the editor itself, so the hang is measured in the font in which the text is laid
  // out.
  const chat::LogStyle style(edit.palette(), edit.font());
  {
    QTextCursor cursor(document);
    chat::LogAppender append(cursor, style, kPrefix, true);
    append.AddChatLine(chat::LogEntryText(kPrefix, QStringLiteral("short")), QString(), false);
    // Forty repeats of a five-character word make 200 characters, far too many for one line at a
    // width of 300.
    append.AddChatLine(chat::LogEntryText(kPrefix, QStringLiteral("bob") + QStringLiteral(u"說: ") +
                                                       QStringLiteral("word ").repeated(40)),
                       QStringLiteral("bob"), false);
    append.AddChatLine(chat::LogEntryText(kPrefix, QStringLiteral("first\nsecond")), QString(),
                       false);
  }
  // Line positions include the document's margin, so the expectations start from it and not from
  // 0.
  const qreal margin = document->documentMargin();
  const qreal hang = document->findBlockByNumber(1).blockFormat().leftMargin();
  QVERIFY(hang > 0);

  const QTextBlock one_line = document->findBlockByNumber(0);
  // Blocks are laid out on demand; asking for the rectangle makes sure the lines exist before they
  // are counted.
  QCOMPARE(document->documentLayout()->blockBoundingRect(one_line).isValid(), true);
  QCOMPARE(one_line.layout()->lineCount(), 1);
  QCOMPARE(one_line.layout()->lineAt(0).x(), margin);

  const QTextBlock wrapped = document->findBlockByNumber(1);
  QTextLayout* layout = wrapped.layout();
  // More than two lines give at least two continuations to compare.
  QVERIFY2(layout->lineCount() > 2, qPrintable(QString::number(layout->lineCount())));
  QCOMPARE(layout->lineAt(0).x(), margin);
  for (int i = 1; i < layout->lineCount(); ++i) QCOMPARE(layout->lineAt(i).x(), margin + hang);
  // The block's own line count must agree with its layout, since the editor scrolls by the former.
  QCOMPARE(wrapped.lineCount(), layout->lineCount());

  // After a line break of its own the text starts where a wrapped line does:
  // the indentation blanks take no room.
  const QTextBlock broken = document->findBlockByNumber(2);
  document->documentLayout()->blockBoundingRect(broken);
  layout = broken.layout();
  QCOMPARE(layout->lineCount(), 2);
  // The second line comes from the entry's own break, not from wrapping.
  const QTextLine second = layout->lineAt(1);
  const int second_start = broken.text().indexOf(QStringLiteral("second"));
  // The word stands behind the indentation blanks in the text, yet its position must equal the
  // hang. Less than one pixel is allowed for fractional widths.
  QVERIFY(std::abs(second.cursorToX(second_start) - (margin + hang)) < 1.0);

  // A new width lays the entries out again, still hanging.
  edit.resize(200, 400);
  QCoreApplication::processEvents();
  // Asks for the layout at the new width, so the lines read next are not those of the old one.
  document->documentLayout()->blockBoundingRect(wrapped);
  layout = wrapped.layout();
  QVERIFY(layout->lineCount() > 2);
  // The expected hang is unchanged, because it comes from the width of the time and not from that
  // of the editor.
  for (int i = 1; i < layout->lineCount(); ++i) QCOMPARE(layout->lineAt(i).x(), margin + hang);
}

// What the log draws: each coloured format of the style built for a palette,
// against that palette's base (the log's background), at the contrast the
// accessibility guidelines ask of body text. The level is written out here:
// checked against the program's own constant, a lowered one would pass.
void LogLookTest::drawnFormatsReadOnTheBase() {
  constexpr double kBodyTextContrast = 4.5;
  QFETCH(QPalette, palette);
  const QColor base = palette.color(QPalette::Base);
  const chat::LogStyle style(palette, QFont());
  QList<int> formats{chat::LogStyle::kTime, chat::LogStyle::kNotice, chat::LogStyle::kHost,
                     chat::LogStyle::kReplayed};
  for (int i = 0; i < 200; ++i) formats << style.SenderFormat(QStringLiteral(u"成員%1").arg(i));
  for (const int format : formats) {
    const QColor colour = style.CharFormat(format).foreground().color();
    QVERIFY2(chat::Contrast(colour, base) >= kBodyTextContrast,
             qPrintable(QString::number(format) + ' ' + colour.name()));
  }
}

QTEST_MAIN(LogLookTest)
#include "log_look_test.moc"
