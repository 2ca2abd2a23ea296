// SPDX-License-Identifier: MIT
// The chat window's and the dialog's layout: sizes, places, captions, tab order and focus.

#include "ui/tests/window_test.h"

// Tests pixel geometry and focus on the real windows, Form1 (chat) and Form2 (dialog), which the
// WindowTest base supplies. Tests that need the windows on screen start with ShowWindows; those
// that then work in the chat window first end the dialog with done(Accepted).
class LayoutTest : public WindowTest {
  Q_OBJECT

 private slots:
  void layout_data();
  void layout();
  void maximiseGrowsLogAndList();
  void tabOrder_data();
  void tabOrder();
  void groupCaptionAboveTheRadioRow();
  void listCaptionClearOfTheList();
  void messageBoxFitsItsCaptionAndIsCentred();
  void windowIconAndListFrame();
  void resizableFromItsDefaultSize();
  void logIsReadOnlyAndTypingGoesToTalk();
};

// Rectangles are relative to each control's parent. ListBox1 lies in the 185 by 346 GroupBox1, so
// {2, 15, 181, 329} leaves 2 pixels left, right and below, and 15 above for the caption.
void LayoutTest::layout_data() {
  QTest::addColumn<bool>("dialog");
  QTest::addColumn<QString>("control");
  QTest::addColumn<QRect>("geometry");
  // The window is part of the row name because Panel1 and Button1 exist in both windows.
  const auto row = [](bool dialog, const char* control, QRect geometry) {
    QTest::addRow("%s.%s", dialog ? "Form2" : "Form1", control) << dialog << control << geometry;
  };
  row(false, "Memo1", {0, 0, 382, 346});
  // The parts tile the window exactly: 382 + 185 = 567 across, and 346 + 39 = 385 down with
  // Panel1.
  row(false, "GroupBox1", {382, 0, 185, 346});
  row(false, "ListBox1", {2, 15, 181, 329});
  row(false, "Panel1", {0, 346, 567, 39});
  row(false, "TALK", {6, 7, 397, 21});
  row(false, "Button1", {408, 6, 75, 22});
  row(false, "Button3", {483, 6, 76, 22});
  row(true, "Panel1", {0, 0, 248, 140});
  row(true, "RadioGroup1", {6, 0, 160, 40});
  row(true, "RadioButton1", {9, 18, 91, 17});
  row(true, "RadioButton2", {87, 18, 70, 17});
  row(true, "Panel2", {3, 39, 160, 79});
  row(true, "NAME", {39, 3, 112, 20});
  row(true, "IPADDR", {39, 27, 112, 20});
  row(true, "PORT", {39, 51, 61, 20});
  row(true, "Button1", {171, 9, 70, 46});
  row(true, "Button2", {171, 66, 70, 46});
  // The row below the design's controls.
  row(true, "Announce", {6, 117, 235, 18});
}

void LayoutTest::layout() {
  QFETCH(bool, dialog);
  QFETCH(QString, control);
  QFETCH(QRect, geometry);
  QVERIFY(ShowWindows());
  QCOMPARE(Form1->size(), QSize(567, 385));
  QCOMPARE(Form2->size(), QSize(248, 140));
  // The cast gives both branches of the conditional a common pointer type.
  QWidget* const form = dialog ? static_cast<QWidget*>(Form2) : Form1;
  QWidget* widget = nullptr;
  // findChildren searches recursively and would also enter a child window, so a match counts only
  // if its top-level window is the form asked for.
  for (QWidget* child : form->findChildren<QWidget*>(control)) {
    if (child->window() == form) widget = child;
  }
  QVERIFY(widget);
  QCOMPARE(widget->geometry(), geometry);
}

// Spare room goes to the log, the list and the bar's width; the controls in the bar stay put. At
// 1920 by 1080 the log would be 1735 by 1041 and the list 1024 high.
void LayoutTest::maximiseGrowsLogAndList() {
  QVERIFY(ShowWindows());
  const QRect talk = Form1->TALK->geometry();
  const QRect say = Form1->Button1->geometry();
  const QRect leave = Form1->Button3->geometry();
  Form1->showMaximized();
  // The window system may apply the new state later, so the size is polled before it is read.
  QTRY_VERIFY(Form1->width() > 567 && Form1->height() > 385);
  const int w = Form1->width();
  const int h = Form1->height();
  QCOMPARE(Form1->Panel1->geometry(), QRect(0, h - 39, w, 39));
  QCOMPARE(Form1->GroupBox1->geometry(), QRect(w - 185, 0, 185, h - 39));
  QCOMPARE(Form1->Memo1->geometry(), QRect(0, 0, w - 185, h - 39));
  // The 17 is the list's 15 pixels above plus 2 below within the group box.
  QCOMPARE(Form1->ListBox1->geometry(), QRect(2, 15, 181, h - 39 - 17));
  QCOMPARE(Form1->TALK->geometry(), talk);
  QCOMPARE(Form1->Button1->geometry(), say);
  QCOMPARE(Form1->Button3->geometry(), leave);
  Form1->showNormal();
  QTRY_COMPARE(Form1->size(), QSize(567, 385));
  QCOMPARE(Form1->Memo1->geometry(), QRect(0, 0, 382, 346));
}

// Each order ends with the name it began with, which proves that Tab wraps round. In the dialog
// only the checked radio button is a stop, and Announce is reached only in server mode.
void LayoutTest::tabOrder_data() {
  QTest::addColumn<QString>("window");
  QTest::addColumn<bool>("server_mode");
  QTest::addColumn<QStringList>("order");
  // The chat window starts with the focus in the log.
  QTest::newRow("chat_window") << "Form1" << false << QStringList{"Memo1", "ListBox1", "Button1",
                                                                  "TALK",  "Button3",  "Memo1"};
  QTest::newRow("dialog_client_mode")
      << "Form2" << false << QStringList{"RadioButton1", "IPADDR",  "PORT",        "NAME",
                                         "Button1",      "Button2", "RadioButton1"};
  QTest::newRow("dialog_server_mode")
      << "Form2" << true << QStringList{"RadioButton2", "IPADDR",  "PORT",     "NAME",
                                        "Button1",      "Button2", "Announce", "RadioButton2"};
}

void LayoutTest::tabOrder() {
  QFETCH(QString, window);
  QFETCH(bool, server_mode);
  QFETCH(QStringList, order);
  QVERIFY(ShowWindows());
  QWidget* form = Form2;
  if (window == QLatin1String("Form1")) {
    Form2->done(QDialog::Accepted);
    form = Form1;
  } else if (server_mode) {
    QTest::mouseClick(Form2->RadioButton2, Qt::LeftButton);
    // Sets the start of the walk explicitly, whether or not the click has already moved the focus.
    Form2->RadioButton2->setFocus(Qt::OtherFocusReason);
  }
  // The focus chain is walked in the active window, so activation is awaited before any key is
  // sent.
  QApplication::setActiveWindow(form);
  QVERIFY(QTest::qWaitForWindowActive(form));
  QStringList seen{form->focusWidget() ? form->focusWidget()->objectName() : QString()};
  // Starts at 1 because the initial focus is already recorded: six expected names mean five Tab
  // presses. A missing focus widget is recorded as an empty name.
  for (int i = 1; i < order.size(); ++i) {
    QTest::keyClick(form->focusWidget(), Qt::Key_Tab);
    seen << (form->focusWidget() ? form->focusWidget()->objectName() : QString());
  }
  QCOMPARE(seen, order);
}

void LayoutTest::groupCaptionAboveTheRadioRow() {
  QVERIFY(ShowWindows());
  // The option is filled in by hand because QGroupBox::initStyleOption is protected. It must match
  // what the box uses for the style to return the true label rectangle.
  QStyleOptionGroupBox option;
  option.initFrom(Form2->RadioGroup1);
  option.text = Form2->RadioGroup1->title();
  option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
  option.lineWidth = 1;
  option.textAlignment = Form2->RadioGroup1->alignment();
  const QRect label = Form2->RadioGroup1->style()->subControlRect(
      QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, Form2->RadioGroup1);
  // Brings the label's bottom into Panel1's coordinates so that it can be compared with the radio
  // button's top. That top is 18, so the caption may end at 17 at the latest.
  const int caption_bottom = Form2->RadioGroup1->mapTo(Form2->Panel1, label.bottomLeft()).y();
  QVERIFY2(caption_bottom < Form2->RadioButton1->geometry().top(),
           qPrintable(QStringLiteral("caption ends at %1").arg(caption_bottom)));
  // The label must be at least as wide as its text, or the caption would be cut off.
  QVERIFY(label.width() >= Form2->RadioGroup1->fontMetrics().horizontalAdvance(option.text));
}

void LayoutTest::listCaptionClearOfTheList() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  QGroupBox* const box = Form1->GroupBox1;
  // A two-digit count makes the caption wider than a single digit would.
  box->setTitle(QStringLiteral(u"站上列表 (12)"));
  QStyleOptionGroupBox option;
  option.initFrom(box);
  option.text = box->title();
  option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
  option.lineWidth = 1;
  option.textAlignment = box->alignment();
  const QRect label =
      box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
  // The caption's glyphs as drawn (the box alone, without the list): the
  // lowest row of ink is above the list's frame.
  QImage drawn(box->size(), QImage::Format_RGB32);
  drawn.fill(box->palette().color(QPalette::Window));
  // DrawChildren is left out of the flags, which keeps the list's own pixels out of the image.
  box->render(&drawn, QPoint(), QRegion(), QWidget::DrawWindowBackground);
  int ink_bottom = -1;
  for (int y = 0; y < drawn.height(); ++y) {
    // Scans only the caption's columns, less a few pixels at each side, but over the full height.
    // Any pixel there with a grey value under 100 counts as ink, so a dark frame line would count
    // too.
    for (int x = label.left() + 3; x < label.right() - 3; ++x) {
      if (qGray(drawn.pixel(x, y)) < 100) ink_bottom = std::max(ink_bottom, y);
    }
  }
  // Without this, a caption that drew nothing would leave -1 and pass the next check.
  QVERIFY(ink_bottom > 0);
  QVERIFY2(ink_bottom < Form1->ListBox1->geometry().top(),
           qPrintable(QStringLiteral("caption ink ends at %1, the list starts at %2")
                          .arg(ink_bottom)
                          .arg(Form1->ListBox1->geometry().top())));
  QVERIFY(label.width() >= box->fontMetrics().horizontalAdvance(option.text));
  QVERIFY(label.right() < Form1->ConnectionMenu->geometry().left());
  // The rows keep the window's size.
  QCOMPARE(Form1->ListBox1->font().pixelSize(), Form1->font().pixelSize());
}

void LayoutTest::messageBoxFitsItsCaptionAndIsCentred() {
  chat::InstallBoxes(nullptr);  // the real boxes
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  const QString caption = QStringLiteral(u"一個很長很長的標題，比內文還要長得多");
  QRect box_frame;
  int caption_width = 0;
  // ShowMessage blocks until the box is closed, so the box is measured and accepted from a timer
  // that fires in its nested event loop. The captured locals outlive that loop.
  QTimer::singleShot(0, this, [&] {
    QTRY_VERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()));
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    box_frame = box->frameGeometry();
    caption_width = box->fontMetrics().horizontalAdvance(caption);
    box->accept();
  });
  chat::QMessageBoxes().ShowMessage(Form1, caption, QStringLiteral("ok"));
  // Put back before the checks, because a failing QVERIFY returns from the function at once.
  chat::InstallBoxes(&boxes_);
  // Still the default, invalid rectangle if the timer never reached the box.
  QVERIFY(box_frame.isValid());
  QVERIFY2(box_frame.width() > caption_width,
           qPrintable(QStringLiteral("%1 <= %2").arg(box_frame.width()).arg(caption_width)));
  // Allows a pixel of rounding on each axis, since centring halves odd sizes.
  QVERIFY((box_frame.center() - Form1->frameGeometry().center()).manhattanLength() <= 2);
}

void LayoutTest::windowIconAndListFrame() {
  QVERIFY(!Form1->windowIcon().isNull());
  // A QIcon can be non-null and still yield no image, so a pixmap is requested as well.
  QVERIFY(!Form1->windowIcon().pixmap(32, 32).isNull());
  QVERIFY(Form1->ListBox1->frameShape() != QFrame::NoFrame);
}

// The default size is also the minimum. At 800 by 500 the log becomes 615 by 461, while the list
// column keeps its 185 and the bar its 39.
void LayoutTest::resizableFromItsDefaultSize() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  QCOMPARE(Form1->minimumSize(), QSize(567, 385));
  QVERIFY(Form1->maximumWidth() > 2000 && Form1->maximumHeight() > 2000);
  Form1->resize(800, 500);
  QTRY_COMPARE(Form1->size(), QSize(800, 500));
  QCOMPARE(Form1->Memo1->geometry(), QRect(0, 0, 800 - 185, 500 - 39));
  QCOMPARE(Form1->GroupBox1->geometry(), QRect(800 - 185, 0, 185, 500 - 39));
  QCOMPARE(Form1->Panel1->geometry(), QRect(0, 500 - 39, 800, 39));
  QCOMPARE(Form1->TALK->geometry(), QRect(6, 7, 397, 21));
  // Qt bounds the request by the minimum size, so 300 by 200 ends as 567 by 385.
  Form1->resize(300, 200);  // never below the default
  QTRY_COMPARE(Form1->size(), QSize(567, 385));
}

void LayoutTest::logIsReadOnlyAndTypingGoesToTalk() {
  QVERIFY(ShowWindows());
  Form2->done(QDialog::Accepted);
  QCOMPARE(Form1->focusWidget(), Form1->Memo1);
  TellLine("line");
  // Flushed before the snapshot, so that the told line cannot arrive later and look like a change
  // made by typing.
  Form1->FlushLog();
  const QString before = Form1->Memo1->toPlainText();
  QTest::keyClicks(Form1->Memo1, QStringLiteral("typed"));
  // Backspace in the log is not passed on as an edit: TALK still holds all of "typed" below.
  QTest::keyClick(Form1->Memo1, Qt::Key_Backspace);
  QCOMPARE(Form1->Memo1->toPlainText(), before);
  QCOMPARE(Form1->TALK->text(), QStringLiteral("typed"));
  // Being read-only must not cost the keyboard selection, which copying from the log relies on.
  QVERIFY(Form1->Memo1->textInteractionFlags() & Qt::TextSelectableByKeyboard);
}

QTEST_MAIN(LayoutTest)
#include "layout_test.moc"
