// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

class QAction;
class QMenu;
class QWidget;

namespace chat {

// The room in the desktop's system tray, where there is one: an icon that
// shows whether the room is connected and, while the window is hidden,
// minimised or not the active one, how many chat lines came that the user
// has not seen; a click brings the window back and clears the count. Closing
// the window can hide it in the tray instead (CloseToTrayAction, off unless
// the user turns it on, remembered); the tray's menu then ends the program.
// Without a tray it shows nothing, the action stays off and disabled, and the
// window closes as always.
class RoomTray : public QObject {
  Q_OBJECT
 public:
  // Counts past this show as "99+": two digits are what the icon has room for.
  static constexpr int kMaxShownUnread = 99;

  // `window` outlives this object (its child, as a rule).
  explicit RoomTray(QWidget& window);
  ~RoomTray() override;

  // Whether the desktop has a tray (looked at once, when built).
  bool Available() const { return icon_ != nullptr; }
  QSystemTrayIcon* Icon() const { return icon_; }
  QAction* CloseToTrayAction() const { return close_to_tray_; }

  // The room's connection is up (or not): the icon is drawn grey without one.
  void SetConnected(bool connected);
  // A chat line was shown: counted while the window is away.
  void LineShown();
  int Unread() const { return unread_; }
  // For the window's close event: true when the window should hide in the
  // tray instead of closing (the user's choice, a tray, and not the tray
  // menu's own end).
  bool CloseToTray() const;
  // Shows the window again, in front, and clears the count.
  void BringBack();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool WindowAway() const;
  void Update();

  QWidget& window_;
  QSystemTrayIcon* icon_ = nullptr;  // none without a tray
  QMenu* menu_ = nullptr;
  QAction* const close_to_tray_;
  bool connected_ = false;
  bool ending_ = false;  // the tray menu's end: the close goes through
  int unread_ = 0;
  bool update_pending_ = false;  // the icon is redrawn once per pass of the loop
};

}  // namespace chat
