// SPDX-License-Identifier: MIT
#pragma once

#include <QFont>
#include <QPoint>
#include <QSize>

class QWidget;

namespace chat {

// The font of the windows: a sans face with the Traditional Chinese glyphs
// (Noto Sans CJK TC, else AR PL UMing TW, else Qt's default face), `pixels` high.
QFont WindowFont(int pixels);
// The log's font: WindowFont's face, then the colour emoji face by name. Left
// to fontconfig, an emoji falls back to the first face that has it, which is
// often a black and white one (DejaVu Sans).
QFont LogFont(int pixels);
inline constexpr char kColourEmojiFamily[] = "Noto Color Emoji";

// Where the point `at` of `widget` is on the screen, as the display itself
// says. Qt keeps a window's place from what the window manager last told it,
// and a manager that reparents a window may place its frame without telling;
// a popup placed from Qt's idea would then land elsewhere. Off X11 (and
// offscreen) Qt's own mapping, which is right there.
QPoint ScreenPoint(const QWidget& widget, QPoint at);

// `size` made to fit, with `window`'s frame, into the available area of the
// screen that `window` is on (or the primary screen): a window's least size
// must never keep part of it off a small or highly scaled screen. Until the
// window manager has told the frame (and where there is none, offscreen) a
// common title bar is assumed.
QSize WithinScreen(QSize size, const QWidget& window);

// Gives `window` the least size `design`, or WithinScreen of it, shrinks the
// window to fit and, when that changed its size, moves it wholly onto the
// screen. Called again as the screen or the frame becomes known.
void FitOnScreen(QWidget& window, QSize design);

}  // namespace chat
