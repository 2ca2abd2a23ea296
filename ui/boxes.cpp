// SPDX-License-Identifier: MIT
#include "ui/boxes.h"

#include <algorithm>
#include <cstdlib>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSpacerItem>
#include <QTimer>
#include <QWindow>

#include "ui/window_font.h"

namespace chat {

namespace {

Boxes* installed_boxes = nullptr;

// Room a title bar takes beside its caption: the window's icon and its
// buttons, with the margins of the common window managers.
constexpr int kTitleBarAllowance = 120;

// Room kept between a box's default button and a button of the window below:
// a click a little off the OK still lands on nothing.
constexpr int kButtonClearance = 6;

// The buttons of the program's other windows on the screen, each with room
// around it: what a click that passes `box` would act on.
QList<QRect> ButtonsBelow(const QWidget& box) {
  QList<QRect> places;
  for (const QWidget* window : QApplication::topLevelWidgets()) {
    if (window == &box || !window->isVisible()) continue;
    for (const QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
      if (button->window() != window || !button->isVisible()) continue;
      places << QRect(ScreenPoint(*button, QPoint(0, 0)), button->size())
                    .adjusted(-kButtonClearance, -kButtonClearance, kButtonClearance,
                              kButtonClearance);
    }
  }
  return places;
}

// The frame the window manager has told for `window`; none before it has.
QMargins FrameMargins(const QWidget& window) {
  const QRect frame = window.frameGeometry();
  const QRect inner = window.geometry();
  return QMargins(inner.left() - frame.left(), inner.top() - frame.top(),
                  frame.right() - inner.right(), frame.bottom() - inner.bottom());
}

// The frame a box will have: its own once told, else that of another framed
// window of the program (the managers frame them alike).
QMargins FrameOf(const QWidget& box) {
  if (!FrameMargins(box).isNull()) return FrameMargins(box);
  for (const QWidget* other : QApplication::topLevelWidgets()) {
    if (other != &box && other->isVisible() && !FrameMargins(*other).isNull()) {
      return FrameMargins(*other);
    }
  }
  return QMargins();
}

// The least vertical move that takes `button` clear of every rectangle of
// `others` and keeps `box` inside `screen`; 0 when it is clear already or when
// no move can do it.
int LeastShift(const QRect& button, const QRect& box, const QList<QRect>& others,
               const QRect& screen) {
  const auto clear = [&](int shift) {
    for (const QRect& other : others) {
      if (other.intersects(button.translated(0, shift))) return false;
    }
    return screen.isNull() || screen.contains(box.translated(0, shift));
  };
  // Each way out: just below or just above one of the others.
  QList<int> shifts{0};
  for (const QRect& other : others) {
    shifts << other.bottom() + 1 - button.top() << other.top() - 1 - button.bottom();
  }
  std::stable_sort(shifts.begin(), shifts.end(),
                   [](int a, int b) { return std::abs(a) < std::abs(b); });
  for (int shift : shifts) {
    if (clear(shift)) return shift;
  }
  return 0;
}

// A message box at least as wide as its caption needs, centred on the window
// it belongs to (Qt's own placement misses a frameless one, such as the
// connection dialog). Where its default button would then lie over a button
// of one of the program's windows (one click too many would press it), the
// box moves up or down, the least distance that clears every such button and
// keeps the box on the screen.
class CentredBox : public QMessageBox {
 public:
  CentredBox(Icon icon, const QString& caption, const QString& text, QWidget* parent,
             StandardButtons buttons = QMessageBox::Ok, StandardButton default_button = Ok)
      : QMessageBox(icon, caption, text, buttons, parent) {
    setDefaultButton(default_button);
    const int width = fontMetrics().horizontalAdvance(caption) + kTitleBarAllowance;
    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
      grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                    grid->rowCount(), 0, 1, grid->columnCount());
    }
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    Place();
    if (QWindow* const handle = windowHandle()) handle->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Placed before the window manager framed it, the box is checked again
    // where the display shows it, once it is shown and after each move the
    // manager makes.
    if (watched == windowHandle() && corrections_ < kCorrections &&
        (event->type() == QEvent::Expose || event->type() == QEvent::Move) &&
        windowHandle()->isExposed()) {
      QTimer::singleShot(0, this, [this] { Correct(); });
    }
    return QMessageBox::eventFilter(watched, event);
  }

 private:
  // A few corrections at most: a manager that keeps moving the box back is
  // not followed for ever.
  static constexpr int kCorrections = 3;

  QRect Screen() const {
    const QWidget* const over = parentWidget() ? parentWidget()->window() : nullptr;
    const QScreen* const screen = over && over->screen() ? over->screen() : this->screen();
    return screen ? screen->availableGeometry() : QRect();
  }

  // Centred on the window it belongs to, then clear of the buttons below as
  // far as the frame can be guessed.
  void Place() {
    const QWidget* const over = parentWidget() ? parentWidget()->window() : nullptr;
    if (!over || !over->isVisible()) return;
    const QMargins frame = FrameOf(*this);
    const QRect outer(ScreenPoint(*over, over->rect().center()) -
                          QRect(QPoint(), size().grownBy(frame)).center() +
                          (over->frameGeometry().center() - over->geometry().center()),
                      size().grownBy(frame));
    const QPoint inside = outer.topLeft() + QPoint(frame.left(), frame.top());
    int shift = 0;
    if (const QPushButton* ok = defaultButton()) {
      const QRect button(inside + ok->mapTo(this, QPoint(0, 0)), ok->size());
      shift = LeastShift(button, outer, ButtonsBelow(*this), Screen());
    }
    // Until the manager has told the box's frame, Qt places its inside where
    // it is moved to; after, its frame.
    move((FrameMargins(*this).isNull() ? inside : outer.topLeft()) + QPoint(0, shift));
  }

  // The same check from where the display shows the button now.
  void Correct() {
    const QPushButton* const ok = defaultButton();
    if (!ok || !isVisible() || corrections_ >= kCorrections) return;
    const QRect button(ScreenPoint(*ok, QPoint(0, 0)), ok->size());
    const QRect outer(ScreenPoint(*this, QPoint(0, 0)), size());
    const int shift =
        LeastShift(button, outer.marginsAdded(FrameOf(*this)), ButtonsBelow(*this), Screen());
    if (shift == 0) return;
    ++corrections_;
    move(pos() + QPoint(0, shift));
  }

  int corrections_ = 0;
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

bool QMessageBoxes::Confirm(QWidget* parent, const QString& caption, const QString& text,
                            const QString& action) {
  CentredBox box(QMessageBox::Question, caption, text, parent,
                 QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel);
  box.button(QMessageBox::Ok)->setText(action);
  box.button(QMessageBox::Cancel)->setText(QCoreApplication::translate("chat::Boxes", "取消"));
  return box.exec() == QMessageBox::Ok;
}

Boxes& CurrentBoxes() {
  static QMessageBoxes qt_boxes;
  return installed_boxes ? *installed_boxes : qt_boxes;
}

void InstallBoxes(Boxes* boxes) { installed_boxes = boxes; }

QString ApplicationTitle() { return QCoreApplication::translate("chat::TForm1", "聊天室"); }

}  // namespace chat
