#!/usr/bin/python3
"""Runs the screen reader Orca for a test: silent, its log line by line.

Usage: orca_run.py LOG PREFS_DIR

Orca writes every utterance to its debug log ("SPEECH OUTPUT: '...'") before
it hands it to a speech server; here it finds none (no speech server is
started), so it speaks only into the log. Braille is off. The log is
opened line-buffered so a test can follow it while Orca runs. Orca refuses
to start while another Orca of the same user runs anywhere on the machine;
this one is private to its own session bus, so it neither looks for nor
takes the name of others.
"""

import importlib.machinery
import importlib.util
import sys


def main():
    log, prefs = sys.argv[1], sys.argv[2]
    loader = importlib.machinery.SourceFileLoader("orca_launcher", "/usr/bin/orca")
    spec = importlib.util.spec_from_loader("orca_launcher", loader)
    launcher = importlib.util.module_from_spec(spec)
    loader.exec_module(launcher)
    launcher.otherOrcas = lambda: []
    launcher.setProcessName = lambda name: False

    from orca import debug, speech

    speech.init = lambda: None  # no speech server: utterances only logged

    debug.debugLevel = debug.LEVEL_ALL
    debug.eventDebugLevel = debug.LEVEL_OFF
    debug.debugFile = open(log, "w", buffering=1)
    sys.argv = ["orca", "--disable", "braille", "--user-prefs", prefs]
    sys.exit(launcher.main())


if __name__ == "__main__":
    main()
