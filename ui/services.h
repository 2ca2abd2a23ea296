#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <QFont>
#include <QString>

#include "protocol/errors.h"
#include "server/ports.h"

class QWidget;

namespace chat {

// The modal boxes the windows show. Both run until the user closes them (the
// Qt implementation nests an event loop, so socket events go on being handled
// meanwhile); a test implementation may record the text and return at once.
class Boxes {
 public:
  virtual ~Boxes() = default;
  // The application error box: stop icon, one OK button.
  virtual void ShowError(QWidget* parent, const QString& caption, const QString& text) = 0;
  // The message box: no icon, one OK button.
  virtual void ShowMessage(QWidget* parent, const QString& caption, const QString& text) = 0;
};

// The boxes on QMessageBox.
class QMessageBoxes : public Boxes {
 public:
  void ShowError(QWidget* parent, const QString& caption, const QString& text) override;
  void ShowMessage(QWidget* parent, const QString& caption, const QString& text) override;
};

// The boxes in use: QMessageBoxes unless others are installed. `boxes` is not
// owned and must stay alive while installed; nullptr restores the default.
Boxes& CurrentBoxes();
void InstallBoxes(Boxes* boxes);

// The title a program file name gives: the name up to its first dot, its first
// letter upper case and every other letter lower case ("chatroom" -> "Chatroom").
QString TitleFromFileName(const QString& file_name);
// The caption of every box: the title of the running program's file.
QString ApplicationTitle();

// The text edge: what is shown is decoded from CP950 (Big5) bytes, what is
// typed is encoded to them.
QString Shown(std::string_view cp950);
std::string Typed(const QString& text);

// The font of the windows: a sans face with the Traditional Chinese glyphs
// (Noto Sans CJK TC, else AR PL UMing TW, else Qt's default face), `pixels` high.
QFont WindowFont(int pixels);

// Runs an event handler; a failure that escapes it is shown in `notices`'
// error box and the program goes on. Exceptions must never unwind through Qt.
template <class Handler>
void RunHandler(Notices& notices, Handler&& handler) {
  try {
    std::forward<Handler>(handler)();
  } catch (const Exception& e) {
    notices.ErrorBox(e.Message());
  } catch (const std::exception& e) {
    notices.ErrorBox(e.what());
  }
}

}  // namespace chat
