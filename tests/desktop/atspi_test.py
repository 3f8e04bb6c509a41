#!/usr/bin/python3
"""What a screen reader reads of the real console, through AT-SPI.

Run under dbus-run-session. Starts Xvfb, the AT-SPI bus, pjsim as COM1 and
pjconsole, then reads the accessible tree as assistive technology sees it.
"""

import subprocess
import time

from desktop import CAPTION, CENTRED, START_TEXT, Tree, check, run_on_desktop, wait_for

BUTTONS = ["SOUND MUTE ON", "PICTURE MUTE ON", "PICTURE MUTE OFF", "SOUND MUTE OFF", "on", "off"]


def run(desk):
    port_dir, _ = desk.start_sim("COM1")
    console = desk.start_console(port_dir)
    tree = Tree(console.pid)

    # The startup message: an alert captioned with the application title.
    box = wait_for(lambda: tree.find("alert"), "the startup message in the tree", 20)
    check(box.get_name() == "pjconsole", f"startup message named by the title: {box.get_name()!r}")
    check(tree.find("label", START_TEXT, box) is not None, "startup message text readable")
    ok = tree.find("push button", "OK", box)
    check(ok is not None, "startup message has its OK button")
    tree.press(ok)

    # The window: a frame named by its caption, with every control named.
    frame = wait_for(lambda: tree.find("frame", CAPTION), "the window as a frame", 10)
    placed(desk, tree)
    check(frame.get_description() == "посылка жестко забита", "the window's tooltip describes it")
    check(tree.find("text", "reply pane", frame) is not None, "reply pane")
    check(tree.find("combo box", "COM1", frame) is not None, "port selector reads its port")
    for name in BUTTONS:
        check(tree.find("push button", name, frame) is not None, f"button {name!r}")
    bar = tree.find("status bar", None, frame)
    panels = tree.children(bar) if bar is not None else []
    check(len(panels) == 2, f"status bar with two panels ({len(panels)})")
    if len(panels) != 2:
        return
    connection, activity = panels
    check([p.get_description() for p in panels] == ["connection", "activity"],
          "panels described by their meaning")
    # Within a tick of the connection; the activity panel is empty.
    wait_for(lambda: connection.get_name() == "connected!", "connection panel 'connected!'", 5)
    check(True, "connection panel reads 'connected!'")
    check(activity.get_name() == "", f"activity panel empty: {activity.get_name()!r}")

    # Each change of a panel's text reaches assistive technology as a name
    # change (the event names the object; its new name is read at once).
    names = []

    def on_name(event):
        if event.source in (connection, activity):
            names.append(("connection" if event.source == connection else "activity",
                          event.source.get_name()))

    listener = tree.Atspi.EventListener.new(on_name)
    listener.register("object:property-change:accessible-name")
    tree.pump()

    # A handler reads the panel's name when it runs, and the next tick (1 s)
    # empties it: press just after a tick emptied it, and should a tick still
    # come first (a busy machine), press again.
    on = tree.find("push button", "on", frame)
    tree.press(on)
    wait_for(lambda: names[-1:] == [("activity", "")], "a tick to empty the activity panel", 3,
             tree.pump)
    for attempt in range(1, 4):
        names.clear()
        tree.press(on)
        pressed = activity.get_name()  # read at once: a tick may empty it any moment
        try:
            wait_for(lambda: ("activity", "запрос отослан...") in names,
                     "the activity panel's change", 3, tree.pump)
            break
        except TimeoutError:
            if attempt == 3 or ("activity", "") not in names:
                raise
            print(f"attempt {attempt}: a tick emptied the panel before it was read", flush=True)
    check(True, "a press announces 'запрос отослан...' for the activity panel")
    check(pressed in ("запрос отослан...", ""), f"activity panel read after the press: {pressed!r}")
    wait_for(lambda: names[-1:] == [("activity", "")], "the tick to empty the activity panel",
             3, tree.pump)
    check(activity.get_name() == "", "after a tick the activity panel is empty again")

    # A port that does not open: the error box, read as an alert.
    field = tree.find("text", None, tree.find("combo box", None, frame))
    field.grab_focus()  # as a screen reader moves the focus
    time.sleep(0.2)
    desk.key("ctrl+a", "C", "O", "M", "9")
    error = wait_for(lambda: tree.find("alert"), "the error box", 10)
    check(error.get_name() == "pjconsole", f"error box named by the title: {error.get_name()!r}")
    check(tree.find("label", "Ошибка открытия порта.", error) is not None,
          "error box reads 'Ошибка открытия порта.'")
    ok = tree.find("push button", "OK", error)
    check(ok is not None, "error box has its OK button")
    tree.press(ok)
    wait_for(lambda: ("connection", "not connected...") in names,
             "the connection panel's change to 'not connected...'", 3, tree.pump)
    check(connection.get_name() == "not connected...", "connection panel reads 'not connected...'")
    listener.deregister("object:property-change:accessible-name")


def placed(desk, tree):
    """Without a manager the window itself is centred, and the accessible
    extents are where the X server shows it, also after another client moved it."""
    window = wait_for(lambda: desk.find_window("test NEC Projector"), "the console window")
    x, y, _, _ = desk.client_geometry(window)
    check((x, y) == CENTRED, f"the window centred at {CENTRED} ({x}, {y})")
    tree.check_placement(desk, window, "as shown")
    subprocess.run(["xdotool", "windowmove", str(window), "40", "60"], check=True)
    wait_for(lambda: desk.client_geometry(window)[:2] == (40, 60), "the window to move")
    tree.check_placement(desk, window, "moved")


if __name__ == "__main__":
    run_on_desktop(run)
