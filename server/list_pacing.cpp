// SPDX-License-Identifier: MIT
#include "server/list_pacing.h"

#include <algorithm>

namespace chat {

std::chrono::milliseconds ListInterval(std::size_t list_bytes) {
  // Capped before the multiplication, so that no size overflows it.
  const std::size_t capped_bytes = std::min<std::size_t>(
      list_bytes, kListBytesPerSecond * static_cast<std::size_t>(kListIntervalMax.count()) / 1000);
  const std::chrono::milliseconds budget(capped_bytes * 1000 / kListBytesPerSecond);
  return std::clamp(budget, kListIntervalMin, kListIntervalMax);
}

}  // namespace chat
