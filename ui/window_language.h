// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

class QTranslator;

namespace chat {

// The languages the windows speak. Chinese is the language the texts are
// written in; English is a translation shipped with the program.
enum class WindowLanguage { kChinese, kEnglish };

// The locale variables that choose the language of messages, as the C
// library reads them. An empty value counts as unset.
struct LocaleEnvironment {
  QString language;  // LANGUAGE: a colon-separated list of preferences
  QString all;       // LC_ALL
  QString messages;  // LC_MESSAGES
  QString lang;      // LANG

  // The variables of this process.
  static LocaleEnvironment FromProcess();
};

// The windows' language for `env`, with the precedence the C library gives
// the variables: the first set of LC_ALL, LC_MESSAGES and LANG names the
// locale; unless that locale is C or POSIX (or none is set), LANGUAGE's list
// comes before it. English only when the first of these that names a
// language we have says English ("en", "en_US.UTF-8", "en_GB@euro"); C,
// C.UTF-8, POSIX, nothing set and every other language give Chinese.
WindowLanguage LanguageFor(const LocaleEnvironment& env);

// The translations of one language installed into the application for as
// long as this object lives: Qt's own texts (the standard menus, buttons and
// file dialog) and, for English, the program's own. A translation that
// cannot be found leaves those texts as they are and is named by Missing().
class WindowTranslations {
 public:
  // `qt_folder` is where Qt's own .qm files are; the default is Qt's
  // translations path.
  explicit WindowTranslations(WindowLanguage language, const QString& qt_folder = QString());
  ~WindowTranslations();
  WindowTranslations(const WindowTranslations&) = delete;
  WindowTranslations& operator=(const WindowTranslations&) = delete;

  WindowLanguage Language() const { return language_; }
  // The files that should have been loaded and could not; empty when all were.
  const QStringList& Missing() const { return missing_; }

 private:
  void Load(const QString& name, const QString& folder);

  const WindowLanguage language_;
  std::vector<std::unique_ptr<QTranslator>> installed_;
  QStringList missing_;
};

}  // namespace chat
