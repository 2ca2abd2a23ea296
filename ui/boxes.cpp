#include "ui/boxes.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace chat {

namespace {

Boxes* installed_boxes = nullptr;

void ShowBox(QMessageBox::Icon icon, QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

}  // namespace

void QMessageBoxes::ShowError(QWidget* parent, const QString& caption, const QString& text) {
  ShowBox(QMessageBox::Critical, parent, caption, text);
}

void QMessageBoxes::ShowMessage(QWidget* parent, const QString& caption, const QString& text) {
  ShowBox(QMessageBox::NoIcon, parent, caption, text);
}

Boxes& CurrentBoxes() {
  static QMessageBoxes qt_boxes;
  return installed_boxes ? *installed_boxes : qt_boxes;
}

void InstallBoxes(Boxes* boxes) { installed_boxes = boxes; }

QString TitleFromFileName(const QString& file_name) {
  const QString stem = file_name.section(QLatin1Char('.'), 0, 0);
  if (stem.isEmpty()) return stem;
  return stem.left(1).toUpper() + stem.mid(1).toLower();
}

QString ApplicationTitle() {
  return TitleFromFileName(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

}  // namespace chat
