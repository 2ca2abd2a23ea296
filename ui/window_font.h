// SPDX-License-Identifier: MIT
#pragma once

#include <QFont>

namespace chat {

// The font of the windows: a sans face with the Traditional Chinese glyphs
// (Noto Sans CJK TC, else AR PL UMing TW, else Qt's default face), `pixels` high.
QFont WindowFont(int pixels);

}  // namespace chat
