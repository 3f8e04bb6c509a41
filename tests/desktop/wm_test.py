#!/usr/bin/python3
"""The real console under a real window manager (openbox) in Xvfb.

Run under dbus-run-session. Checks what the window asks of the manager,
what the manager then allows, stacking, the task-bar listing, closing
through the manager, and that the accessible extents match the screen
from the moment the window is shown.
"""

import os
import re
import subprocess
import termios
import threading
import time

from Xlib import X
from Xlib import display as xdisplay

from desktop import CENTRED, Desktop, Tree, arguments, check, finish, wait_for

# A theme of Debian's openbox whose title bar differs from the stock one's.
OTHER_THEME = "Bear2"

# Motif hints (MwmUtil.h).
MWM_HINTS_FUNCTIONS, MWM_HINTS_DECORATIONS = 1, 2
MWM_FUNC_ALL, MWM_FUNC_RESIZE, MWM_FUNC_MOVE = 1, 2, 4
MWM_FUNC_MINIMIZE, MWM_FUNC_MAXIMIZE, MWM_FUNC_CLOSE = 8, 16, 32
MWM_DECOR_ALL, MWM_DECOR_RESIZEH, MWM_DECOR_TITLE = 1, 4, 8
MWM_DECOR_MINIMIZE, MWM_DECOR_MAXIMIZE = 32, 64


def main():
    args = arguments()
    with Desktop(args, window_manager=True) as desk:
        port_dir, pty = desk.start_sim("COM1")
        before = line_settings(pty)
        run(desk, port_dir, pty, before)
        # Started as a desktop's launcher starts it, with a startup
        # notification id: the notification is ended once the program shows.
        # Alt+F4, the manager's own key, ends it as well.
        notices = StartupNotices()
        console, _ = start(desk, port_dir, {"DESKTOP_STARTUP_ID": STARTUP_ID})
        wait_for(lambda: f"remove: ID={STARTUP_ID}" in notices.seen(),
                 "the startup notification to be ended", 10)
        check(notices.seen() == [f"remove: ID={STARTUP_ID}"],
              f"one notice ends the launcher's startup notification: {notices.seen()}")
        desk.key("alt+F4")
        ended(desk, console, pty, before, "Alt+F4")
    finish()


def line_settings(pty):
    fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def start(desk, port_dir, extra_env=None):
    """Starts the console, answers its startup message; returns it and its window."""
    console = desk.start_console(port_dir, extra_env=extra_env)
    tree = Tree(console.pid)
    box = wait_for(lambda: tree.find("alert"), "the startup message", 20)
    tree.press(tree.find("push button", "OK", box))
    window = wait_for(lambda: desk.find_window("test NEC Projector"), "the console window")
    wait_for(lambda: window in desk.windows_of(desk.xprop_root("_NET_CLIENT_LIST")),
             "the manager to list the window")
    return console, window


STARTUP_ID = "launcher-1234-host-pjconsole-0_TIME42"


class StartupNotices:
    """The startup notification messages (_NET_STARTUP_INFO) sent to the root
    window, each put together from its 20-byte pieces."""

    def __init__(self):
        self._d = xdisplay.Display()
        self._begin = self._d.intern_atom("_NET_STARTUP_INFO_BEGIN")
        self._more = self._d.intern_atom("_NET_STARTUP_INFO")
        self._d.screen().root.change_attributes(event_mask=X.PropertyChangeMask)
        self._d.sync()
        self._lock = threading.Lock()
        self._done, self._part = [], b""
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            event = self._d.next_event()
            if event.type != X.ClientMessage or event.client_type not in (self._begin, self._more):
                continue
            data = bytes(event.data[1])
            with self._lock:
                if event.client_type == self._begin:
                    self._part = b""
                self._part += data
                if b"\0" in self._part:
                    self._done.append(self._part.split(b"\0")[0].decode(errors="replace"))
                    self._part = b""

    def seen(self):
        with self._lock:
            return list(self._done)


def atoms(desk, window, prop):
    return set(re.findall(r"_[A-Z_]+", desk.xprop(window, prop).split("=", 1)[-1]))


def run(desk, port_dir, pty, before):
    console, window = start(desk, port_dir)
    tree = Tree(console.pid)
    placed(desk, tree, window)

    # What the window asks: move and close, a title; no resizing, no
    # minimise or maximise.
    raw = desk.xprop(window, "_MOTIF_WM_HINTS")
    fields = [int(v, 0) for v in re.findall(r"0x[0-9a-f]+|\d+", raw.split("=", 1)[-1])]
    check(len(fields) == 5, f"Motif hints set: {raw.strip()}")
    if len(fields) == 5:
        flags, functions, decorations = fields[:3]
        check(flags & MWM_HINTS_FUNCTIONS and flags & MWM_HINTS_DECORATIONS,
              "Motif hints give functions and decorations")
        check(functions & (MWM_FUNC_MOVE | MWM_FUNC_CLOSE) == MWM_FUNC_MOVE | MWM_FUNC_CLOSE
              and not functions & (MWM_FUNC_ALL | MWM_FUNC_RESIZE | MWM_FUNC_MINIMIZE
                                   | MWM_FUNC_MAXIMIZE),
              f"functions: move and close only ({functions:#x})")
        check(decorations & MWM_DECOR_TITLE
              and not decorations & (MWM_DECOR_ALL | MWM_DECOR_RESIZEH | MWM_DECOR_MINIMIZE
                                     | MWM_DECOR_MAXIMIZE),
              f"decorations: title, no resize handle, no minimise or maximise box "
              f"({decorations:#x})")

    # What the manager allows.
    allowed = atoms(desk, window, "_NET_WM_ALLOWED_ACTIONS")
    check("_NET_WM_ACTION_CLOSE" in allowed, "the manager allows closing")
    denied = allowed & {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                        "_NET_WM_ACTION_MAXIMIZE_VERT"}
    check(not denied, f"the manager allows neither resizing nor maximising {sorted(denied)}")

    # Listed for the task bar, and above the ordinary windows.
    state = atoms(desk, window, "_NET_WM_STATE")
    check("_NET_WM_STATE_SKIP_TASKBAR" not in state, "not kept off the task bar")
    check("_NET_WM_STATE_ABOVE" in state, "state: above")
    other = desk._spawn(["xlogo", "-geometry", "400x400+300+200"], "xlogo.log")
    logo = wait_for(lambda: desk.find_window("^xlogo$"), "an ordinary window")
    wait_for(lambda: logo in desk.windows_of(desk.xprop_root("_NET_CLIENT_LIST")),
             "the manager to list the ordinary window")
    subprocess.run(["xdotool", "windowactivate", str(logo)])
    wait_for(lambda: desk.windows_of(desk.xprop_root("_NET_ACTIVE_WINDOW")) == [logo],
             "the ordinary window to be active")
    stacking = desk.windows_of(desk.xprop_root("_NET_CLIENT_LIST_STACKING"))
    check(stacking.index(window) > stacking.index(logo),
          "the console stays above the ordinary window activated over it")
    other.terminate()

    # In use the line runs at 19200 baud; closing through the manager
    # (_NET_CLOSE_WINDOW) ends the program and gives the line back.
    during = line_settings(pty)
    check(during[4] == termios.B19200, "the console set the line to 19200 baud")
    subprocess.run(["wmctrl", "-i", "-c", str(window)], check=True)
    ended(desk, console, pty, before, "_NET_CLOSE_WINDOW")


def placed(desk, tree, window):
    """The accessible extents are where the X server shows the window and its
    controls from the moment it is shown, after the manager moves it and after
    the manager draws another frame around it; nothing else happens between."""
    x, y, _, _ = desk.client_geometry(window)
    left, _, top, _ = desk.frame_extents(window)
    check((x - left, y - top) == CENTRED, f"the window's corner centred at {CENTRED} "
          f"(client at {x}, {y} in a frame {left}, {top})")
    tree.check_placement(desk, window, "as shown")

    where = desk.client_geometry(window)
    subprocess.run(["wmctrl", "-i", "-r", str(window), "-e", "0,40,60,-1,-1"], check=True)
    wait_for(lambda: desk.client_geometry(window) != where, "the manager to move the window")
    tree.check_placement(desk, window, "moved by the manager")

    extents = desk.frame_extents(window)
    desk.set_theme(OTHER_THEME)
    wait_for(lambda: desk.frame_extents(window)[2] != extents[2],
             "the manager to draw a frame with another title height")
    tree.check_placement(desk, window, f"in a frame {desk.frame_extents(window)}, was {extents}")


def ended(desk, console, pty, before, how):
    start = time.monotonic()
    try:
        rc = console.wait(5)
    except subprocess.TimeoutExpired:
        rc = None
    took = time.monotonic() - start
    check(rc == 0, f"{how} ends the program with status 0 ({rc}, {took:.2f} s)")
    check(not os.path.exists(f"/proc/{console.pid}"), f"{how}: nothing of the program left")
    holders = [p for p in os.listdir("/proc") if p.isdigit() and holds(p, pty)]
    sim = [p.pid for p in desk.procs if p.args[0] == desk.args.sim]
    check(all(int(p) in sim for p in holders), f"{how}: only the simulator holds {pty} {holders}")
    check(line_settings(pty) == before, f"{how}: line settings back as before")


def holds(pid, path):
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                return True
        except OSError:
            pass
    return False


if __name__ == "__main__":
    main()
