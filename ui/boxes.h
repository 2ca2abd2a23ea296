// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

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
  // A question before a step that cannot be undone: a button `go` that takes
  // it and Cancel, the default, so that a stray Enter does not take it. True
  // when the user chose `go`.
  virtual bool Ask(QWidget* parent, const QString& caption, const QString& text,
                   const QString& go) = 0;
};

// The boxes on QMessageBox, wide enough for their caption and text and
// centred on the window they belong to.
class QMessageBoxes : public Boxes {
 public:
  void ShowError(QWidget* parent, const QString& caption, const QString& text) override;
  void ShowMessage(QWidget* parent, const QString& caption, const QString& text) override;
  bool Ask(QWidget* parent, const QString& caption, const QString& text,
           const QString& go) override;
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

}  // namespace chat
