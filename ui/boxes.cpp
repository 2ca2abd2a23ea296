// SPDX-License-Identifier: MIT
#include "ui/boxes.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QMessageBox>
#include <QShowEvent>
#include <QSpacerItem>

namespace chat {

namespace {

Boxes* installed_boxes = nullptr;

// Room a title bar takes beside its caption: the window's icon and its
// buttons, with the margins of the common window managers.
constexpr int kTitleBarAllowance = 120;

// A message box at least as wide as its caption needs, centred on the window
// it belongs to (Qt's own placement misses a frameless one, such as the
// connection dialog).
class CentredBox : public QMessageBox {
 public:
  CentredBox(Icon icon, const QString& caption, const QString& text, QWidget* parent)
      : QMessageBox(icon, caption, text, QMessageBox::Ok, parent) {
    const int width = fontMetrics().horizontalAdvance(caption) + kTitleBarAllowance;
    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
      grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                    grid->rowCount(), 0, 1, grid->columnCount());
    }
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    const QWidget* const over = parentWidget() ? parentWidget()->window() : nullptr;
    if (over && over->isVisible()) {
      move(over->frameGeometry().center() - QRect(QPoint(), frameGeometry().size()).center());
    }
  }
};

void ShowBox(QMessageBox::Icon icon, QWidget* parent, const QString& caption, const QString& text) {
  CentredBox box(icon, caption, text, parent);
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
