// SPDX-License-Identifier: MIT
#include "ui/window_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>
#include <QTranslator>

namespace chat {

namespace {

// The C library's own locales, which name no language: under them LANGUAGE
// is not looked at either.
bool IsNeutralLocale(const QString& locale) {
  return locale == QLatin1String("C") || locale.startsWith(QLatin1String("C.")) ||
         locale == QLatin1String("POSIX");
}

// The language part of a locale name: "en" of "en_US.UTF-8" or "en@quot".
QString LanguagePart(const QString& locale) {
  qsizetype end = 0;
  while (end < locale.size() && locale[end] != u'_' && locale[end] != u'.' && locale[end] != u'@') {
    ++end;
  }
  return locale.left(end).toLower();
}

// A language we have texts in: sets `out`; false for the others.
bool Known(const QString& language, WindowLanguage& out) {
  if (language == QLatin1String("en")) {
    out = WindowLanguage::kEnglish;
    return true;
  }
  if (language == QLatin1String("zh")) {
    out = WindowLanguage::kChinese;
    return true;
  }
  return false;
}

}  // namespace

LocaleEnvironment LocaleEnvironment::FromProcess() {
  const auto get = [](const char* name) { return qEnvironmentVariable(name); };
  return {get("LANGUAGE"), get("LC_ALL"), get("LC_MESSAGES"), get("LANG")};
}

WindowLanguage LanguageFor(const LocaleEnvironment& env) {
  QString locale;
  for (const QString* value : {&env.all, &env.messages, &env.lang}) {
    if (!value->isEmpty()) {
      locale = *value;
      break;
    }
  }
  if (locale.isEmpty() || IsNeutralLocale(locale)) return WindowLanguage::kChinese;
  WindowLanguage found = WindowLanguage::kChinese;
  // The list's entries are tried in turn, as message catalogues are: an
  // entry in a language we have no texts in is passed over.
  for (const QString& entry : env.language.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    if (Known(LanguagePart(entry), found)) return found;
  }
  if (!env.language.isEmpty()) return WindowLanguage::kChinese;
  Known(LanguagePart(locale), found);
  return found;
}

WindowTranslations::WindowTranslations(WindowLanguage language, const QString& qt_folder)
    : language_(language) {
  const QString folder =
      qt_folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : qt_folder;
  if (language == WindowLanguage::kChinese) {
    // Qt's texts are English in the library; the windows' are Chinese in the
    // source.
    Load(QStringLiteral("qtbase_zh_TW"), folder);
    QLocale::setDefault(
        QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan));
  } else {
    Load(QStringLiteral("chatroom_en"), QStringLiteral(":/translations"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }
}

WindowTranslations::~WindowTranslations() {
  for (const auto& translator : installed_) QCoreApplication::removeTranslator(translator.get());
}

void WindowTranslations::Load(const QString& name, const QString& folder) {
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(name, folder)) {
    missing_ << folder + QLatin1Char('/') + name + QStringLiteral(".qm");
    return;
  }
  QCoreApplication::installTranslator(translator.get());
  installed_.push_back(std::move(translator));
}

}  // namespace chat
