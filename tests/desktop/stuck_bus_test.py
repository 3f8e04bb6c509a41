#!/usr/bin/python3
"""The real console when the accessibility bus's launcher never answers.

Run under dbus-run-session. Starts Xvfb, the AT-SPI bus, pjsim as COM1 and
pjconsole with the launcher stopped: the startup message still comes, after
the console's bounded wait, and once the launcher answers at last the
console is on the bus like any other.
"""

import time

from desktop import START_TEXT, Tree, check, run_on_desktop, wait_for


def run(desk):
    port_dir, _ = desk.start_sim("COM1")
    with desk.bus_launcher_held():
        started = time.monotonic()
        console = desk.start_console(port_dir)
        box = wait_for(lambda: desk.find_window("pjconsole"),
                       "the startup message while the launcher does not answer", 30)
        check(box is not None,
              f"the startup message shows without the bus ({time.monotonic() - started:.1f} s)")
        check(console.poll() is None, "the console runs")
    tree = Tree(console.pid)
    alert = wait_for(lambda: tree.find("alert"), "the startup message in the tree", 20)
    check(tree.find("label", START_TEXT, alert) is not None,
          "once the launcher answers, the startup message is readable")


if __name__ == "__main__":
    run_on_desktop(run)
