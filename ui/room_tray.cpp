// SPDX-License-Identifier: MIT
#include "ui/room_tray.h"

#include <QAction>
#include <QEvent>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include "ui/settings.h"

namespace chat {

namespace {

constexpr char kCloseToTrayKey[] = "window/closeToTray";
// The size the icon is drawn at; the tray scales it to its own.
constexpr int kIconSize = 64;

// Builds the tray icon from the window's: greyed through the Disabled mode when not connected,
// with a red count badge when something is unread.
QIcon Badged(const QIcon& base, bool connected, int unread) {
  QPixmap pixmap = base.pixmap(kIconSize, kIconSize, connected ? QIcon::Normal : QIcon::Disabled);
  // A window without an icon gives a null pixmap, which cannot be painted on; a plain square
  // stands in for it.
  if (pixmap.isNull()) {
    pixmap = QPixmap(kIconSize, kIconSize);
    pixmap.fill(connected ? Qt::darkCyan : Qt::gray);
  }
  // The painter lives only in this block, so it has finished with the pixmap before the icon is
  // made from it.
  if (unread > 0) {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // From 22.4 to 64 both ways: the badge fills the lower right of the square and leaves the
    // upper left of the icon visible.
    const QRectF badge(kIconSize * 0.35, kIconSize * 0.35, kIconSize * 0.65, kIconSize * 0.65);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xD0, 0x20, 0x20));
    painter.drawEllipse(badge);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(kIconSize / 3);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(
        badge, Qt::AlignCenter,
        unread > RoomTray::kMaxShownUnread ? QStringLiteral("99+") : QString::number(unread));
  }
  return QIcon(pixmap);
}

}  // namespace

RoomTray::RoomTray(QWidget& window)
    : QObject(&window), window_(window), close_to_tray_(new QAction(tr("關閉時縮到系統匣"), this)) {
  close_to_tray_->setObjectName(QStringLiteral("CloseToTrayAction"));
  close_to_tray_->setCheckable(true);
  window_.installEventFilter(this);
  // Returning here leaves icon_ null, and that is what Update(), LineShown() and CloseToTray()
  // test to do nothing without a tray.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    close_to_tray_->setEnabled(false);
    close_to_tray_->setToolTip(tr("這個桌面沒有系統匣"));
    return;
  }
  // Restored before the signal is connected, so that reading the stored choice does not write it
  // back.
  close_to_tray_->setChecked(ChoicesStore().value(QLatin1String(kCloseToTrayKey), false).toBool());
  connect(close_to_tray_, &QAction::toggled, this,
          [](bool on) { ChoicesStore().setValue(QLatin1String(kCloseToTrayKey), on); });
  icon_ = new QSystemTrayIcon(this);
  icon_->setObjectName(QStringLiteral("RoomTrayIcon"));
  // The menu needs a widget as parent, which this object is not, so the window owns it.
  menu_ = new QMenu(&window_);
  QAction* const show = menu_->addAction(tr("顯示聊天室"));
  show->setObjectName(QStringLiteral("TrayShowAction"));
  QAction* const quit = menu_->addAction(tr("結束"));
  quit->setObjectName(QStringLiteral("TrayQuitAction"));
  connect(show, &QAction::triggered, this, [this] { BringBack(); });
  connect(quit, &QAction::triggered, this, [this] {
    // close() delivers the close event before it returns, so CloseToTray() answers false just for
    // this close. The flag is put back afterwards because the window may refuse to close.
    ending_ = true;
    window_.close();
    ending_ = false;
  });
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // Other reasons, such as the request for the context menu, must not bring the window up.
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) BringBack();
  });
  Update();
  icon_->show();
}

RoomTray::~RoomTray() { window_.removeEventFilter(this); }

void RoomTray::SetConnected(bool connected) {
  if (connected == connected_) return;
  connected_ = connected;
  Update();
}

bool RoomTray::WindowAway() const {
  return !window_.isVisible() || window_.isMinimized() || !window_.isActiveWindow();
}

void RoomTray::LineShown() {
  if (!icon_ || !WindowAway()) return;
  ++unread_;
  // One redraw serves a burst: fifty lines in one pass of the event loop raise the count by fifty
  // but queue a single Update(). The timer is tied to this object and does not fire after its
  // destruction.
  if (update_pending_) return;
  update_pending_ = true;
  QTimer::singleShot(0, this, [this] { Update(); });
}

bool RoomTray::CloseToTray() const { return icon_ && !ending_ && close_to_tray_->isChecked(); }

void RoomTray::BringBack() {
  // show() alone would leave a minimised window minimised.
  if (window_.isMinimized()) {
    window_.showNormal();
  } else {
    window_.show();
  }
  window_.raise();
  window_.activateWindow();
  // Cleared here as well as in eventFilter(), since activateWindow() is only a request and the
  // desktop may not grant it.
  unread_ = 0;
  Update();
}

bool RoomTray::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &window_) {
    switch (event->type()) {
      case QEvent::WindowActivate:
        // The user is back: what came is seen.
        if (unread_ > 0 && !window_.isMinimized()) {
          unread_ = 0;
          Update();
        }
        break;
      // The tray holds its own copies of the title and icon, so they are taken again whenever the
      // window's change.
      case QEvent::WindowTitleChange:
      case QEvent::WindowIconChange:
        Update();
        break;
      default:
        break;
    }
  }
  // The window still gets the event: it is only watched here, not consumed.
  return QObject::eventFilter(watched, event);
}

void RoomTray::Update() {
  // Cleared even when there is no icon, so that a later line can queue a redraw again.
  update_pending_ = false;
  if (!icon_) return;
  icon_->setIcon(Badged(window_.windowIcon(), connected_, unread_));
  QString tip = window_.windowTitle();
  if (unread_ > 0) tip += QLatin1Char('\n') + tr("%1 則新訊息").arg(unread_);
  icon_->setToolTip(tip);
}

}  // namespace chat
