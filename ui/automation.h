// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include "ui/boxes.h"

class QWidget;

namespace chat {

class TForm1;
class TForm2;

// Drives the two windows from a command file, for tests of the whole program
// and for screenshots. It does only what a user does (type, select, press,
// close) and prints what a user sees. Active only when the environment
// variable CHATROOM_AUTOMATION names the file; otherwise the program never
// creates it.
//
// The file is read as it grows (polled every 20 ms, and once as the event
// loop starts, before the dialog shows), so a driver may append commands while
// the program runs. One command a line, UTF-8; blank lines and
// lines starting with '#' are skipped. Widgets are named FORM.CONTROL, e.g.
// Form2.NAME, Form1.TALK:
//
//   type W TEXT        focus the line edit W, select all and type TEXT (may be empty)
//   paste W TEXT       put TEXT on the clipboard ("\n" and "\r" in it stand for LF
//                      and CR) and press Ctrl+V in W
//   trigger Form1.A    trigger the menu action A (ReconnectNow, StopReconnecting)
//   click W            click the button or radio button W
//   enter W            focus W and press Enter in it
//   close Form1|Form2  close the window as its close box (or the window manager) does
//   print W            print "print W N", then N lines "| TEXT": the lines of a
//                      Memo1, the rows of a ListBox1, the text of a line edit or
//                      the caption of a group box
//   title Form1|Form2  print "title FORM TEXT": the window's title
//   echo TEXT          print TEXT (a driver's mark that what came before is done)
//   grab Form1|Form2 FILE  save a PNG picture of the window (FILE may hold blanks)
//   grab-titled Form1|Form2 FILE  the same under a drawn title bar with the
//                      window's icon and title
//   rooms Form2        print "rooms N", then N lines "| TEXT": the rows of the
//                      dialog's drop-down of rooms as it would open now; a row
//                      that cannot be picked as "| (disabled) TEXT"
//   pick-room Form2 N  pick row N (from 1) of that drop-down, as a click on it
//   grab-rooms FILE    save a PNG picture of the dialog with its drop-down of
//                      rooms open (FILE may hold blanks)
//   open-rooms Form2   open the drop-down of rooms as a click on its button does
//   where W            print "where W 1", then "| ID X Y WIDTH HEIGHT": the native
//                      id of the window that holds W (0 while W is hidden) and W's
//                      place in that window, so that a driver can ask the display
//                      where W really is; W may also be Form1, Form2 or
//                      Form2.RoomMenu
//   focus-elsewhere    activate a window of another program (a small window of
//                      the automation's own): the chat window is no longer active
//   activate Form1|Form2  activate the window, as a click on it would
//   active Form1|Form2 print "active FORM yes" or "active FORM no"
//   local-address A    pin the dialog's local host address to A and bind the server
//                      to A only (tests keep all traffic on loopback with 127.0.0.1)
//
// While active, the boxes print "box error: TEXT" or "box message: TEXT" and
// return at once, as if the user pressed OK straight away; a question prints
// "box question: TEXT" and is answered with its button that goes ahead. Failures of the
// automation itself go to stderr as "automation: ...".
class Automation : public QObject, private Boxes {
  Q_OBJECT
 public:
  // Started when CHATROOM_AUTOMATION is set; nullptr otherwise. The windows
  // must outlive the returned object.
  static std::unique_ptr<Automation> StartIfRequested(TForm1& form1, TForm2& form2);

  Automation(const QString& path, TForm1& form1, TForm2& form2);
  ~Automation() override;

 private:
  // One line of the file taken apart: the command's name, its target (the
  // second word) and the rest of the line.
  struct Command {
    QString line;
    QString name;
    QString target;
    QString rest;
  };
  struct CommandRow;
  static const CommandRow kCommands[];

  void Poll();
  // Looks the line's command up in kCommands and runs it.
  void Run(const QString& line);
  QWidget* Find(const QString& name) const;
  // Form2 when `target` names it, else Form1.
  QWidget* Form(const QString& target);

  // The commands on the windows as a whole.
  void Echo(const Command& c);
  void LocalAddress(const Command& c);
  void Grab(const Command& c);   // grab and grab-titled
  void Rooms(const Command& c);  // rooms and pick-room
  void GrabRooms(const Command& c);
  void OpenRooms(const Command& c);
  void Where(const Command& c);
  void FocusElsewhere(const Command& c);
  void Activate(const Command& c);  // activate and active
  void Title(const Command& c);
  void Trigger(const Command& c);
  void Close(const Command& c);
  // The commands on one control; false when it does not apply to `widget`.
  bool Type(const Command& c, QWidget* widget);
  bool Paste(const Command& c, QWidget* widget);
  bool Click(const Command& c, QWidget* widget);
  bool Enter(const Command& c, QWidget* widget);
  bool PrintControl(const Command& c, QWidget* widget);

  // Boxes
  void ShowError(QWidget* parent, const QString& caption, const QString& text) override;
  void ShowMessage(QWidget* parent, const QString& caption, const QString& text) override;
  bool Confirm(QWidget* parent, const QString& caption, const QString& text,
               const QString& action) override;

  const QString path_;
  TForm1& form1_;
  TForm2& form2_;
  QTimer timer_;
  qint64 offset_ = 0;   // bytes of the file already taken
  QByteArray pending_;  // a last line whose newline has not arrived yet
  bool busy_ = false;   // a command is running (its handler may nest the event loop)
  std::unique_ptr<QWidget> elsewhere_;  // focus-elsewhere's window
};

}  // namespace chat
