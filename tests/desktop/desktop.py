"""A private desktop for the console: Xvfb, the AT-SPI bus, optionally openbox.

Run the tests under dbus-run-session: the session bus is theirs alone.
"""

import argparse
import contextlib
import ctypes
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

START_TEXT = "Тестовая утилита для NEC Projector VTxx-LTxx\nАвтор: Ворнилаев"
CAPTION = "  test NEC Projector VTxx-LTxx"
SCREEN = (1024, 768)
CLIENT_SIZE = (329, 197)
# Where the window's outer corner goes: centred as the client's size alone.
CENTRED = ((SCREEN[0] - CLIENT_SIZE[0]) // 2, (SCREEN[1] - CLIENT_SIZE[1]) // 2)

# Each control's accessible role and name (None: any) and its place in the
# window's client area: x, y, width, height.
CONTROLS = [
    ("text", "reply pane", (8, 8, 193, 130)),
    ("push button", "SOUND MUTE ON", (207, 8, 113, 18)),
    ("combo box", None, (8, 144, 193, 21)),
    ("status bar", None, (0, 178, 329, 19)),
    ("push button", "PICTURE MUTE ON", (207, 55, 113, 17)),
    ("push button", "PICTURE MUTE OFF", (207, 78, 113, 19)),
    ("push button", "SOUND MUTE OFF", (207, 32, 113, 17)),
    ("push button", "on", (207, 142, 25, 25)),
    ("push button", "off", (295, 142, 25, 25)),
]

_failures = []


def _die_with_parent():
    # A test killed on timeout takes its desktop with it.
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        _failures.append(what)
    return ok


def finish():
    if _failures:
        print(f"{len(_failures)} check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("all checks passed")


def wait_for(predicate, what, timeout=10.0, pump=None):
    """Returns predicate's first true value; fails the test after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        if pump:
            pump()
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.05)


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--console", required=True)
    parser.add_argument("--sim", required=True)
    return parser.parse_args()


def run_on_desktop(run):
    """A test's whole course: run(desk) on a private desktop, then the verdict."""
    with Desktop(arguments()) as desk:
        run(desk)
    finish()


class Desktop:
    def __init__(self, args, window_manager=False):
        self.args = args
        self.dir = tempfile.TemporaryDirectory(prefix="pjdesk.")
        # Debian's stock configuration, in a copy that set_theme can change.
        self.wm_config = os.path.join(self.dir.name, "rc.xml")
        self.procs = []
        self._start_x()
        # Qt and libatspi find the accessibility bus through the session bus.
        self.bus_launcher = self._spawn(["/usr/libexec/at-spi-bus-launcher",
                                         "--launch-immediately"], "atspi.log")
        wait_for(self._a11y_bus_up, "the AT-SPI bus")
        if window_manager:
            self._start_window_manager()

    def _start_window_manager(self):
        # A loaded machine can make openbox slow to take the screen, and a
        # start that failed leaves nothing to wait for: two more starts a
        # second apart, then the logs with the failure.
        with open("/etc/xdg/openbox/rc.xml") as stock, open(self.wm_config, "w") as copy:
            copy.write(stock.read())
        for attempt in (1, 2, 3):
            if attempt > 1:
                time.sleep(1)
            wm = self._spawn(["openbox", "--sm-disable", "--config-file", self.wm_config],
                             f"openbox{attempt}.log")
            try:
                wait_for(lambda: wm.poll() is not None or
                         "window id" in self.xprop_root("_NET_SUPPORTING_WM_CHECK"),
                         "openbox to manage the screen", 30)
            except TimeoutError:
                self.dump_logs()
                raise
            if wm.poll() is None:
                return
        self.dump_logs()
        raise RuntimeError("openbox did not start")

    @contextlib.contextmanager
    def bus_launcher_held(self):
        """Stops the accessibility bus's launcher for the body: what asks it
        for the bus gets no answer until the body ends. The bus itself (its
        own process) and what is already on it go on."""
        os.kill(self.bus_launcher.pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(self.bus_launcher.pid, signal.SIGCONT)

    def set_theme(self, name):
        """Has the running openbox draw its frames in another theme."""
        with open(self.wm_config) as f:
            config = f.read()
        config, count = re.subn(r"(<theme>\s*<name>)[^<]*(</name>)", rf"\g<1>{name}\g<2>", config)
        if count != 1:
            raise RuntimeError("no theme name in the openbox configuration")
        with open(self.wm_config, "w") as f:
            f.write(config)
        subprocess.run(["openbox", "--reconfigure"], check=True)

    def _log(self, name):
        return open(os.path.join(self.dir.name, name), "wb")

    def _spawn(self, argv, log, env=None, **kw):
        proc = subprocess.Popen(argv, stdout=self._log(log), stderr=subprocess.STDOUT, env=env,
                                preexec_fn=_die_with_parent, **kw)
        self.procs.append(proc)
        return proc

    def _start_x(self):
        read_end, write_end = os.pipe()
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                 "1024x768x24", "-nolisten", "tcp"],
                                pass_fds=[write_end], stderr=self._log("xvfb.log"),
                                preexec_fn=_die_with_parent)
        self.procs.append(proc)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        os.environ["DISPLAY"] = ":" + number
        # A client can still be turned away just after the number is out
        # (openbox once failed twice in a row to open the display there).
        wait_for(self._display_up, "the X server to take clients", 30)

    @staticmethod
    def _display_up():
        return subprocess.run(["xdpyinfo"], capture_output=True).returncode == 0

    @staticmethod
    def _a11y_bus_up():
        # The bus daemon is asked first whether the launcher started here has
        # its name: a call to the name before then has the session bus start
        # a second launcher, and the two race for the name.
        owned = subprocess.run(["dbus-send", "--session", "--print-reply",
                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
                               capture_output=True, text=True)
        if "boolean true" not in owned.stdout:
            return False
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                            "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                           capture_output=True, text=True)
        return r.returncode == 0

    def start_sim(self, name="COM1"):
        """Starts pjsim; returns (port directory, pty slave path)."""
        log = os.path.join(self.dir.name, "pjsim.log")
        proc = subprocess.Popen([self.args.sim, "--name", name], stdout=open(log, "wb"),
                                stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        self.procs.append(proc)

        def first_line():
            with open(log) as f:
                line = f.readline()
            return line.strip() if line.endswith("\n") else None

        port_dir = wait_for(first_line, "pjsim to start")
        pty = os.readlink(os.path.join(port_dir, name))
        return port_dir, pty

    def start_console(self, port_dir, options=(), extra_env=None, log="console"):
        env = dict(os.environ, PJCONSOLE_PORT_DIR=port_dir, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   QT_ACCESSIBILITY="1", **(extra_env or {}))
        env.pop("QT_QPA_PLATFORM", None)  # the program's own choice: X11 here
        # A loaded machine's Xvfb has turned a client away even after it took
        # xdpyinfo (seen once under the sanitizer stage): a console that could
        # not reach the display at all is started again, as openbox is.
        for attempt in range(1, 4):
            name = f"{log}.log" if attempt == 1 else f"{log}{attempt}.log"
            proc = self._spawn([self.args.console, *options], name, env=env)
            try:
                proc.wait(1)
            except subprocess.TimeoutExpired:
                return proc
            with open(os.path.join(self.dir.name, name), errors="replace") as f:
                if "could not connect to display" not in f.read():
                    return proc
        return proc

    @staticmethod
    def xprop_root(prop):
        return subprocess.run(["xprop", "-root", prop], capture_output=True, text=True).stdout

    @staticmethod
    def xprop(window, prop):
        return subprocess.run(["xprop", "-id", str(window), prop], capture_output=True,
                              text=True).stdout

    @staticmethod
    def windows_of(prop_output):
        """Window ids listed by an xprop WINDOW property, in order."""
        return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", prop_output.split("#", 1)[-1])]

    @staticmethod
    def find_window(name):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                           capture_output=True, text=True)
        ids = r.stdout.split()
        return int(ids[0]) if ids else None

    @staticmethod
    def client_geometry(window):
        """The client window's x, y, width, height on the screen (xwininfo's
        absolute corner, the server's own translation of the window's origin).
        Not `xdotool getwindowgeometry` nor `wmctrl -lG`: under a reparenting
        manager they count the client's offset in the frame twice."""
        out = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True,
                             text=True).stdout

        def field(label):
            return int(re.search(label + r":\s+(-?\d+)", out).group(1))

        return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                field("Height"))

    def frame_extents(self, window):
        """The manager's frame around the window: left, right, top, bottom."""
        return tuple(int(v) for v in re.findall(r"\d+", self.xprop(window, "_NET_FRAME_EXTENTS")
                                                  .split("=", 1)[-1]))

    @staticmethod
    def key(*keys, window=None):
        argv = ["xdotool", "key"]
        if window is not None:
            argv += ["--window", str(window)]
        subprocess.run(argv + list(keys), check=True)

    # `with Desktop(args) as desk:` shows the logs when the body fails and
    # closes the desktop in any case.
    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is not None and issubclass(kind, Exception):
            self.dump_logs()
        self.close()
        return False

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.dir.cleanup()

    def dump_logs(self):
        for name in sorted(os.listdir(self.dir.name)):
            if not os.path.isfile(os.path.join(self.dir.name, name)):
                continue
            with open(os.path.join(self.dir.name, name), errors="replace") as f:
                lines = f.read().strip().splitlines()
            if len(lines) > 200:  # a debug log: its end tells
                lines = [f"[... {len(lines) - 200} lines]"] + lines[-200:]
            if lines:
                text = "\n".join(lines)
                print(f"--- {name}\n{text}", file=sys.stderr)


class Tree:
    """The console's accessible tree, read through libatspi."""

    def __init__(self, pid):
        import gi

        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, GLib

        self.Atspi = Atspi
        self.GLib = GLib
        self.pid = pid

    def pump(self):
        context = self.GLib.MainContext.default()
        while context.iteration(False):
            pass

    def app(self):
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == self.pid:
                    return app
            except Exception:  # an application that went away meanwhile
                pass
        return None

    def find(self, role, name=None, root=None):
        """The first node of the role (and name) below root, depth first."""
        start = root if root is not None else self.app()
        if start is None:
            return None
        stack = [start]
        while stack:
            node = stack.pop()
            try:
                if node.get_role_name() == role and (name is None or node.get_name() == name):
                    return node
                stack.extend(reversed([node.get_child_at_index(i)
                                       for i in range(node.get_child_count())]))
            except Exception:
                pass
        return None

    def children(self, node):
        return [node.get_child_at_index(i) for i in range(node.get_child_count())]

    def extents(self, node):
        e = node.get_extents(self.Atspi.CoordType.SCREEN)
        return (e.x, e.y, e.width, e.height)

    def placement(self, desk, window):
        """Whether the window and every control are, for AT-SPI, where the X
        server shows them; returns that and what was compared."""
        x, y, w, h = desk.client_geometry(window)
        frame = self.find("frame", CAPTION)
        if frame is None:
            return False, "the window is not in the tree"
        got = [self.extents(frame)]
        want = [(x, y, w, h)]
        for role, name, (cx, cy, cw, ch) in CONTROLS:
            node = self.find(role, name, frame)
            got.append(self.extents(node) if node is not None else None)
            want.append((x + cx, y + cy, cw, ch))
        wrong = [(g, v) for g, v in zip(got, want) if g != v]
        return not wrong, (f"the window and its {len(CONTROLS)} controls where the screen shows "
                           f"them, the window at {want[0]}; wrong, as (accessible, on screen): "
                           f"{wrong[:3]}{' ...' if len(wrong) > 3 else ''}")

    def check_placement(self, desk, window, where):
        """Checks the placement once it has had time to settle: a placement
        that stays wrong fails, one the program catches up with does not."""
        try:
            wait_for(lambda: self.placement(desk, window)[0], f"the extents {where}", 3)
        except TimeoutError:
            pass
        ok, what = self.placement(desk, window)
        return check(ok, f"{what} ({where})")

    def press(self, node):
        node.do_action(0)
