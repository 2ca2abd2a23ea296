// SPDX-License-Identifier: MIT
#pragma once

#include <QSettings>

namespace chat {

// Where the windows remember the user's choices (the dialog's last role,
// nickname, address and port; the window's notifications, daily log and save
// folder): one place for both, ~/.config/chatroom/chatroom.conf.
inline QSettings ChoicesStore() {
  return QSettings(QStringLiteral("chatroom"), QStringLiteral("chatroom"));
}

}  // namespace chat
