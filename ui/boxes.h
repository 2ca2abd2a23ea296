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
  // The question before an action that cannot be undone: a question icon, a
  // button named `action` and 取消, the default (Enter does no harm). True
  // when the user chose `action`.
  virtual bool Confirm(QWidget* parent, const QString& caption, const QString& text,
                       const QString& action) = 0;
};

// The boxes on QMessageBox, wide enough for their caption and text and
// centred on the window they belong to.
class QMessageBoxes : public Boxes {
 public:
  void ShowError(QWidget* parent, const QString& caption, const QString& text) override;
  void ShowMessage(QWidget* parent, const QString& caption, const QString& text) override;
  bool Confirm(QWidget* parent, const QString& caption, const QString& text,
               const QString& action) override;
};

// The boxes in use: QMessageBoxes unless others are installed. `boxes` is not
// owned and must stay alive while installed; nullptr restores the default.
Boxes& CurrentBoxes();
void InstallBoxes(Boxes* boxes);

// The caption of every box: the program's name as its windows show it
// (聊天室, or its translation), not its file's name.
QString ApplicationTitle();

}  // namespace chat
