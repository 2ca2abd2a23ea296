// SPDX-License-Identifier: MIT
#pragma once

// How often a connection may be sent the whole online list. A login or a
// leave changes the list of everybody, and a full list goes to every member:
// unpaced, a storm of N logins moves N^2 lists. Paced, a connection gets at
// most one list per interval, the newest, so its list traffic is bounded by
// a rate instead of by the room's churn.

#include <chrono>
#include <cstddef>

namespace chat {

// The shortest interval: a change shows on every screen within a quarter of a
// second, which a person reads as at once, while a burst of logins (a host
// that restarts) costs one list per connection per quarter second.
inline constexpr std::chrono::milliseconds kListIntervalMin{250};
// What one connection's lists may cost, in bytes per second: 64 KiB/s is half
// a megabit, under 1 % of a 100 Mbit/s client link and a small share of a
// Wi-Fi one, so lists never crowd out the chat lines of a large room.
inline constexpr std::size_t kListBytesPerSecond = std::size_t{64} << 10;
// The longest interval, whatever the list's size: the newest list reaches
// every screen at most this long after the last change. A room of 10,000
// (about 300 kB a list) reaches it; larger rooms then pay more than the
// budget rather than see a list older than this.
inline constexpr std::chrono::milliseconds kListIntervalMax{5000};

// The interval after a full list of `list_bytes` bytes went out: the time the
// budget takes to carry it, within [kListIntervalMin, kListIntervalMax].
std::chrono::milliseconds ListInterval(std::size_t list_bytes);

}  // namespace chat
