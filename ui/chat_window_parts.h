// SPDX-License-Identifier: MIT
#pragma once

// What the files of the chat window share among themselves (not for users of
// the window).

#include <QCoreApplication>
#include <QString>

#include <string>

#include "protocol/members.h"

class QKeyEvent;
class QToolButton;
class QWidget;

namespace chat {

// The window's name: its title, and the sender of a notification for a line
// that names nobody.
inline QString Title() { return QCoreApplication::translate("chat::TForm1", "聊天室"); }

// What comes between the time and a notice's text in the log.
inline const QString kNoticeMark = QStringLiteral(u"＊ ");
// The user state of the log's block that holds the line of an outage.
inline constexpr int kOutageBlock = 1;

// The find bar: one row of a line edit and small buttons.
inline constexpr int kFindBarHeight = 26;
inline constexpr int kFindTextWidth = 180;
inline constexpr int kFindButtonWidth = 24;

// The window's choices, kept with the dialog's (ChoicesStore).
inline constexpr char kNotifyKey[] = "window/notifications";
inline constexpr char kDailyLogKey[] = "window/dailyLog";
inline constexpr char kSaveFolderKey[] = "window/saveFolder";

// A small button of the find bar that takes no focus (typing stays in
// FindText).
QToolButton* MakeFindButton(QWidget* parent, const char* name, const QString& text,
                            const QString& tip);

// The nickname of an online list's row, as the join and leave lines and the
// conversations name it.
QString Nickname(const MemberRow& row);

// The keys that open a control's menu: the menu key and Shift+F10.
bool OpensMenu(const QKeyEvent& key);

}  // namespace chat
