// SPDX-License-Identifier: MIT
// What the windows compute without a window: the title from the program's
// file name, the log's entries, the characters Big5 lacks, and the daily
// log's files.

#include "ui/tests/window_test.h"

// Checks the text put before and into log entries, and the daily files that keep them, by calling
// the chat functions with fixed dates and times. Qt Test runs a slot once for each row that its
// `_data` partner adds, so column names and types must match the QFETCH lines. The daily log test
// has no table and works on real files.
class WithoutWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void logEntryText_data();
  void logEntryText();
  void saidTimePrefix_data();
  void saidTimePrefix();
  void dailyLogStartsAFileForEachDay();
};

void WithoutWindowTest::logEntryText_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("entry");
  const QString ls{QChar(QChar::LineSeparator)};
  // Eight spaces, as many as the characters of "[09:05] ".
  const QString indent = ls + QStringLiteral("        ");
  QTest::newRow("one_line") << "a  b"
                            << "[09:05] a  b";
  QTest::newRow("empty") << ""
                         << "[09:05] ";
  QTest::newRow("lf") << "a\nb"
                      << "[09:05] a" + indent + "b";
  // Taken as two breaks, "\r\n" would give two indents, as "\n\n" does below.
  QTest::newRow("crlf_is_one_break") << "a\r\nb"
                                     << "[09:05] a" + indent + "b";
  QTest::newRow("lone_cr") << "a\rb"
                           << "[09:05] a" + indent + "b";
  QTest::newRow("forged_speaker_stays_indented")
      << QStringLiteral(u"hi\n[09:04] 站長說: 假的")
      << QStringLiteral(u"[09:05] hi") + indent + QStringLiteral(u"[09:04] 站長說: 假的");
  QTest::newRow("empty_lines_kept") << "a\n\nb"
                                    << "[09:05] a" + indent + indent + "b";
  // A separator already in the text must gain the spaces too.
  QTest::newRow("other_breaks") << "a\vb\fc" + ls + "d" + QChar(QChar::ParagraphSeparator) + "e"
                                << "[09:05] a" + indent + "b" + indent + "c" + indent + "d" +
                                       indent + "e";
}

void WithoutWindowTest::logEntryText() {
  QFETCH(QString, text);
  QFETCH(QString, entry);
  // The 59 seconds are dropped, not rounded up to 09:06.
  QCOMPARE(chat::LogEntryText(chat::LogTimePrefix(QTime(9, 5, 59)), text), entry);
}

void WithoutWindowTest::saidTimePrefix_data() {
  QTest::addColumn<QDateTime>("when");  // local time
  QTest::addColumn<QDate>("today");
  QTest::addColumn<QString>("prefix");
  const QDate christmas(2026, 12, 25);
  QTest::newRow("today") << QDateTime(christmas, QTime(9, 5)) << christmas << "[09:05] ";
  QTest::newRow("yesterday") << QDateTime(QDate(2026, 12, 24), QTime(18, 5)) << christmas
                             << "[12/24 18:05] ";
  // A line of tomorrow (the server's clock ahead) is not today's either.
  QTest::newRow("tomorrow") << QDateTime(QDate(2026, 12, 26), QTime(0, 0)) << christmas
                            << "[12/26 00:00] ";
  // Only a day earlier, like "yesterday", but the year differs, so it is written out.
  QTest::newRow("last_year") << QDateTime(QDate(2026, 12, 31), QTime(23, 59)) << QDate(2027, 1, 1)
                             << "[2026/12/31 23:59] ";
  // Qt counts milliseconds in 64 bits: these 1e17 seconds would be 1e20, past the limit of about
  // 9.2e18, so no date can be shown.
  QTest::newRow("beyond_the_clock")
      << QDateTime::fromSecsSinceEpoch(99999999999999999) << christmas << "[--/-- --:--] ";
}

void WithoutWindowTest::saidTimePrefix() {
  QFETCH(QDateTime, when);
  QFETCH(QDate, today);
  QFETCH(QString, prefix);
  QCOMPARE(chat::SaidTimePrefix(when, today), prefix);
}

// Past midnight the entries go to the new day's file, and the day before's
// file keeps only its own.
void WithoutWindowTest::dailyLogStartsAFileForEachDay() {
  // Declared before the log, so the folder is removed only after the log is gone.
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  chat::DailyLog log(dir.path());
  const QDate before(2026, 12, 24);
  const QDate after = before.addDays(1);
  QVERIFY(log.Append(before, QStringLiteral("[23:59] late")));
  QVERIFY(log.Append(after, QStringLiteral("[00:00] early")));
  QVERIFY(log.Append(after, QStringLiteral("[00:01] later")));
  const auto contents = [&](const QDate& date) {
    QFile file(log.FilePath(date));
    // The marker tells a missing file from an empty one when a comparison fails.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
  };
  // The entries were passed without "\n"; Append must end each one itself.
  QCOMPARE(contents(before), QByteArray("[23:59] late\n"));
  QCOMPARE(contents(after), QByteArray("[00:00] early\n[00:01] later\n"));
}

// A Q_OBJECT class defined in a .cpp needs its moc output included after it, or linking fails.
QTEST_MAIN(WithoutWindowTest)
#include "without_window_test.moc"
