#!/usr/bin/python3
"""The projector module run by the real ansible-playbook against pjsim.

Check mode first (changed reported, only queries reach the projector), then
a real run (changed), a second run (not changed), and a fault and a port
that will not open as failed tasks.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None

QUERY_FRAMES = {"00 85 00 00 01 01 87", "00 81 00 00 00 81", "00 88 00 00 00 88",
                "03 8A 00 00 00 8D", "00 89 00 00 00 89"}


class Sim:
    """One pjsim on a pseudo-terminal, its link named in the port folder."""

    def __init__(self, folder, name, *options):
        self.log = os.path.join(folder, name + ".log")
        self.link = os.path.join(folder, "ports", name)
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(
                [ARGS.sim, "--port-dir", os.path.join(folder, "ports"), "--name", name,
                 "--warmup-ms", "300", "--cooldown-ms", "300", *options],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        end = time.monotonic() + 20
        while not os.path.islink(self.link):
            if time.monotonic() > end or self.proc.poll() is not None:
                raise RuntimeError("pjsim %s did not start: %s" % (name, self.read()))
            time.sleep(0.02)

    def read(self):
        with open(self.log) as f:
            return f.read()

    def received(self):
        """The frames pjsim received, as hex."""
        return [line.split(" rx ", 1)[1].strip() for line in self.read().splitlines()
                if " rx " in line]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class ProjectorModule(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pj-ansible-")
        os.mkdir(os.path.join(self.dir, "ports"))
        self.sims = []

    def tearDown(self):
        for s in self.sims:
            s.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def sim(self, name, *options):
        s = Sim(self.dir, name, *options)
        self.sims.append(s)
        return s

    def play(self, task, *flags):
        """Runs one task on localhost; returns the task's result."""
        book = os.path.join(self.dir, "play.yml")
        with open(book, "w") as f:
            f.write("- hosts: localhost\n  gather_facts: false\n  environment:\n"
                    "    PJCONSOLE_PORT_DIR: %s\n  tasks:\n    - projector:\n"
                    % os.path.join(self.dir, "ports"))
            for key, value in task.items():
                f.write("        %s: %s\n" % (key, value))
            f.write("        pjsend: %s\n" % ARGS.pjsend)
        # The minimal callback (in ansible-core itself) prints each result as
        # "host | STATUS => {json}".
        env = dict(os.environ, ANSIBLE_LIBRARY=ARGS.modules, ANSIBLE_STDOUT_CALLBACK="minimal",
                   ANSIBLE_LOCALHOST_WARNING="false", ANSIBLE_INVENTORY_UNPARSED_WARNING="false",
                   ANSIBLE_NOCOLOR="1", ANSIBLE_HOME=os.path.join(self.dir, "ansible-home"),
                   ANSIBLE_PYTHON_INTERPRETER="/usr/bin/python3",
                   LC_ALL="C.UTF-8")  # Ansible refuses to run without a UTF-8 locale
        run = subprocess.run(["ansible-playbook", "-i", "localhost,", "-c", "local", book,
                              *flags], env=env, capture_output=True, text=True, timeout=300)
        head, _, result = run.stdout.partition("localhost | ")
        status, _, result = result.partition(" => ")
        try:
            out = json.loads(result)
        except ValueError:
            self.fail("ansible-playbook said no result: %s %s" % (run.stdout, run.stderr))
        out.setdefault("failed", status.startswith("FAILED"))
        out["shown_diff"] = head  # what --diff printed before the result
        return out

    def test_check_mode_then_change_then_nothing_to_change(self):
        hall = self.sim("HALL")
        task = {"port": "HALL", "power": "on", "picture_mute": "false", "sound_mute": "true"}

        checked = self.play(task, "--check", "--diff")
        self.assertFalse(checked.get("failed"), checked)
        self.assertTrue(checked["changed"])
        self.assertEqual(checked["commands"], ["power-on", "sound-mute-on"])
        self.assertIn('-    "power": "standby"', checked["shown_diff"])
        self.assertIn('+    "power": "on"', checked["shown_diff"])
        asked = hall.received()
        self.assertTrue(asked)
        self.assertTrue(set(asked) <= QUERY_FRAMES, asked)  # no command went out

        first = self.play(task)
        self.assertFalse(first.get("failed"), first)
        self.assertTrue(first["changed"])
        self.assertEqual(first["power"], "on")
        self.assertTrue(first["sound_mute"])
        self.assertFalse(first["picture_mute"])
        self.assertIn("lamp_hours", first)
        self.assertEqual(first["name"], "PJSIM")

        second = self.play(task)
        self.assertFalse(second.get("failed"), second)
        self.assertFalse(second["changed"], second)
        self.assertEqual(second["commands"], [])

        # YAML's off is a boolean: taken as the power's off.
        off = self.play({"port": "HALL", "power": "off"})
        self.assertTrue(off["changed"], off)
        self.assertEqual(off["power"], "standby")

    def test_a_fault_and_a_port_that_will_not_open_fail_the_task(self):
        self.sim("LAB", "--fault", "fan", "--fault", "lamp_end_of_life")
        faulty = self.play({"port": "LAB"})
        self.assertTrue(faulty.get("failed"), faulty)
        self.assertIn("fan", faulty["msg"])
        self.assertEqual(faulty["faults"], ["fan", "lamp_end_of_life"])

        missing = self.play({"port": "NOWHERE", "power": "on"})
        self.assertTrue(missing.get("failed"), missing)
        self.assertEqual(missing.get("error"), "no_such_port", missing)
        self.assertIn("NOWHERE", missing["msg"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--pjsend", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--modules", required=True)
    ARGS, rest = parser.parse_known_args()
    if shutil.which("ansible-playbook") is None:
        if os.environ.get("CI"):
            sys.exit("ansible-playbook is missing (Debian's ansible-core)")
        print("ansible-playbook is missing: skipped")
        sys.exit(0)
    unittest.main(argv=[sys.argv[0]] + rest)
