// SPDX-License-Identifier: MIT
#include "session/client_session.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <utility>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "client/chat_client.h"
#include "platform/client_socket.h"
#include "platform/local_host.h"
#include "platform/text_edge.h"
#include "protocol/errors.h"
#include "session/run_handler.h"

namespace chat {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Text of digits and dots is an address, never a host name to look up (a
// resolver would read "1.2.3" as 1.2.0.3).
bool LooksNumeric(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

RetryRandom SystemRandom() {
  auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [generator] { return std::uniform_real_distribution<double>(0.0, 1.0)(*generator); };
}

}  // namespace

milliseconds NextRetryDelay(milliseconds delay) { return std::min(delay * 2, kMaxRetryDelay); }

QString OutageLength(milliseconds length) {
  // To the nearest second, and never "0": an outage was seen.
  const qint64 total = std::max<qint64>(1, (length.count() + 500) / 1000);
  if (total < 60) return QCoreApplication::translate("chat::ClientSession", "%1 秒").arg(total);
  if (total < 3600) {
    return QCoreApplication::translate("chat::ClientSession", "%1 分 %2 秒")
        .arg(total / 60)
        .arg(total % 60);
  }
  return QCoreApplication::translate("chat::ClientSession", "%1 小時 %2 分")
      .arg(total / 3600)
      .arg(total % 3600 / 60);
}

namespace {

// A wait from `least` to `most` for a draw `u` in [0, 1).
milliseconds DelayBetween(milliseconds least, milliseconds most, double u) {
  const double span = static_cast<double>((most - least).count());
  return least + milliseconds(static_cast<milliseconds::rep>(std::clamp(u, 0.0, 1.0) * span));
}

}  // namespace

milliseconds FirstRetryDelay(double u) { return DelayBetween(kFirstRetryMin, kFirstRetryMax, u); }

milliseconds ClosedRoomFirstRetryDelay(double u) {
  return DelayBetween(kClosedRoomFirstRetryMin, kClosedRoomFirstRetryMax, u);
}

milliseconds JitteredDelay(milliseconds delay, double u) {
  const double factor = 1.0 - kRetryJitter + 2.0 * kRetryJitter * std::clamp(u, 0.0, 1.0);
  return milliseconds(static_cast<milliseconds::rep>(static_cast<double>(delay.count()) * factor));
}

QString DisconnectReason(FailureCause cause, int error_code) {
  switch (cause) {
    case FailureCause::kClosed:
      return QCoreApplication::translate("chat::ClientSession", "主機已關閉連線");
    case FailureCause::kRefused:
      return QCoreApplication::translate("chat::ClientSession", "連線被拒");
    case FailureCause::kUnreachable:
      return QCoreApplication::translate("chat::ClientSession", "找不到主機");
    case FailureCause::kTimeout:
      return QCoreApplication::translate("chat::ClientSession", "連線逾時");
    case FailureCause::kReset:
      return QCoreApplication::translate("chat::ClientSession", "連線被主機重設");
    case FailureCause::kSlowConsumer:
      return QCoreApplication::translate("chat::ClientSession", "送不出去的資料太多");
    case FailureCause::kOther:
      break;
  }
  return QCoreApplication::translate("chat::ClientSession", "網路錯誤（錯誤碼 %1）")
      .arg(error_code);
}

struct ClientSession::Impl {
  Impl(ClientView& v, Notices& n, ErrorHandler e)
      : view(v), notices(n), on_error(std::move(e)), client(socket, view, notices) {
    retry_timer.setSingleShot(true);
    connect_timer.setSingleShot(true);
  }

  // Sets the state; the listener hears of every change of it or of
  // `reconnecting`.
  void SetState(ConnectionState next) {
    const bool changed = state != next || reconnecting != told_reconnecting;
    state = next;
    told_reconnecting = reconnecting;
    if (changed && listener) listener->ConnectionStateChanged(next);
  }
  void Notice(const QString& text) {
    if (listener) listener->ConnectionNotice(text);
  }
  QString Target() const { return Shown(address) + ':' + QString::number(port); }

  // Opens the connection to `resolved`; throws what Open() throws.
  void StartAttempt() {
    socket.SetPort(port);
    socket.SetAddress(resolved);
    socket.Open();
    SetState(ConnectionState::kConnecting);
    if (!reconnecting) {
      Notice(QCoreApplication::translate("chat::ClientSession", "連線中… %1").arg(Target()));
    } else if (outage == Outage::kRoomClosed) {
      // The room's line stays: waiting for it is no news.
    } else if (outage == Outage::kDisconnected) {
      OutageLine(
          QCoreApplication::translate("chat::ClientSession", "重新連線中… %1").arg(Target()));
    } else {
      OutageLine(
          QCoreApplication::translate("chat::ClientSession", "連線中斷：%1；第 %2 次重新連線中…")
              .arg(outage_reason)
              .arg(tries));
    }
    connect_timer.start(connect_timeout);
  }
  // A scheduled new attempt; a failure at once counts as a failed attempt.
  void Retry() {
    ++tries;
    try {
      StartAttempt();
    } catch (const std::exception& failure) {
      socket.Close();
      Ended(Shown(FailureText(failure)));
    }
  }
  void Connected() {
    connect_timer.stop();
    client.ClientSocket1Connect();
    if (reconnecting && outage == Outage::kRoomClosed) {
      Notice(QCoreApplication::translate("chat::ClientSession", "聊天室已重新開啟，已連線到 %1")
                 .arg(Target()));
    } else if (reconnecting) {
      Notice(QCoreApplication::translate("chat::ClientSession", "已重新連線到 %1，中斷 %2")
                 .arg(Target(), OutageLength(milliseconds(outage_clock.elapsed()))));
    } else {
      Notice(QCoreApplication::translate("chat::ClientSession", "已連線到 %1").arg(Target()));
    }
    outage_told = false;
    outage = Outage::kNone;
    reconnecting = false;
    was_connected = true;
    ResetBackoff();
    SetState(ConnectionState::kConnected);
  }
  // The attempt failed or the connection ended, for `reason`.
  void Ended(const QString& reason) {
    connect_timer.stop();
    const ConnectionState was = state;
    if (!was_connected || left) {
      // Before the first connection the dialog is still up: the user tries
      // again there. After the leave the program is ending.
      reconnecting = false;
      SetState(ConnectionState::kDisconnected);
      client.ClearMembers();
      Notice((was == ConnectionState::kConnected
                  ? QCoreApplication::translate("chat::ClientSession", "連線中斷：%1")
                  : QCoreApplication::translate("chat::ClientSession", "連線失敗：%1"))
                 .arg(reason));
      return;
    }
    // Whether this end is the host's close of the room, told before it.
    const bool closed = was == ConnectionState::kConnected && client.RoomClosed();
    if (closed) {
      outage = Outage::kRoomClosed;
      first_retry = true;
      retry_delay = kClosedRoomRetryDelay;
    }
    const bool slow = outage == Outage::kRoomClosed;
    milliseconds delay;
    if (first_retry) {
      delay = slow ? ClosedRoomFirstRetryDelay(random()) : FirstRetryDelay(random());
      first_retry = false;
    } else if (slow) {
      delay = JitteredDelay(retry_delay, random());
      retry_delay = std::min(retry_delay * 2, kMaxClosedRoomRetryDelay);
    } else {
      delay = JitteredDelay(retry_delay, random());
      retry_delay = NextRetryDelay(retry_delay);
    }
    chosen_delay = delay;
    reconnecting = true;
    retry_timer.start(delay);
    // The listener hears of the end before the list empties: the members
    // did not leave, the connection did.
    SetState(ConnectionState::kDisconnected);
    client.ClearMembers();
    const qint64 wait = std::chrono::ceil<seconds>(delay).count();
    if (closed) {
      outage_clock.start();
      outage_reason = QString();
      tries = 0;
      outage_told = false;
      OutageLine(QCoreApplication::translate("chat::ClientSession",
                                             "站長已關閉聊天室；聊天室重新開啟時會自動連線"));
      return;
    }
    // A closed room is waited for without a word per try.
    if (slow) return;
    if (was == ConnectionState::kConnected) {
      // The outage starts: its line, which the attempts after it update.
      outage_clock.start();
      outage_reason = reason;
      outage = Outage::kLost;
      tries = 0;
      outage_told = false;
      OutageLine(QCoreApplication::translate("chat::ClientSession", "連線中斷：%1；%2 秒後重新連線")
                     .arg(reason)
                     .arg(wait));
      return;
    }
    if (outage == Outage::kDisconnected) {
      // The user ended the connection: no loss to tell, only the tries.
      OutageLine(QCoreApplication::translate("chat::ClientSession",
                                             "重新連線失敗 %1 次（%2），%3 秒後再試")
                     .arg(tries)
                     .arg(reason)
                     .arg(wait));
      return;
    }
    OutageLine(QCoreApplication::translate("chat::ClientSession",
                                           "連線中斷：%1；重新連線失敗 %2 次（%3），%4 秒後再試")
                   .arg(outage_reason)
                   .arg(tries)
                   .arg(reason)
                   .arg(wait));
  }
  // The line of the outage: added the first time, replaced after that.
  void OutageLine(const QString& text) {
    if (listener) listener->OutageNotice(text, !outage_told);
    outage_told = true;
  }

  // The next end starts again from a random first wait.
  void ResetBackoff() {
    first_retry = true;
    retry_delay = kFirstRetryDelay;
    chosen_delay = milliseconds(0);
  }

  ClientView& view;
  Notices& notices;
  const ErrorHandler on_error;
  ConnectionListener* listener = nullptr;
  HostResolver resolver;
  TClientSocket socket;
  ChatClient client;
  QTimer retry_timer;
  QTimer connect_timer;

  ConnectionState state = ConnectionState::kIdle;
  std::string address;   // as typed
  std::string resolved;  // dotted IPv4 of `address`
  int port = 0;
  bool was_connected = false;      // a connection was made since the latest Connect()
  bool reconnecting = false;       // a new attempt is scheduled or running after an end
  bool left = false;               // the leave went out: no new attempts
  bool told_reconnecting = false;  // `reconnecting` as the listener last heard it
  // The outage since the latest end of a made connection: how long, why, the
  // attempts so far, and whether the listener has been told its first line.
  QElapsedTimer outage_clock;
  QString outage_reason;
  int tries = 0;
  bool outage_told = false;
  // What the outage is: the connection was lost, the user ended it, or the
  // host closed the room (the attempts are slower and quiet).
  enum class Outage { kNone, kLost, kDisconnected, kRoomClosed };
  Outage outage = Outage::kNone;
  bool first_retry = true;                      // the next wait is the first after an end
  milliseconds retry_delay = kFirstRetryDelay;  // the backoff after the first wait
  milliseconds chosen_delay{0};                 // of the scheduled attempt
  RetryRandom random = SystemRandom();
  milliseconds connect_timeout = kConnectTimeout;
  // Answers of a lookup that a newer Connect() superseded are dropped.
  std::shared_ptr<int> lookup = std::make_shared<int>(0);
};

ClientSession::ClientSession(ClientView& view, Notices& notices, ErrorHandler on_error)
    : impl_(std::make_unique<Impl>(view, notices, std::move(on_error))) {
  Impl& d = *impl_;
  d.socket.OnConnect = [&d] { RunHandler(d.notices, [&] { d.Connected(); }); };
  d.socket.OnRead = [&d](std::string_view bytes) {
    RunHandler(d.notices, [&] { d.client.ClientSocket1Read(bytes); });
  };
  d.socket.OnError = [&d](Handle, TErrorEvent kind, FailureCause cause, int& error_code) {
    const int code = error_code;
    if (d.on_error) d.on_error(d.socket.SocketHandle(), kind, cause, error_code);
    if (code == kEmptyAddressError) return;  // no attempt was made
    RunHandler(d.notices, [&] { d.Ended(DisconnectReason(cause, code)); });
  };
  d.socket.OnDisconnect = [&d] {
    RunHandler(d.notices, [&] { d.Ended(DisconnectReason(FailureCause::kClosed)); });
  };
  QObject::connect(&d.retry_timer, &QTimer::timeout, [&d] { d.Retry(); });
  QObject::connect(&d.connect_timer, &QTimer::timeout, [&d] {
    d.socket.Close();
    RunHandler(d.notices, [&] { d.Ended(DisconnectReason(FailureCause::kTimeout)); });
  });
}

ClientSession::~ClientSession() = default;

void ClientSession::SetListener(ConnectionListener* listener) { impl_->listener = listener; }

void ClientSession::SetAnnounce(bool on) { impl_->client.SetAnnounce(on); }

void ClientSession::SetPrivate(bool on) { impl_->client.SetPrivate(on); }

ChatClient::PrivateResult ClientSession::SendPrivate(std::uint64_t to, std::string_view text) {
  return impl_->client.SendPrivate(to, text);
}

void ClientSession::SetResolver(HostResolver resolver) { impl_->resolver = std::move(resolver); }

void ClientSession::SetRetryRandom(RetryRandom random) { impl_->random = std::move(random); }

std::chrono::milliseconds ClientSession::RetryDelay() const {
  return impl_->retry_timer.isActive() ? impl_->chosen_delay : milliseconds(0);
}

void ClientSession::SetConnectTimeout(std::chrono::milliseconds timeout) {
  impl_->connect_timeout = timeout;
}

void ClientSession::Connect(const std::string& address, int port) {
  Impl& d = *impl_;
  d.retry_timer.stop();
  d.connect_timer.stop();
  d.was_connected = false;
  d.reconnecting = false;
  d.left = false;
  d.ResetBackoff();
  d.outage_told = false;
  d.outage = Impl::Outage::kNone;
  d.address = address;
  d.port = port;
  d.lookup = std::make_shared<int>(0);
  if (address.empty() || !d.resolver || IsDottedIPv4(address) || LooksNumeric(address)) {
    d.resolved = address;
    if (address.empty()) {
      // The error event (1110) says it; no attempt is made.
      d.socket.SetAddress(address);
      d.socket.Open();
      return;
    }
    d.StartAttempt();
    return;
  }
  d.socket.Close();
  d.SetState(ConnectionState::kConnecting);
  d.Notice(QCoreApplication::translate("chat::ClientSession", "查詢主機 %1…").arg(Shown(address)));
  d.resolver(
      address, [&d, token = std::weak_ptr<int>(d.lookup)](std::string found, QString reason) {
        if (token.expired()) return;
        if (found.empty()) {
          d.SetState(ConnectionState::kDisconnected);
          d.Notice(reason.isEmpty()
                       ? QCoreApplication::translate("chat::ClientSession", "找不到主機 %1")
                             .arg(Shown(d.address))
                       : QCoreApplication::translate("chat::ClientSession", "找不到主機 %1（%2）")
                             .arg(Shown(d.address), reason));
          return;
        }
        d.resolved = std::move(found);
        RunHandler(d.notices, [&] { d.StartAttempt(); });
      });
}

void ClientSession::Say() {
  using Kind = ChatClient::SayResult::Kind;
  const ChatClient::SayResult said = impl_->client.Button1Click();
  switch (said.kind) {
    case Kind::kSent:
      break;
    case Kind::kNotConnected:
      impl_->Notice(QCoreApplication::translate("chat::ClientSession",
                                                "尚未連線，訊息沒有送出（輸入的文字保留著）"));
      break;
    case Kind::kTooLong:
      // A character Big5 lacks (an emoji) travels as a reference of up to
      // ten bytes, so a line of a few thousand of them is already too long.
      impl_->Notice(QCoreApplication::translate(
                        "chat::ClientSession",
                        "訊息太長，沒有送出（輸入的文字保留著）：一行編碼後有 %1 位元組，"
                        "主機最多收 %2 位元組（Big5 沒有的字元，如表情符號，每個佔 6 到 10 "
                        "位元組）")
                        .arg(said.line_bytes)
                        .arg(said.max_line_bytes));
      break;
  }
}

void ClientSession::Leave() {
  Impl& d = *impl_;
  d.client.FormCloseQuery();
  d.socket.Flush();
  d.left = true;
  d.reconnecting = false;
  d.retry_timer.stop();
  d.SetState(d.state);
}

void ClientSession::Disconnect() {
  Impl& d = *impl_;
  if (d.state != ConnectionState::kConnected) return;
  d.client.FormCloseQuery();
  d.socket.Flush();
  d.socket.Close();
  d.retry_timer.stop();
  d.connect_timer.stop();
  d.reconnecting = false;
  d.retry_delay = kFirstRetryDelay;
  // Counted as an outage, should ReconnectNow() end it.
  d.outage_clock.start();
  d.outage_reason = QCoreApplication::translate("chat::ClientSession", "你中斷了連線");
  d.outage = Impl::Outage::kDisconnected;
  d.tries = 0;
  d.outage_told = false;
  d.SetState(ConnectionState::kDisconnected);
  d.client.ClearMembers();
  d.Notice(
      QCoreApplication::translate("chat::ClientSession", "已中斷與 %1 的連線").arg(d.Target()));
}

void ClientSession::ReconnectNow() {
  Impl& d = *impl_;
  if (!CanReconnect()) return;
  d.retry_timer.stop();
  d.reconnecting = true;
  d.Retry();
}

void ClientSession::StopReconnecting() {
  Impl& d = *impl_;
  if (!d.reconnecting) return;
  d.retry_timer.stop();
  d.connect_timer.stop();
  d.reconnecting = false;
  d.ResetBackoff();
  if (d.state == ConnectionState::kConnecting) d.socket.Close();
  d.SetState(ConnectionState::kDisconnected);
  d.outage_told = false;  // a later attempt starts a line of its own
  d.Notice(QCoreApplication::translate("chat::ClientSession", "已停止自動重新連線"));
}

bool ClientSession::Connected() const { return impl_->socket.Connected(); }

ConnectionState ClientSession::State() const { return impl_->state; }

bool ClientSession::Reconnecting() const { return impl_->reconnecting; }

bool ClientSession::RoomClosed() const {
  return impl_->outage == Impl::Outage::kRoomClosed && impl_->state != ConnectionState::kConnected;
}

bool ClientSession::CanReconnect() const {
  const Impl& d = *impl_;
  return d.was_connected && !d.left && d.state == ConnectionState::kDisconnected;
}

const std::string& ClientSession::Address() const { return impl_->address; }

int ClientSession::Port() const { return impl_->port; }

int ClientSession::LocalPort() const { return impl_->socket.LocalPort(); }

const TClientSocket& ClientSession::Socket() const { return impl_->socket; }

}  // namespace chat
