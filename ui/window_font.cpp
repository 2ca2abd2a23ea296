// SPDX-License-Identifier: MIT
#include "ui/window_font.h"

#include <QFontDatabase>
#include <QStringList>

namespace chat {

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

}  // namespace chat
