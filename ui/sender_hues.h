// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <vector>

#include <QHash>
#include <QString>
#include <QStringList>

namespace chat {

// Which of `count` hues each sender's name takes, so that members present at
// once differ as far as the hues allow. A name's own hue comes from a stable
// hash of it; a member who comes while another present member holds that
// hue takes the next free one, and keeps it while present (a colour does not
// change under the reader's eyes). A name not present, and every name once
// all hues are taken, gets its own hue. Followed by the members list's
// edits, so that a change costs the rows it touches, not the whole list.
class SenderHues {
 public:
  explicit SenderHues(std::size_t count);

  // The nicknames of the rows that left the members list and of those that
  // came (a name may appear more than once, as rows do).
  void Update(const QStringList& removed, const QStringList& inserted);
  // The hue of `name`, below the count.
  std::size_t Hue(const QString& name) const;
  // The hue a name has of its own: from a hash of its characters (FNV-1a
  // over its UTF-16 units), the same in every run, not Qt's seeded one.
  std::size_t OwnHue(const QString& name) const;

 private:
  struct Given {
    std::size_t hue;
    int rows;  // rows of the list under the name
  };
  const std::size_t count_;
  QHash<QString, Given> given_;  // the present names
  std::vector<int> holders_;     // present names per hue
};

}  // namespace chat
