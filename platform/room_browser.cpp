// SPDX-License-Identifier: MIT
#include "platform/room_browser.h"

#include <avahi-client/client.h>
#include <avahi-common/address.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <algorithm>

#include <QByteArray>
#include <QMetaObject>

#include "platform/avahi_session.h"
#include "platform/room_announcer.h"

namespace chat {
namespace {

// The value of `key` in a TXT record; `found` says whether the key is there.
QByteArray TxtValue(AvahiStringList* txt, const char* key, bool* found) {
  AvahiStringList* item = avahi_string_list_find(txt, key);
  *found = item != nullptr;
  if (item == nullptr) return {};
  char* name = nullptr;
  char* value = nullptr;
  size_t size = 0;
  if (avahi_string_list_get_pair(item, &name, &value, &size) < 0) return {};
  QByteArray result =
      value != nullptr ? QByteArray(value, static_cast<qsizetype>(size)) : QByteArray();
  avahi_free(name);
  avahi_free(value);
  return result;
}

}  // namespace

RoomBrowser::RoomBrowser(QObject* parent) : QObject(parent) {
  session_ = std::make_unique<AvahiSession>([this](AvahiClientState s) { OnClientState(s); });
  session_->Open();
}

RoomBrowser::~RoomBrowser() {
  StopBrowsing(true);
  session_.reset();
}

void RoomBrowser::OnClientState(int state) {
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      SetAvailable(true);
      StartBrowsing();
      break;
    case AVAHI_CLIENT_S_REGISTERING:
    case AVAHI_CLIENT_S_COLLISION:
      // The daemon is there, sorting out its own host name: browsing goes on.
      SetAvailable(true);
      break;
    case AVAHI_CLIENT_FAILURE:
      StopBrowsing(false);
      SetAvailable(false);
      break;
    case AVAHI_CLIENT_CONNECTING:
    default:
      StopBrowsing(true);
      SetAvailable(false);
      break;
  }
}

void RoomBrowser::StartBrowsing() {
  if (browser_ != nullptr || session_->Client() == nullptr) return;
  browser_ = avahi_service_browser_new(session_->Client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                       kRoomServiceType, nullptr, AvahiLookupFlags{},
                                       &RoomBrowser::OnBrowse, this);
}

void RoomBrowser::StopBrowsing(bool free_them) {
  if (free_them) {
    for (auto& [key, entry] : entries_) {
      if (entry.resolver != nullptr) avahi_service_resolver_free(entry.resolver);
    }
    if (browser_ != nullptr) avahi_service_browser_free(browser_);
  }
  entries_.clear();
  browser_ = nullptr;
  Rebuild();
}

void RoomBrowser::OnBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                           AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                           const char* type, const char* domain, AvahiLookupResultFlags,
                           void* self) {
  auto* that = static_cast<RoomBrowser*>(self);
  if (that->browser_ != nullptr && browser != that->browser_) return;
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      const Key key{interface, QString::fromUtf8(name), QString::fromUtf8(domain)};
      if (that->entries_.count(key) != 0) return;
      Entry& entry = that->entries_[key];
      entry.room.name = std::get<1>(key);
      // Kept for as long as the room is there: a live resolver reports every
      // later change of the TXT record (the member count) as well.
      entry.resolver = avahi_service_resolver_new(
          avahi_service_browser_get_client(browser), interface, protocol, name, type, domain,
          AVAHI_PROTO_INET, AvahiLookupFlags{}, &RoomBrowser::OnResolve, self);
      if (entry.resolver == nullptr) that->entries_.erase(key);
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      const auto it =
          that->entries_.find(Key{interface, QString::fromUtf8(name), QString::fromUtf8(domain)});
      if (it == that->entries_.end()) return;
      if (it->second.resolver != nullptr) avahi_service_resolver_free(it->second.resolver);
      that->entries_.erase(it);
      that->Rebuild();
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      // The browser is dead (the daemon went, or refused it): the client's
      // state tells which, and browsing starts anew when it runs again.
      that->StopBrowsing(true);
      break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      break;
  }
}

void RoomBrowser::OnResolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                            AvahiResolverEvent event, const char*, const char*, const char*,
                            const char*, const AvahiAddress* address, uint16_t port,
                            AvahiStringList* txt, AvahiLookupResultFlags flags, void* self) {
  auto* that = static_cast<RoomBrowser*>(self);
  const auto it =
      std::find_if(that->entries_.begin(), that->entries_.end(),
                   [resolver](const auto& item) { return item.second.resolver == resolver; });
  if (it == that->entries_.end()) return;
  Entry& entry = it->second;
  if (event == AVAHI_RESOLVER_FAILURE) {
    // Not answered in time, or gone: the room stays unlisted until the browser
    // reports it anew.
    avahi_service_resolver_free(resolver);
    that->entries_.erase(it);
    that->Rebuild();
    return;
  }
  char text[AVAHI_ADDRESS_STR_MAX] = {};
  avahi_address_snprint(text, sizeof text, address);
  bool has_nick = false;
  bool has_members = false;
  bool has_charset = false;
  const QByteArray nick = TxtValue(txt, "nick", &has_nick);
  const QByteArray members = TxtValue(txt, "members", &has_members);
  const QByteArray charset = TxtValue(txt, "charset", &has_charset);
  bool number = false;
  const int count = members.toInt(&number);
  entry.room.nickname = QString::fromUtf8(nick);
  entry.room.address = QString::fromLatin1(text);
  entry.room.port = port;
  entry.room.members = number && count >= 0 ? count : -1;
  entry.room.local = (flags & AVAHI_LOOKUP_RESULT_LOCAL) != 0;
  // A room without a charset is taken to be one of ours: Big5 is all the wire
  // has ever carried.
  entry.usable = !has_charset || charset.compare("big5", Qt::CaseInsensitive) == 0;
  that->Rebuild();
}

void RoomBrowser::Rebuild() {
  std::vector<Room> rooms;
  // A room reachable over two interfaces is listed once, at the address on
  // the lowest interface index (the map's order).
  for (const auto& item : entries_) {
    // Not a structured binding: a lambda may not capture one before clang 16.
    const auto& entry = item.second;
    if (!entry.usable) continue;
    const bool seen = std::any_of(rooms.begin(), rooms.end(),
                                  [&](const Room& room) { return room.name == entry.room.name; });
    if (!seen) rooms.push_back(entry.room);
  }
  std::sort(rooms.begin(), rooms.end(),
            [](const Room& a, const Room& b) { return a.name < b.name; });
  if (rooms == rooms_) return;
  rooms_ = std::move(rooms);
  QMetaObject::invokeMethod(
      this, [this] { emit roomsChanged(); }, Qt::QueuedConnection);
}

void RoomBrowser::SetAvailable(bool available) {
  if (available == available_) return;
  available_ = available;
  QMetaObject::invokeMethod(
      this, [this, available] { emit availableChanged(available); }, Qt::QueuedConnection);
}

}  // namespace chat
