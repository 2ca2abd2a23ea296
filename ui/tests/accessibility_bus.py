# SPDX-License-Identifier: MIT
"""The chat program read over the accessibility bus (AT-SPI), as a screen
reader reads it: every control that takes the focus has a name, in the
connection dialog and in the chat window; the chat window is a frame; and a
new chat line reaches the bus as one insertion that holds that line alone.

Run by accessibility-bus.sh inside a private X server and session bus:
    accessibility_bus.py CHATROOM WORKDIR
"""

import os
import socket
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

# Anything here takes well under a second; the deadline leaves room for a
# loaded machine running many tests at once.
DEADLINE_S = 30


def fail(text):
    print("accessibility-bus: " + text, file=sys.stderr)
    sys.exit(1)


def pump(until, what):
    """Runs the bus's events until until() is true, or fails naming what."""
    context = GLib.MainContext.default()
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        if until():
            return
        time.sleep(0.02)
    fail("timed out waiting for " + what)


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def describe(node):
    return "%s %r" % (node.getRoleName(), node.name)


class Program:
    def __init__(self, binary, work):
        self.commands = os.path.join(work, "commands")
        open(self.commands, "w").close()
        self.out = open(os.path.join(work, "out"), "w+")
        env = dict(os.environ)
        env.update({
            "CHATROOM_AUTOMATION": self.commands,
            "QT_QPA_PLATFORM": "xcb",
            # Qt's bridge is on whatever the desktop's settings say.
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "XDG_DATA_HOME": os.path.join(work, "data"),
            # No Avahi daemon of the machine's is asked.
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(work, "no-bus"),
            "LANG": "zh_TW.UTF-8",
        })
        self.process = subprocess.Popen([binary, "--no-announce"], env=env,
                                        stdout=self.out, stderr=subprocess.STDOUT)

    def send(self, *lines):
        with open(self.commands, "a", encoding="utf-8") as commands:
            for line in lines:
                commands.write(line + "\n")

    def printed(self, text):
        self.out.flush()
        with open(self.out.name, encoding="utf-8", errors="replace") as out:
            return text in out.read()

    def stop(self):
        self.process.kill()
        self.process.wait()


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:  # an application that went meanwhile
            continue
    return None


def window(app, role):
    for i in range(app.childCount):
        child = app.getChildAtIndex(i)
        if child is not None and child.getRole() == role and \
                child.getState().contains(pyatspi.STATE_SHOWING):
            return child
    return None


def unnamed_focusable(top):
    found = []
    for node in walk(top):
        states = node.getState()
        if states.contains(pyatspi.STATE_FOCUSABLE) and states.contains(pyatspi.STATE_SHOWING) \
                and not node.name.strip():
            found.append(describe(node))
    return found


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main():
    binary, work = sys.argv[1], sys.argv[2]
    program = Program(binary, work)
    problems = []
    try:
        pid = program.process.pid
        pump(lambda: application(pid) is not None, "the program on the bus")
        app = application(pid)
        pump(lambda: window(app, pyatspi.ROLE_DIALOG) is not None, "the connection dialog")
        problems += ["dialog: " + d for d in unnamed_focusable(window(app, pyatspi.ROLE_DIALOG))]

        port = free_port()
        program.send("local-address 127.0.0.1", "type Form2.NAME 阿明",
                     "click Form2.RadioButton2", "type Form2.PORT %d" % port,
                     "click Form2.Button1", "echo in the room")
        pump(lambda: program.printed("in the room"), "the room")
        pump(lambda: window(app, pyatspi.ROLE_FRAME) is not None, "the chat window as a frame")
        frame = window(app, pyatspi.ROLE_FRAME)
        problems += ["chat window: " + d for d in unnamed_focusable(frame)]
        log = next((n for n in walk(frame) if n.name == "聊天紀錄"), None)
        if log is None:
            fail("the log is not on the bus by its name")
        pump(lambda: "已連線到" in log.queryText().getText(0, -1), "the log's first lines")

        changes = []

        def heard(event):
            if event.source == log:
                changes.append((event.type, event.detail1, event.any_data))

        pyatspi.Registry.registerEventListener(heard, "object:text-changed")
        try:
            length = log.queryText().characterCount
            program.send("type Form1.TALK 收到，簡報我來準備", "enter Form1.TALK")
            pump(lambda: changes and "收到，簡報我來準備" in str(changes[-1][2]), "the new line")
            time.sleep(0.3)  # anything that comes with it
            pump(lambda: True, "the rest")
        finally:
            pyatspi.Registry.deregisterEventListener(heard, "object:text-changed")
        if len(changes) != 1 or not changes[0][0].startswith("object:text-changed:insert"):
            problems.append("the new line came as %r" % changes)
        else:
            _, at, text = changes[0]
            line = text.strip("\n\u2029")
            if at != length or "\n" in line or not line.endswith("[站長]:說: 收到，簡報我來準備"):
                problems.append("the insertion at %d (log %d) holds %r" % (at, length, text))
    finally:
        program.stop()
    if problems:
        fail("\n  ".join(["what a screen reader gets is wrong:"] + problems))
    print("accessibility-bus: every focusable control named; a new line is one insertion")


if __name__ == "__main__":
    main()
