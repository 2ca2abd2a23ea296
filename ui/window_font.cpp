// SPDX-License-Identifier: MIT
#include "ui/window_font.h"

#include <algorithm>
#include <cstdlib>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <QWidget>
#include <QWindow>

#if QT_CONFIG(xcb)
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

namespace chat {

namespace {

// The frame a window manager adds before it has told its real one: borders of
// 4 pixels and a title bar of 30, as the common managers draw them; a little
// more than most, so that a window sized with it still fits once framed.
constexpr QSize kAssumedFrame(8, 34);

}  // namespace

QFont WindowFont(int pixels) {
  QFont font;
  const QStringList families = QFontDatabase::families();
  for (const char* face : {"Noto Sans CJK TC", "AR PL UMing TW"}) {
    if (families.contains(QLatin1String(face))) {
      font.setFamily(QLatin1String(face));
      break;
    }
  }
  font.setPixelSize(pixels);
  return font;
}

QPoint ScreenPoint(const QWidget& widget, QPoint at) {
  const QWidget* const window = widget.window();
  const QPoint in_window = widget.mapTo(window, at);
#if QT_CONFIG(xcb)
  // The offscreen platform may answer for X11 too, without a connection.
  const auto* x11 = qApp && QGuiApplication::platformName() == QLatin1String("xcb")
                        ? qApp->nativeInterface<QNativeInterface::QX11Application>()
                        : nullptr;
  xcb_connection_t* const connection = x11 ? x11->connection() : nullptr;
  if (connection && window->windowHandle() && window->isVisible()) {
    const auto id = static_cast<xcb_window_t>(window->winId());
    xcb_query_tree_reply_t* const tree =
        xcb_query_tree_reply(connection, xcb_query_tree(connection, id), nullptr);
    if (tree) {
      const xcb_window_t root = tree->root;
      std::free(tree);
      xcb_translate_coordinates_reply_t* const place = xcb_translate_coordinates_reply(
          connection, xcb_translate_coordinates(connection, id, root, 0, 0), nullptr);
      if (place) {
        // The display counts device pixels; Qt's points are scaled by the ratio.
        const qreal ratio = window->devicePixelRatioF();
        const QPoint origin(qRound(place->dst_x / ratio), qRound(place->dst_y / ratio));
        std::free(place);
        return origin + in_window;
      }
    }
  }
#endif
  return window->mapToGlobal(in_window);
}

QSize WithinScreen(QSize size, const QWidget& window) {
  const QScreen* screen = window.screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return size;
  QSize frame = window.frameGeometry().size() - window.size();
  if (window.windowFlags() & Qt::FramelessWindowHint) {
    frame = QSize(0, 0);
  } else if (frame.isEmpty()) {
    frame = kAssumedFrame;
  }
  return size.boundedTo(screen->availableGeometry().size() - frame).expandedTo(QSize(1, 1));
}

QFont LogFont(int pixels) {
  QFont font = WindowFont(pixels);
  font.setFamilies({font.family(), QLatin1String(kColourEmojiFamily)});
  return font;
}

void FitOnScreen(QWidget& window, QSize design) {
  const QSize before = window.size();
  const QSize least = WithinScreen(design, window);
  if (least != window.minimumSize()) window.setMinimumSize(least);
  const QSize fitting = WithinScreen(window.size(), window);
  if (fitting != window.size()) window.resize(fitting);
  const QScreen* const screen = window.screen();
  if (!screen || window.size() == before) return;
  const QRect area = screen->availableGeometry();
  const QRect frame = window.frameGeometry();
  QPoint at = frame.topLeft();
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
  if (at != window.pos()) window.move(at);
}

}  // namespace chat
