// SPDX-License-Identifier: MIT
// The windows' language: chosen from the locale variables, Qt's own texts in
// Chinese and the program's texts in English when the desktop says so.
#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "ui/member_changes.h"
#include "ui/window_language.h"

using chat::LocaleEnvironment;
using chat::WindowLanguage;

namespace {

// Sets all four variables on each call and never restores them, so values stay in the process for
// the following tests. A test that reads the environment therefore calls this first.
void SetLocaleVariables(const LocaleEnvironment& env) {
  const auto set = [](const char* name, const QString& value) {
    // Null and empty differ here: a null string removes the variable, while "" leaves it set to an
    // empty value. The row empty_all_is_unset depends on that difference.
    if (value.isNull()) {
      qunsetenv(name);
    } else {
      qputenv(name, value.toUtf8());
    }
  };
  set("LANGUAGE", env.language);
  set("LC_ALL", env.all);
  set("LC_MESSAGES", env.messages);
  set("LANG", env.lang);
}

// The text of the first entry of a line edit's standard menu (its Undo),
// without its shortcut.
QString UndoText() {
  // A new edit is made per call, so the menu text is looked up with the translators installed at
  // that moment. The caller owns the menu; declared after the edit, it is destroyed first.
  QLineEdit edit;
  const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
  // Qt may append the shortcut after a tab: "&Undo\tCtrl+Z" is cut to "&Undo".
  return menu->actions().value(0)->text().section(QLatin1Char('\t'), 0, 0);
}

}  // namespace

// Test functions run in the order of their declaration within one process, and languageFor runs
// once per row of languageFor_data.
class LanguageTest : public QObject {
  Q_OBJECT
 private slots:
  // Runs once before the tests. QSettings::setPath has no effect on existing QSettings objects, so
  // it has to come before any are created.
  void initTestCase() {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir_.path());
  }
  void languageFor_data();
  void languageFor();
  void qtTextsInChineseUnderTaiwanLocale();
  void ownTextsInEnglishUnderEnglishLocale();
  void aMissingTranslationIsNamed();

 private:
  // A member rather than a local, so that the directory outlives every test; it is deleted with
  // the test object.
  QTemporaryDir settings_dir_;
};

// The first four columns follow the field order used to build LocaleEnvironment. A false in the
// last column asserts only that the result is not kEnglish.
void LanguageTest::languageFor_data() {
  QTest::addColumn<QString>("language");
  QTest::addColumn<QString>("all");
  QTest::addColumn<QString>("messages");
  QTest::addColumn<QString>("lang");
  QTest::addColumn<bool>("english");
  // A null string, which stands for a variable that is not set.
  const QString none;
  // clang-format off
  QTest::newRow("nothing_set")            << none << none << none << none << false;
  QTest::newRow("lang_taiwan")            << none << none << none << "zh_TW.UTF-8" << false;
  QTest::newRow("lang_english")           << none << none << none << "en_US.UTF-8" << true;
  QTest::newRow("lang_bare_en")           << none << none << none << "en" << true;
  QTest::newRow("lang_english_modifier")  << none << none << none << "en_GB@euro" << true;
  QTest::newRow("lang_c")                 << none << none << none << "C" << false;
  QTest::newRow("lang_c_utf8")            << none << none << none << "C.UTF-8" << false;
  QTest::newRow("lang_posix")             << none << none << none << "POSIX" << false;
  QTest::newRow("lang_german")            << none << none << none << "de_DE.UTF-8" << false;
  // Guards against a plain prefix match: "eng" begins with "en" but is another language code.
  QTest::newRow("lang_starting_with_en_letters") << none << none << none << "eng" << false;
  QTest::newRow("messages_over_lang")     << none << none << "en_US.UTF-8" << "zh_TW.UTF-8" << true;
  QTest::newRow("all_over_messages")      << none << "zh_TW.UTF-8" << "en_US.UTF-8" << none << false;
  QTest::newRow("all_c_over_english_lang") << none << "C" << none << "en_US.UTF-8" << false;
  // An empty LC_ALL does not end the search, so LANG decides and the result is English.
  QTest::newRow("empty_all_is_unset")     << none << "" << none << "en_US.UTF-8" << true;
  QTest::newRow("language_over_locale")   << "en" << none << none << "zh_TW.UTF-8" << true;
  // The first known entry wins: zh_TW comes before en, so the English LANG does not matter.
  QTest::newRow("language_chinese_first") << "zh_TW:en" << none << none << "en_US.UTF-8" << false;
  QTest::newRow("language_unknown_passed_over") << "fr:en_GB" << none << none << "zh_TW.UTF-8" << true;
  // A list with no known entry does not fall back to LANG: the result is not English although LANG
  // is en_US.
  QTest::newRow("language_none_known")    << "fr:de" << none << none << "en_US.UTF-8" << false;
  // LANGUAGE counts only when the locale itself is set and is not C; the next row covers the unset
  // locale.
  QTest::newRow("language_ignored_under_c") << "en" << none << none << "C.UTF-8" << false;
  QTest::newRow("language_ignored_unset_locale") << "en" << none << none << none << false;
  QTest::newRow("language_empty_entries") << ":en:" << none << none << "zh_TW.UTF-8" << true;
  // A codeset straight after the language, without a territory.
  QTest::newRow("lang_en_codeset")        << none << none << none << "en.UTF-8" << true;
  QTest::newRow("lang_zh_codeset")        << none << none << none << "zh.UTF-8" << false;
  QTest::newRow("language_entry_codeset") << "en.UTF-8" << none << none << "zh_TW.UTF-8" << true;
  // clang-format on
}

// Checks each row twice: first on the struct directly, then after a round trip through the
// process's real variables.
void LanguageTest::languageFor() {
  QFETCH(QString, language);
  QFETCH(QString, all);
  QFETCH(QString, messages);
  QFETCH(QString, lang);
  QFETCH(bool, english);
  const LocaleEnvironment env{language, all, messages, lang};
  QCOMPARE(chat::LanguageFor(env) == WindowLanguage::kEnglish, english);
  // What the process's variables say is read the same way.
  SetLocaleVariables(env);
  QCOMPARE(chat::LanguageFor(LocaleEnvironment::FromProcess()) == WindowLanguage::kEnglish,
           english);
}

void LanguageTest::qtTextsInChineseUnderTaiwanLocale() {
  // The baseline without a translator, which shows that the later Chinese text comes from the
  // translations object.
  QCOMPARE(UndoText(), QStringLiteral("&Undo"));
  SetLocaleVariables({QString(), QString(), QString(), QStringLiteral("zh_TW.UTF-8")});
  {
    // The inner block bounds the object's lifetime; its destructor must take the translators out
    // again for the last check to hold.
    const chat::WindowTranslations translations(
        chat::LanguageFor(LocaleEnvironment::FromProcess()));
    QCOMPARE(translations.Language(), WindowLanguage::kChinese);
    QVERIFY2(translations.Missing().isEmpty(), qPrintable(translations.Missing().join(' ')));
    QCOMPARE(UndoText(), QStringLiteral(u"復原(&U)"));
    // The program's own texts are the Chinese they are written in.
    QCOMPARE(chat::ChangeLines({{QStringLiteral(u"美玲")}, {}}),
             QStringList{QStringLiteral(u"美玲 進入聊天室")});
  }
  // Gone with the object.
  QCOMPARE(UndoText(), QStringLiteral("&Undo"));
}

void LanguageTest::ownTextsInEnglishUnderEnglishLocale() {
  SetLocaleVariables({QString(), QString(), QString(), QStringLiteral("en_US.UTF-8")});
  // Has to stay alive to the end of the function, since the texts below are looked up while its
  // translators are installed.
  const chat::WindowTranslations translations(chat::LanguageFor(LocaleEnvironment::FromProcess()));
  QCOMPARE(translations.Language(), WindowLanguage::kEnglish);
  QVERIFY2(translations.Missing().isEmpty(), qPrintable(translations.Missing().join(' ')));
  // The first list holds those who joined, the second those who left, and the lines come out in
  // that order.
  QCOMPARE(chat::ChangeLines({{QStringLiteral(u"美玲")}, {QStringLiteral("Bob")}}),
           (QStringList{QStringLiteral(u"美玲 joined the room"), "Bob left the room"}));
  // Created after the translations, so its action gets the English caption.
  const chat::MemberWatch watch;
  QCOMPARE(watch.Action()->text(), QStringLiteral("Show joins and leaves"));
  QCOMPARE(UndoText(), QStringLiteral("&Undo"));
}

void LanguageTest::aMissingTranslationIsNamed() {
  const QTemporaryDir empty;
  // The second argument replaces the directory searched for translation files; an empty one makes
  // the load fail without touching the environment.
  const chat::WindowTranslations translations(WindowLanguage::kChinese, empty.path());
  QCOMPARE(translations.Missing(), QStringList{empty.path() + QStringLiteral("/qtbase_zh_TW.qm")});
  // With nothing loaded, Qt shows its built-in English source text.
  QCOMPARE(UndoText(), QStringLiteral("&Undo"));
}

QTEST_MAIN(LanguageTest)
#include "language_test.moc"
