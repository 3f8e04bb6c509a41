#!/usr/bin/python3
"""What the screen reader Orca speaks of the real console.

Run under dbus-run-session. Starts Xvfb, the AT-SPI bus, a silent Orca
(orca_run.py: every utterance goes to its log), pjsim as COM1 and pjconsole
(while the bus's launcher is slow to answer), and drives Orca as its user
would, with keys. The startup message must be presented, and Orca's "read
the status bar" command (Orca+KP_Enter twice, desktop layout) must speak the
panels: the connection once connected, the activity right after a press.
A second console with no port at all must have its first window, the error
box, presented as well.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

from desktop import CAPTION, Desktop, Tree, arguments, check, finish, wait_for

STATUS_BAR_COMMAND = ["Insert+KP_Enter", "Insert+KP_Enter"]  # twice: the status bar


class Orca:
    def __init__(self, desk):
        self.log = os.path.join(desk.dir.name, "orca-debug.log")
        prefs = os.path.join(desk.dir.name, "orca-prefs")
        os.makedirs(prefs)
        launcher = os.path.join(os.path.dirname(os.path.abspath(__file__)), "orca_run.py")
        self.proc = desk._spawn(["/usr/bin/python3", launcher, self.log, prefs], "orca.log")
        self.mark = 0
        wait_for(lambda: self.spoken() or self.proc.poll() is not None, "Orca to start", 30)
        if self.proc.poll() is not None:
            raise RuntimeError(f"Orca ended at start with status {self.proc.returncode}")

    def utterances(self):
        try:
            with open(self.log, errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return re.findall(r"SPEECH OUTPUT: '(.*?)'(?:\s*voice=\w+)?\s*[\[{]", text, re.S)

    def spoken(self):
        """What Orca said since the last mark."""
        return self.utterances()[self.mark:]

    def set_mark(self):
        self.mark = len(self.utterances())

    def wait_said(self, part, what, timeout=10.0, pump=None):
        return wait_for(lambda: [u for u in self.spoken() if part in u], what, timeout, pump)


def main():
    args = arguments()
    with Desktop(args) as desk:
        orca = Orca(desk)
        try:
            run(desk, orca)
            run_without_ports(desk, orca)
        except Exception:
            print("--- Orca said:\n" + "\n".join(orca.utterances()), file=sys.stderr)
            raise
        print("Orca said:\n  " + "\n  ".join(orca.utterances()))
    finish()


def status_bar_command(desk):
    subprocess.run(["xdotool", "key", "--delay", "80"] + STATUS_BAR_COMMAND, check=True)


def start_on_slow_bus(desk, port_dir, log="console"):
    """Starts the console while the bus's launcher is slow to answer: Qt's
    bridge comes up only on its answer, and a box active before then would
    never be announced. Held until a box shows or a second after the start
    (orca_words_test starts at once)."""
    with desk.bus_launcher_held():
        console = desk.start_console(port_dir, log=log)
        try:
            wait_for(lambda: desk.find_window("pjconsole"), "a box of the console's", 1)
        except TimeoutError:
            pass
    return console


def run_without_ports(desk, orca):
    orca.set_mark()
    start_on_slow_bus(desk, tempfile.mkdtemp(dir=desk.dir.name), log="noports")
    said = orca.wait_said("Ошибка открытия порта.", "Orca to present the error box", 20)
    check(True, f"the first window of a console with no port, its error box, is presented: {said}")


def run(desk, orca):
    port_dir, _ = desk.start_sim("COM1")
    console = start_on_slow_bus(desk, port_dir)
    tree = Tree(console.pid)

    # The startup box first. Behind it, still hidden, the connection panel
    # changes at the first tick; then the user closes the box.
    orca.wait_said("alert pjconsole", "Orca to present the startup message", 20)
    # (the hidden window is not in the tree: wait well past the first tick)
    time.sleep(2.5)
    orca.set_mark()
    desk.key("Return")
    orca.wait_said("reply pane", "Orca to present the window and the focused pane", 10)
    frame = wait_for(lambda: tree.find("frame", CAPTION), "the window as a frame", 10)
    bar = tree.find("status bar", None, frame)
    connection, activity = tree.children(bar)

    check(connection.get_name() == "connected!", "the tree reads the connection 'connected!'")

    time.sleep(1)  # else Orca counts the command's KP_Enter as a repeat of Return
    orca.set_mark()
    status_bar_command(desk)
    orca.wait_said("statusbar", "Orca to read the status bar", 5)
    time.sleep(0.5)  # its panels follow
    said = orca.spoken()
    check(any("connected!" in u for u in said), f"status bar command speaks the connection: {said}")

    # Right after a press. The next tick (1 s) empties the activity panel
    # again, so press just after a tick emptied it and ask at once; should a
    # tick still come first (a busy machine), ask again.
    names = []

    def on_name(event):
        if event.source == activity:
            names.append(event.source.get_name())

    listener = tree.Atspi.EventListener.new(on_name)
    listener.register("object:property-change:accessible-name")
    tree.pump()
    on = tree.find("push button", "on", frame)
    for attempt in range(1, 4):
        tree.press(on)
        wait_for(lambda: names[-1:] == [""], "a tick to empty the activity panel", 3, tree.pump)
        names.clear()
        orca.set_mark()
        tree.press(on)
        wait_for(lambda: "запрос отослан..." in names, "the press to reach the activity panel", 2,
                 tree.pump)
        status_bar_command(desk)
        orca.wait_said("statusbar", "Orca to read the status bar", 5, tree.pump)
        tick_first = "" in names
        time.sleep(0.5)  # its panels follow
        said = orca.spoken()
        if any("запрос отослан..." in u for u in said) or not tick_first:
            break
        print(f"attempt {attempt}: a tick emptied the panel before Orca read it", flush=True)
    check(any("запрос отослан..." in u for u in said),
          f"status bar command right after a press speaks the activity: {said}")
    check(any("connected!" in u for u in said), "and the connection with it")
    listener.deregister("object:property-change:accessible-name")


if __name__ == "__main__":
    main()
