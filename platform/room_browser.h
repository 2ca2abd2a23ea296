// SPDX-License-Identifier: MIT
#pragma once

// Lists the rooms announced on the LAN (RoomAnnouncer, of this program on any
// machine): browses _chatroom._tcp over IPv4 through the Avahi daemon and
// resolves each room to an address, a port and its TXT record, for the
// connection dialog to offer.

#include <avahi-client/lookup.h>

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace chat {

class AvahiSession;

struct Room {
  QString name;      // the DNS-SD instance name, unique on the LAN ("sky 的聊天室")
  QString nickname;  // the host's nickname (TXT nick), empty when not announced
  QString address;   // dotted IPv4, what TClientSocket connects to
  quint16 port = 0;
  int members = -1;    // members online (TXT members); -1 when not announced
  bool local = false;  // announced by this machine

  bool operator==(const Room&) const = default;
};

class RoomBrowser : public QObject {
  Q_OBJECT

 public:
  // Starts browsing at once. Without a daemon (or a system bus) the list stays
  // empty and Available() false; browsing starts by itself once a daemon is
  // there, and stops (the list emptied) when it goes away.
  explicit RoomBrowser(QObject* parent = nullptr);
  ~RoomBrowser() override;

  // Whether an Avahi daemon answers: false means the list cannot be had, not
  // that there are no rooms.
  bool Available() const { return available_; }
  // The rooms resolved now, sorted by name, one per name. Rooms whose TXT
  // announces another charset than big5 (they could not talk with us) are
  // left out.
  const std::vector<Room>& Rooms() const { return rooms_; }

 signals:
  // Rooms() changed: a room came, went or changed its TXT (members).
  void roomsChanged();
  void availableChanged(bool available);
  // Both delivered from the event loop, never from inside an Avahi callback:
  // a slot may call anything here, delete the browser included (deleteLater).

 private:
  using Key = std::tuple<int, QString, QString>;  // interface, name, domain
  struct Entry {
    AvahiServiceResolver* resolver = nullptr;
    bool usable = false;  // resolved and speaks big5
    Room room;
  };

  void OnClientState(int state);
  static void OnBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type,
                       const char* domain, AvahiLookupResultFlags flags, void* self);
  static void OnResolve(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                        AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                        const char* type, const char* domain, const char* host_name,
                        const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                        AvahiLookupResultFlags flags, void* self);
  void StartBrowsing();
  // Frees (or, for a failing client, forgets) the browser and the resolvers.
  void StopBrowsing(bool free_them);
  void Rebuild();
  void SetAvailable(bool available);

  std::unique_ptr<AvahiSession> session_;
  AvahiServiceBrowser* browser_ = nullptr;
  std::map<Key, Entry> entries_;
  std::vector<Room> rooms_;
  bool available_ = false;
};

}  // namespace chat
