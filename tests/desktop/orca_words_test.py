#!/usr/bin/python3
"""What Orca speaks of a reply line in the console started with --explain.

Run under dbus-run-session, as orca_test.py. The projector (pjsim, in
standby) refuses SOUND MUTE ON; as the reply's line arrives in the focused
pane, Orca must speak the line and its meaning together.
"""

import sys

from desktop import CAPTION, Desktop, Tree, arguments, check, finish, wait_for
from orca_test import Orca

REFUSAL = " A2 12 01 60 02 02 0D 26    refused SOUND MUTE ON: the power is off"


def main():
    args = arguments()
    with Desktop(args) as desk:
        orca = Orca(desk)
        try:
            run(desk, orca)
        except Exception:
            print("--- Orca said:\n" + "\n".join(orca.utterances()), file=sys.stderr)
            raise
        print("Orca said:\n  " + "\n  ".join(orca.utterances()))
    finish()


def run(desk, orca):
    port_dir, _ = desk.start_sim("COM1")
    console = desk.start_console(port_dir, ["--explain"])
    tree = Tree(console.pid)

    orca.wait_said("alert pjconsole", "Orca to present the startup message", 20)
    orca.set_mark()
    desk.key("Return")
    orca.wait_said("reply pane", "Orca to present the window and the focused pane", 10)
    frame = wait_for(lambda: tree.find("frame", CAPTION), "the window as a frame", 10)
    pane = tree.find("text", "reply pane", frame)

    def pane_text():
        text = pane.get_text(0, -1)
        return text if "\n" in text else None

    # Pressed through its action: the focus stays in the pane.
    orca.set_mark()
    tree.press(tree.find("push button", "SOUND MUTE ON", frame))
    text = wait_for(pane_text, "the reply in the pane", 10, tree.pump)
    check(text == REFUSAL + "\n", f"the pane holds the refusal with its meaning: {text!r}")
    said = orca.wait_said("refused SOUND MUTE ON", "Orca to read the reply's line", 10, tree.pump)
    check(any("A2 12 01 60 02 02 0D 26" in u and "the power is off" in u for u in said),
          f"Orca speaks the line with its meaning: {said}")

if __name__ == "__main__":
    main()
