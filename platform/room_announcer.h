// SPDX-License-Identifier: MIT
#pragma once

// Tells the LAN that this machine hosts a room: a DNS-SD service of type
// _chatroom._tcp, published through the Avahi daemon, that RoomBrowser (on
// other machines, or this one) lists for the connection dialog.

#include <avahi-client/publish.h>

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>

namespace chat {

class AvahiSession;

// The DNS-SD service type of a room.
inline constexpr char kRoomServiceType[] = "_chatroom._tcp";

// How long the announcer waits for the daemon to publish the room before it
// reports that the room is not announced: publishing takes about a second,
// and a daemon that restarts is back within a few.
inline constexpr std::chrono::milliseconds kAnnouncePatience{5000};

// The instance name a host with `nickname` announces: "<nickname> 的聊天室",
// the nickname cut (at a character) so that the name fits one DNS label.
QString RoomServiceName(const QString& nickname);

// Where a room that listens on one address may be announced: only where
// others can join it.
struct RoomReach {
  bool announced = true;
  // The interface to announce on; AVAHI_IF_UNSPEC: every one.
  int interface_index = AVAHI_IF_UNSPEC;
  // Why it is not announced, one line for an operator's log, in English.
  std::string reason;
};

// A room bound to every address (empty or 0.0.0.0) is announced on every
// interface; one bound to a loopback address is not announced (nobody else
// reaches it); one bound to another address is announced on the interface
// that has it, or not at all when none has it.
RoomReach RoomReachOf(const std::string& bind_address);

class RoomAnnouncer : public QObject {
  Q_OBJECT

 public:
  enum class State {
    Stopped,      // not started, or Stop() was called
    NoDaemon,     // started, but no Avahi daemon (or system bus) to publish on; waits for one
    Registering,  // handed to the daemon, not yet confirmed on the network
    Published,    // on the network under ServiceName()
    Failed,       // the daemon refused the service (LastError() says why); Start() again to retry
  };
  Q_ENUM(State)

  explicit RoomAnnouncer(QObject* parent = nullptr);
  // Withdraws the service.
  ~RoomAnnouncer() override;

  // Publishes the room: TXT `nick=<nickname in UTF-8>`, `members=<members>`,
  // `charset=big5`, on `port`. A second Start() replaces the first. Without a
  // daemon it waits (State::NoDaemon) and publishes once one comes; when the
  // daemon goes away and comes back it publishes again. Another service with
  // the same name makes it take Avahi's next alternative ("… #2"). Published
  // on the interface `interface_index` only, unless AVAHI_IF_UNSPEC.
  void Start(const QString& nickname, quint16 port, int members,
             int interface_index = AVAHI_IF_UNSPEC);
  // Updates the TXT record when the count differs from the last one.
  void SetMemberCount(int members);
  // Withdraws the service; State::Stopped.
  void Stop();

  State state() const { return state_; }
  // The instance name in use (after any collision); empty when stopped.
  QString ServiceName() const { return name_; }
  // Why the daemon refused the service (State::Failed); empty otherwise.
  QString LastError() const { return error_; }

  // How long the room may stay unpublished before reported() says so
  // (kAnnouncePatience unless set); for the next outage on.
  void SetPatience(std::chrono::milliseconds patience) { patience_.setInterval(patience); }

 signals:
  // Every change of state(). Delivered from the event loop, never from inside
  // an Avahi callback: a slot may call anything here, Stop() included.
  void stateChanged(chat::RoomAnnouncer::State state);
  // One line for an operator's log, in English: the room is published (under
  // which name, on which port), it is not (`trouble`: no daemon answered
  // within the patience, or the daemon refused it, with the reason), or it is
  // published again after trouble. One line per change of that kind, never
  // one per retry; delivered like stateChanged().
  void reported(bool trouble, const QString& line);

 private:
  void OnClientState(int state);
  static void OnGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);
  void Publish();
  void DropGroup();
  void TakeAlternativeName();
  void SetState(State state, const QString& error = QString());
  // What reported() says of the change to `state_`.
  void Report();
  void PatienceOver();
  void Say(bool trouble, const QString& line);

  std::unique_ptr<AvahiSession> session_;
  AvahiEntryGroup* group_ = nullptr;
  bool creating_group_ = false;  // the group's first callback runs inside avahi_entry_group_new
  State state_ = State::Stopped;
  QString nickname_;
  QString name_;
  QString error_;
  quint16 port_ = 0;
  int members_ = 0;
  int interface_ = AVAHI_IF_UNSPEC;
  QTimer patience_;        // runs while the room is not published
  bool troubled_ = false;  // a trouble line went out, and no publication since
  QString told_name_;      // the name the last published line gave; empty: none yet
};

}  // namespace chat
