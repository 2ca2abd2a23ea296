// SPDX-License-Identifier: MIT
#include "ui/sender_hues.h"

#include <cstdint>

namespace chat {

// `count` must be above zero, since OwnHue() divides by it.
SenderHues::SenderHues(std::size_t count) : count_(count), holders_(count, 0) {}

std::size_t SenderHues::OwnHue(const QString& name) const {
  std::uint32_t hash = 2166136261u;
  for (const QChar c : name) {
    hash ^= c.unicode();
    hash *= 16777619u;
  }
  return hash % count_;
}

// Removals go first, so that a hue freed by this change can be given to a name arriving in it.
void SenderHues::Update(const QStringList& removed, const QStringList& inserted) {
  for (const QString& name : removed) {
    const auto given = given_.find(name);
    // A name keeps its hue until its last row goes; unknown names are skipped.
    if (given == given_.end() || --given->rows > 0) continue;
    --holders_[given->hue];
    given_.erase(given);
  }
  for (const QString& name : inserted) {
    if (const auto given = given_.find(name); given != given_.end()) {
      ++given->rows;
      continue;
    }
    const std::size_t own = OwnHue(name);
    std::size_t hue = own;
    // With 3 hues, own hue 1 and hues 1 and 2 held, the search tries 2 and then settles on 0.
    for (std::size_t step = 0; step < count_ && holders_[hue] > 0; ++step) {
      hue = (hue + 1) % count_;
    }
    if (holders_[hue] > 0) hue = own;  // every hue is held: the name's own, shared
    ++holders_[hue];
    given_.insert(name, {hue, 1});
  }
}

std::size_t SenderHues::Hue(const QString& name) const {
  const auto given = given_.constFind(name);
  return given == given_.cend() ? OwnHue(name) : given->hue;
}

}  // namespace chat
