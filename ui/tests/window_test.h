// SPDX-License-Identifier: MIT
#pragma once

// What the window tests share: a base that makes both windows over a fresh
// session for every test, on real sockets over loopback, and the helpers
// that read what the windows show. The dialog is shown without a nested loop
// (QDialog::open) unless a test asks for the real modal loop; the end of the
// program is recorded instead of ending the test's event loop; boxes are
// recorded.

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDate>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTime>
#include <QTimer>
#include <QToolButton>

#include "platform/desktop_notifier.h"
#include "platform/local_host.h"
#include "platform/text_edge.h"
#include "testsupport/notification_bus.h"
#include "ui/boxes.h"
#include "ui/chat_window.h"
#include "ui/connection_dialog.h"
#include "ui/daily_log.h"
#include "ui/log_text.h"

using chat::Form1;
using chat::Form2;

namespace window_test {

inline constexpr int kWait = 5000;  // ms for anything that crosses a socket

struct Box {
  QString kind;  // "error", "message" or "question"
  QString caption;
  QString text;
};

// Records the boxes. `while_open`, when set, runs while a box "shows", as the
// nested loop of a real box would.
class RecordingBoxes : public chat::Boxes {
 public:
  QList<Box> shown;
  std::function<void()> while_open;

  void ShowError(QWidget*, const QString& caption, const QString& text) override {
    shown.append({QStringLiteral("error"), caption, text});
    if (while_open) while_open();
  }
  void ShowMessage(QWidget*, const QString& caption, const QString& text) override {
    shown.append({QStringLiteral("message"), caption, text});
    if (while_open) while_open();
  }
  // A question is recorded with its action after the text ("text\n[action]")
  // and answered with `confirm`.
  bool confirm = true;
  bool Confirm(QWidget*, const QString& caption, const QString& text,
               const QString& action) override {
    shown.append({QStringLiteral("question"), caption, text + "\n[" + action + "]"});
    if (while_open) while_open();
    return confirm;
  }
  QStringList Texts() const {
    QStringList texts;
    for (const Box& box : shown) texts << box.text;
    return texts;
  }
};

// A connection seen from the other end: everything it receives, in order.
class RawPeer : public QObject {
 public:
  explicit RawPeer(QTcpSocket* socket) : socket_(socket) {
    socket_->setParent(this);
    connect(socket_, &QTcpSocket::readyRead, this, [this] { received += socket_->readAll(); });
  }
  void Send(const QByteArray& bytes) {
    socket_->write(bytes);
    socket_->flush();
  }
  QTcpSocket* Socket() const { return socket_; }
  QByteArray received;

 private:
  QTcpSocket* socket_;
};

inline std::unique_ptr<RawPeer> ConnectPeer(quint16 port) {
  auto* socket = new QTcpSocket;
  socket->connectToHost(QHostAddress::LocalHost, port);
  if (!socket->waitForConnected(kWait)) {
    delete socket;
    return nullptr;
  }
  return std::make_unique<RawPeer>(socket);
}

inline quint16 FreePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

inline QByteArray Big5(const char* utf8) {
  return QByteArray::fromStdString(chat::Utf8ToCp950(utf8));
}

inline QStringList Rows(const QListWidget* list) {
  QStringList rows;
  for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
  return rows;
}

// The kinds of entries of the log, as their formats tell them apart.
enum class Kind { kChat, kNotice, kReplayed };

inline Kind KindOf(const QTextBlock& block) {
  const QTextCharFormat format = block.begin().fragment().charFormat();
  if (format.boolProperty(chat::TForm1::kReplayedProperty)) return Kind::kReplayed;
  return format.fontItalic() ? Kind::kNotice : Kind::kChat;
}

// The entries of the log of one kind: chat lines and notices without their
// time prefix "[HH:MM] " (and a notice without its mark), replayed lines with
// theirs (the time they were said); the continuation lines of an entry
// joined by LF with their indentation.
inline QStringList Entries(const QPlainTextEdit* memo, Kind kind) {
  static const QRegularExpression prefix(QStringLiteral("^\\[\\d\\d:\\d\\d\\] "));
  QStringList entries;
  for (QTextBlock block = memo->document()->begin(); block.isValid(); block = block.next()) {
    if (block.text().isEmpty() || KindOf(block) != kind) continue;
    QString text = block.text();
    text.replace(QChar(QChar::LineSeparator), QLatin1Char('\n'));
    if (kind != Kind::kReplayed) {
      if (!prefix.match(text).hasMatch()) return {"<entry without time prefix: " + text + ">"};
      text.remove(0, 8);
    }
    if (kind == Kind::kNotice) text.remove(0, 2);  // "＊ "
    entries << text;
  }
  return entries;
}
inline QStringList ChatLines(const QPlainTextEdit* memo) { return Entries(memo, Kind::kChat); }
inline QStringList NoticeLines(const QPlainTextEdit* memo) { return Entries(memo, Kind::kNotice); }
inline QStringList ReplayedLines(const QPlainTextEdit* memo) {
  return Entries(memo, Kind::kReplayed);
}

inline QString LastLine(const QPlainTextEdit* memo) {
  const QStringList lines = ChatLines(memo);
  return lines.isEmpty() ? QString() : lines.back();
}

inline const QString kFrom = QStringLiteral(u"  來自:");

// What the window's client says before each login: the hello of our
// extension at the version that takes private messages, with no room and no
// last line while it has had no replay.
inline const QByteArray kHello = QByteArrayLiteral("1101\r3\r\r\r\x1b");

// What the client core tells the window, made from wire text for tests that
// drive the window without a server.
//
// Chat line `line` (Big5), live; `from_host`: the server said the host said it.
inline void TellLine(std::string_view line, bool from_host = false) {
  chat::ChatLine told = chat::ParseChatLine(line);
  told.from_host = from_host;
  Form1->AppendChatLine(told);
}
// Chat line `line` (Big5), said at `time` and replayed.
inline void TellReplayed(std::string_view line, std::int64_t time) {
  chat::ChatLine told = chat::ParseChatLine(line);
  told.said_at = time;
  told.replayed = true;
  Form1->AppendChatLine(told);
}
// No row is this instance's own, or the host's.
inline constexpr int kNoRow = -1;
// The members list as whole rows (Big5), `own_row` this instance's own and
// `host_row` the one the server marks as the host's: the edits from the rows
// the window shows, as the client core works them out.
inline void TellMembers(const chat::StringList& rows, int own_row, int host_row = kNoRow) {
  std::vector<chat::MemberRow> after;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    after.push_back(chat::ParseMemberRow(rows[i]));
    after.back().is_me = int(i) == own_row;
    after.back().is_host = int(i) == host_row;
  }
  Form1->EditMembers(chat::DiffMembers(Form1->Members(), after));
}
// The rows the window shows, the server's host mark moved to `host_row`.
inline void TellHostRow(std::optional<std::size_t> host_row) {
  std::vector<chat::MemberRow> after = Form1->Members();
  for (std::size_t i = 0; i < after.size(); ++i) after[i].is_host = host_row == i;
  Form1->EditMembers(chat::DiffMembers(Form1->Members(), after));
}

}  // namespace window_test

using namespace window_test;

// Both windows over a fresh session for every test, the dialog's choices and
// the daily log in a folder of the test program's own, and neither the
// machine's Avahi daemon nor the user's desktop reachable.
class WindowTest : public QObject {
  Q_OBJECT

 protected slots:
  void initTestCase();
  void init();
  void cleanup();

 protected:
  // Both windows over a new session with `options`, in place of the old.
  void MakeWindows(const chat::ChatOptions& options);
  // Shows the chat window; the dialog comes up over it. Returns false if not.
  bool ShowWindows();
  // Shows `elsewhere` as another window of the desktop and makes it the
  // active one, as a user turning to other work. Returns false if not.
  static bool ActivateElsewhere(QWidget& elsewhere);
  // Client mode: connects to 127.0.0.1:`port` with `nickname`.
  void ConnectClient(quint16 port, const QString& nickname);
  // Server mode on a free loopback port; returns the port, 0 on failure.
  quint16 StartHost(const QString& nickname);
  // A raw server that accepts the chat window's client connection.
  std::unique_ptr<RawPeer> AcceptFrom(QTcpServer& server);
  // Client mode against `server` as sky: the accepted peer, its login read.
  std::unique_ptr<RawPeer> ConnectedPeer(QTcpServer& server);
  // Starts chatroom-server on a free loopback port with `options` added;
  // returns the port it listens on, or 0 with the reason in `error`.
  static quint16 StartChatServer(QProcess& server, const QStringList& options, QString& error);

  QTemporaryDir settings_dir_;  // the dialog's remembered choices, away from the user's
  std::unique_ptr<chat::ChatSession> session_;  // what both windows show
  RecordingBoxes boxes_;
  int modal_shows_ = 0;
  int terminations_ = 0;
};
