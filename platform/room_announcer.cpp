// SPDX-License-Identifier: MIT
#include "platform/room_announcer.h"

#include <avahi-client/client.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <algorithm>

#include <QByteArray>
#include <QMetaObject>

#include "platform/avahi_session.h"
#include "platform/local_host.h"
#include "protocol/flag_scope.h"

namespace chat {
namespace {

// One DNS label: the longest instance name DNS-SD can carry.
constexpr qsizetype kMaxServiceNameBytes = 63;
// One TXT string is at most 255 bytes, "nick=" included.
constexpr qsizetype kMaxTxtNickBytes = 255 - 5;
constexpr char kCharset[] = "big5";

// `text` in UTF-8, cut at a character so that it has at most `limit` bytes.
QByteArray Utf8Within(const QString& text, qsizetype limit) {
  QByteArray bytes = text.toUtf8();
  if (bytes.size() <= limit) return bytes;
  // As the text is longer than `limit`, bytes[limit] exists and is the first byte to go; if it
  // continues a character, that character began earlier and goes whole. Two three-byte characters
  // with a limit of 4: byte 4 is a continuation, byte 3 begins the second character, so 3 bytes
  // stay.
  qsizetype end = limit;
  // Step back over continuation bytes (10xxxxxx) to the start of a character.
  while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
  bytes.truncate(end);
  return bytes;
}

// The caller owns the list and releases it with avahi_string_list_free. Each add returns the new
// head, hence the reassignments.
AvahiStringList* TxtFor(const QString& nickname, int members) {
  AvahiStringList* txt = nullptr;
  txt = avahi_string_list_add_pair(txt, "charset", kCharset);
  txt = avahi_string_list_add_pair(txt, "members", QByteArray::number(members).constData());
  txt = avahi_string_list_add_pair(txt, "nick", Utf8Within(nickname, kMaxTxtNickBytes).constData());
  return txt;
}

}  // namespace

// The suffix takes 13 bytes (a space and four three-byte characters), which leaves 50 for the
// nickname. Of a nickname of 20 such characters 16 fit, 48 bytes, and the name comes to 61.
QString RoomServiceName(const QString& nickname) {
  const QString suffix = QStringLiteral(" 的聊天室");
  const qsizetype room = kMaxServiceNameBytes - suffix.toUtf8().size();
  return QString::fromUtf8(Utf8Within(nickname.trimmed(), room)) + suffix;
}

RoomReach RoomReachOf(const std::string& bind_address) {
  RoomReach reach;
  if (bind_address.empty() || bind_address == "0.0.0.0") return reach;
  // Set ahead of the checks, so that the two refusals below need to give just their reason.
  reach.announced = false;
  if (IsLoopbackIPv4(bind_address)) {
    reach.reason = "announce: the room listens on " + bind_address +
                   ", a loopback address no other machine reaches; it is not announced";
    return reach;
  }
  const int index = InterfaceIndexOf(bind_address);
  // 0 also stands for text that is no IPv4 address and for an interface list that could not be
  // read.
  if (index == 0) {
    reach.reason = "announce: no interface has the address " + bind_address +
                   " the room listens on; it is not announced";
    return reach;
  }
  reach.announced = true;
  reach.interface_index = index;
  return reach;
}

RoomAnnouncer::RoomAnnouncer(QObject* parent) : QObject(parent) {
  patience_.setSingleShot(true);
  patience_.setInterval(kAnnouncePatience);
  connect(&patience_, &QTimer::timeout, this, &RoomAnnouncer::PatienceOver);
}

// The group goes before the session: the client frees its groups when it goes, and group_ would
// then be freed a second time.
RoomAnnouncer::~RoomAnnouncer() {
  DropGroup();
  session_.reset();
}

// Also restarts a running announcement, since it stops the old one first. A client state can lead
// straight to Publish, which reads the session, name, port, count and interface, so these are in
// place before the session is opened.
void RoomAnnouncer::Start(const QString& nickname, quint16 port, int members, int interface_index) {
  Stop();
  interface_ = interface_index;
  nickname_ = nickname;
  name_ = RoomServiceName(nickname);
  port_ = port;
  members_ = std::max(members, 0);
  // Coming from Stopped, this is a change of state, so Report starts the patience timer before the
  // daemon is first tried.
  SetState(State::NoDaemon);
  session_ = std::make_unique<AvahiSession>([this](AvahiClientState s) { OnClientState(s); });
  session_->Open();
}

void RoomAnnouncer::SetMemberCount(int members) {
  members = std::max(members, 0);
  if (members == members_) return;
  members_ = members;
  if (group_ == nullptr || avahi_entry_group_is_empty(group_))
    return;  // published with the new count later
  AvahiStringList* txt = TxtFor(nickname_, members_);
  const int result = avahi_entry_group_update_service_txt_strlst(
      group_, interface_, AVAHI_PROTO_INET, AvahiPublishFlags{}, name_.toUtf8().constData(),
      kRoomServiceType, nullptr, txt);
  avahi_string_list_free(txt);
  if (result < 0) {
    // The service is there but cannot be changed in place: publish it anew.
    avahi_entry_group_reset(group_);
    // Publish returns early on a group that still has entries, so it depends on the reset before
    // it.
    Publish();
  }
}

void RoomAnnouncer::Stop() {
  DropGroup();
  session_.reset();
  name_.clear();
  SetState(State::Stopped);
}

void RoomAnnouncer::OnClientState(int state) {
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      Publish();
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The host name is being (re)established: the records go and are
      // published again once the client runs.
      if (group_ != nullptr) avahi_entry_group_reset(group_);
      // The reset empties the group but keeps it, so the next Publish fills the same one again.
      SetState(State::Registering);
      break;
    case AVAHI_CLIENT_CONNECTING:
    case AVAHI_CLIENT_FAILURE:
    default:
      // No daemon: whatever the old one had is gone with it. The client frees
      // its groups when it goes, so a failing one is only forgotten.
      if (state == AVAHI_CLIENT_FAILURE) {
        group_ = nullptr;
      } else {
        DropGroup();
      }
      SetState(State::NoDaemon);
      break;
  }
}

// May be called again at any client state: without a client it does nothing, and a group that
// already has its service is left as it is. The outcome of a successful commit comes later,
// through OnGroupState.
void RoomAnnouncer::Publish() {
  AvahiClient* client = session_ ? session_->Client() : nullptr;
  if (client == nullptr) return;
  if (group_ == nullptr) {
    {
      // While the flag is set, OnGroupState adopts the group it is given: group_ is still null
      // then, and the state would otherwise be dropped as a stranger's.
      const FlagScope creating(creating_group_);
      group_ = avahi_entry_group_new(client, &RoomAnnouncer::OnGroupState, this);
    }
    if (group_ == nullptr) {
      SetState(State::Failed, QString::fromUtf8(avahi_strerror(avahi_client_errno(client))));
      return;
    }
  }
  if (!avahi_entry_group_is_empty(group_)) return;
  // Each round builds the TXT list anew, because the previous one was freed after its attempt;
  // what changes between rounds is name_.
  for (;;) {
    AvahiStringList* txt = TxtFor(nickname_, members_);
    const int result = avahi_entry_group_add_service_strlst(
        group_, interface_, AVAHI_PROTO_INET, AvahiPublishFlags{}, name_.toUtf8().constData(),
        kRoomServiceType, nullptr, nullptr, port_, txt);
    avahi_string_list_free(txt);
    if (result == AVAHI_ERR_COLLISION) {
      // Another service of this machine has the name already.
      TakeAlternativeName();
      continue;
    }
    if (result < 0) {
      SetState(State::Failed, QString::fromUtf8(avahi_strerror(result)));
      return;
    }
    break;
  }
  const int result = avahi_entry_group_commit(group_);
  if (result < 0) {
    SetState(State::Failed, QString::fromUtf8(avahi_strerror(result)));
    return;
  }
  SetState(State::Registering);
}

void RoomAnnouncer::OnGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
  auto* announcer = static_cast<RoomAnnouncer*>(self);
  // The first state comes from inside avahi_entry_group_new.
  if (announcer->creating_group_) announcer->group_ = group;
  // A late state of a group that was dropped or replaced must not touch the present one.
  if (group != announcer->group_) return;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      announcer->SetState(State::Published);
      break;
    case AVAHI_ENTRY_GROUP_COLLISION:
      // Another machine on the LAN has the name: take the next one.
      announcer->TakeAlternativeName();
      // The entries under the old name have to go first, or Publish would find the group filled
      // and return without using the new name.
      avahi_entry_group_reset(group);
      announcer->Publish();
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      // A group fails as well when the daemon goes: that is NoDaemon, and the
      // client's own state says so.
      if (announcer->session_ && announcer->session_->Running()) {
        announcer->SetState(State::Failed, QString::fromUtf8(avahi_strerror(avahi_client_errno(
                                               avahi_entry_group_get_client(group)))));
      }
      break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
      break;
  }
}

void RoomAnnouncer::DropGroup() {
  if (group_ == nullptr) return;
  AvahiEntryGroup* group = group_;
  // Cleared before the free, so that a state raised during it would no longer match group_ in
  // OnGroupState.
  group_ = nullptr;
  avahi_entry_group_free(group);
}

// Changes name_ alone, for instance "Room" to "Room #2"; the TXT record goes on carrying the
// nickname as given. Avahi allocates the result, so avahi_free releases it.
void RoomAnnouncer::TakeAlternativeName() {
  char* next = avahi_alternative_service_name(name_.toUtf8().constData());
  name_ = QString::fromUtf8(next);
  avahi_free(next);
}

void RoomAnnouncer::SetState(State state, const QString& error) {
  // Updated even when the state stays the same, so a second failure replaces the text although it
  // is neither signalled nor reported.
  error_ = state == State::Failed ? error : QString();
  if (state == state_) return;
  state_ = state;
  // Queued, because SetState also runs inside Avahi's callbacks: a slot that calls Stop would
  // otherwise free the group or client in the middle of its own call. The state is captured by
  // value, so quick changes arrive one by one.
  QMetaObject::invokeMethod(
      this, [this, state] { emit stateChanged(state); }, Qt::QueuedConnection);
  Report();
}

// Turns state changes into few lines: troubled_ holds from a complaint until the room is published
// or stopped, and silences further complaints meanwhile.
void RoomAnnouncer::Report() {
  switch (state_) {
    case State::Stopped:
      patience_.stop();
      troubled_ = false;
      told_name_.clear();
      break;
    case State::NoDaemon:
    case State::Registering:
      // Waiting (for a daemon, for the network): said only if it lasts.
      if (!troubled_ && !patience_.isActive()) patience_.start();
      break;
    case State::Published:
      patience_.stop();
      // A short return to Registering and back under the same name says nothing. A first
      // publication, a name changed by a collision, or the end of a reported trouble does.
      if (troubled_ || told_name_ != name_) {
        const QString line =
            QStringLiteral("announce: %1the room is published on the LAN as \"%2\", port %3")
                .arg(troubled_ ? QStringLiteral("recovered: ") : QString(), name_)
                .arg(port_);
        troubled_ = false;
        told_name_ = name_;
        Say(false, line);
      }
      break;
    case State::Failed:
      patience_.stop();
      if (!troubled_) {
        troubled_ = true;
        Say(true,
            QStringLiteral("announce: the Avahi daemon refused the room (%1); it is not announced")
                .arg(error_));
      }
      break;
  }
}

// The timer is not restarted between NoDaemon and Registering, so the wait covers both together,
// and the state at its end picks the line.
void RoomAnnouncer::PatienceOver() {
  if (troubled_) return;
  const QString seconds = QString::number(patience_.interval() / 1000.0);
  if (state_ == State::NoDaemon) {
    troubled_ = true;
    Say(true, QStringLiteral("announce: no Avahi daemon answered within %1 s; the room is not "
                             "announced until one does")
                  .arg(seconds));
  } else if (state_ == State::Registering) {
    troubled_ = true;
    Say(true, QStringLiteral("announce: the Avahi daemon has not published the room within %1 s; "
                             "it is not announced yet")
                  .arg(seconds));
  }
}

// Queued for the same reason as stateChanged; the line is copied into the call, which Qt drops if
// this object is destroyed first.
void RoomAnnouncer::Say(bool trouble, const QString& line) {
  QMetaObject::invokeMethod(
      this, [this, trouble, line] { emit reported(trouble, line); }, Qt::QueuedConnection);
}

}  // namespace chat
