// SPDX-License-Identifier: MIT
#include "session/host_session.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <QVariant>

#include "platform/room_announcer.h"
#include "platform/server_socket.h"
#include "platform/socket_events.h"
#include "platform/sqlite_history.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"
#include "server/chat_server.h"
#include "server/server_events.h"
#include "session/client_session.h"
#include "session/run_handler.h"

namespace chat {

namespace {

// The server core's observer, told in the log's words.
class EventsInWords : public ServerEvents {
 public:
  // Null when no one listens; each method checks it, since refusals arrive here straight from the
  // socket layer even then.
  HostEvents* target = nullptr;  // not owned

  void Joined(Handle, std::string_view nickname, std::string_view address) override {
    if (target) target->Joined(nickname, address);
  }
  void Departed(Handle, std::string_view nickname, DepartReason reason) override {
    // Only kLeave and kClosed count as orderly. A reason added to DepartReason later is told as
    // dropped unless it is named here too.
    const bool dropped = reason != DepartReason::kLeave && reason != DepartReason::kClosed;
    if (target) target->Departed(nickname, DepartReasonName(reason), dropped);
  }
  void Refused(std::string_view address, std::string_view reason) override {
    if (target) target->Refused(address, reason);
  }
};

}  // namespace

struct HostSession::Impl {
  explicit Impl(Notices& n) : notices(n), server(ServerSocket1, n) {}

  Notices& notices;
  TServerSocket ServerSocket1;
  ChatServer server;
  EventsInWords events;
  std::unique_ptr<RoomAnnouncer> announcer;  // while the room is announced
  std::string bind_address;                  // what Listen bound; empty: every address
  HistoryOptions history_options;
  std::string history_file;          // empty: the lines stay in memory
  std::string history_folder;        // set: one file per port in it
  std::unique_ptr<History> history;  // from Listen on

  // Opens the store once, before the first connection, when the port is
  // known.
  void OpenHistory() {
    if (history) return;
    const std::string file = history_folder.empty()
                                 ? history_file
                                 : PortHistoryFile(history_folder, ServerSocket1.LocalPort());
    if (history_options.keep == 0 || file.empty()) {
      history = std::make_unique<MemoryHistory>(history_options.keep);
    } else {
      history = SqliteHistory::Open(file, history_options.keep, [this](const std::string& text) {
        notices.MessageBox(Utf8ToCp950(text));
      });
    }
    server.SetHistory(history.get(), history_options);
  }

  // The count the announcement shows follows every list that goes out.
  void UpdateAnnouncement() {
    if (announcer) announcer->SetMemberCount(static_cast<int>(server.Members().LiveCount()));
  }
};

HostSession::HostSession(Notices& notices) : impl_(std::make_unique<Impl>(notices)) {
  Impl& d = *impl_;
  d.ServerSocket1.OnClientRead = [&d](TCustomWinSocket& socket, std::string_view bytes) {
    RunHandler(d.notices, [&] { d.server.ServerSocket1ClientRead(socket, bytes); });
  };
  // Goes through SocketError(), which brings its own RunHandler, so that server and client errors
  // take one path.
  d.ServerSocket1.OnClientError = [this](Handle handle, TErrorEvent kind, FailureCause cause,
                                         int& error_code) {
    SocketError(handle, kind, cause, error_code);
  };
  d.ServerSocket1.OnClientConnect = [&d](TCustomWinSocket& socket) {
    RunHandler(d.notices, [&] { d.server.ServerSocket1ClientConnect(socket); });
  };
  d.ServerSocket1.OnClientDisconnect = [&d](TCustomWinSocket& socket) {
    RunHandler(d.notices, [&] { d.server.ServerSocket1ClientDisconnect(socket); });
  };
  // A refused connection never reaches the server core, so it is told to the observer directly.
  d.ServerSocket1.OnRefused = [&d](const std::string& address, std::string_view reason) {
    d.events.Refused(address, reason);
  };
  // This handler is process-wide and refers to `d`, hence the destructor has to take it back.
  SetEventFailureHandler(
      [&d](const std::exception& failure) { d.notices.ErrorBox(FailureText(failure)); });
  // The online lists of one pass go out once, after its reads; the whole
  // lists that wait for their interval go when it is over. A precise timer:
  // a coarse one may come early, before the lists are due.
  const auto send_pending = [&d] {
    // The lists go first, then the announced count is read from the same member table.
    RunHandler(d.notices, [&] { d.server.SendPendingList(); });
    d.UpdateAnnouncement();
  };
  // A zero delay runs once control is back in the event loop. ServerSocket1 as context cancels a
  // waiting call when the socket is destroyed, so `d` is not used after its end.
  d.server.SetListPost(
      [&d, send_pending] { QTimer::singleShot(0, &d.ServerSocket1, send_pending); });
  d.server.SetListTimer([&d, send_pending](std::chrono::milliseconds delay) {
    QTimer::singleShot(delay, Qt::PreciseTimer, &d.ServerSocket1, send_pending);
  });
}

// Runs before impl_ is destroyed, while the handler's reference is still valid.
HostSession::~HostSession() { SetEventFailureHandler(nullptr); }

void HostSession::Listen(int port, const std::string& bind_address) {
  impl_->ServerSocket1.SetPort(port);
  impl_->ServerSocket1.SetBindAddress(bind_address);
  impl_->ServerSocket1.SetActive(true);
  impl_->bind_address = bind_address;
  // Connections are accepted from the event loop only, after this.
  impl_->OpenHistory();
}

void HostSession::SetLimits(const ServerLimits& limits) {
  impl_->server.SetLimits(limits);
  impl_->ServerSocket1.SetLimits(limits);
}

void HostSession::SetEvents(HostEvents* events) {
  impl_->events.target = events;
  impl_->server.SetEvents(events ? &impl_->events : nullptr);
}

bool HostSession::Listening() const { return impl_->ServerSocket1.Active(); }

int HostSession::LocalPort() const { return impl_->ServerSocket1.LocalPort(); }

void HostSession::SetSelfClient(const ClientSession* client) {
  impl_->ServerSocket1.SetSelfClient(client ? &client->Socket() : nullptr);
}

// `error_code` is passed on by reference, so what the server core writes to it reaches the caller.
void HostSession::SocketError(Handle handle, TErrorEvent kind, FailureCause cause,
                              int& error_code) {
  RunHandler(impl_->notices,
             [&] { impl_->server.ServerSocket1ClientError(handle, kind, cause, error_code); });
}

void HostSession::Announce(const std::string& nickname, AnnounceLog log) {
  // Only where others can join: a room on loopback is not announced, one on
  // a single address is announced on that address's interface.
  const RoomReach reach = RoomReachOf(impl_->bind_address);
  if (!reach.announced) {
    impl_->announcer.reset();
    if (log) log(false, reach.reason);
    return;
  }
  impl_->announcer = std::make_unique<RoomAnnouncer>();
  if (log) {
    QObject::connect(impl_->announcer.get(), &RoomAnnouncer::reported,
                     [log = std::move(log)](bool trouble, const QString& line) {
                       log(trouble, line.toStdString());
                     });
  }
  impl_->announcer->Start(Shown(nickname), static_cast<quint16>(LocalPort()),
                          static_cast<int>(impl_->server.Members().LiveCount()),
                          reach.interface_index);
}

void HostSession::SetHistory(const HistoryOptions& options, const std::string& file) {
  impl_->history_options = options;
  impl_->history_file = file;
  impl_->history_folder.clear();
}

void HostSession::SetHistoryFolder(const HistoryOptions& options, const std::string& folder) {
  impl_->history_options = options;
  impl_->history_file.clear();
  impl_->history_folder = folder;
}

void HostSession::ClearHistory() {
  // Before Listen() no store is open, so lines kept in a file by an earlier run stay there.
  if (impl_->history) impl_->server.ClearHistory();
}

void HostSession::EndRoom() {
  if (!Listening()) return;
  RunHandler(impl_->notices, [&] { impl_->server.CloseRoom(); });
}

std::string DesktopHistoryFolder() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  return QFile::encodeName(folder).toStdString();
}

}  // namespace chat
