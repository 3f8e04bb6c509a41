"""The serial link on the kernel's own drivers, in a virtual machine.

Boots Debian's kernel under QEMU with a 16550 and an FTDI USB adapter, runs
vm_guest in it, and plays the projector on the devices' far ends: each
request the guest sends on its control line ("@@host ID REQUEST") is done
here and answered ("@@re ID ok ..."). Passes only when every check the guest
runs passed and it said it was done: a machine that cannot boot fails.

  vm_test.py --guest build/vm_guest --cache build/vm-cache [--only unplug,packets]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import traceback

sys.dont_write_bytecode = True  # nothing generated in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from guest_image import ImageError, build_initramfs, fetch_kernel, module_order  # noqa: E402
from machine import Machine, MachineError  # noqa: E402

BOOT_LIMIT = 300  # s until the guest says it is ready; TCG on a loaded 2-core host
QUIET_LIMIT = 180  # s without a line from the guest


class Host:
    """Does what the guest's checks ask of the far ends and the machine."""

    def __init__(self, machine):
        self.machine = machine

    def end(self, name):
        if name not in self.machine.ends:
            raise ValueError(f"no device {name}")
        return self.machine.ends[name]

    def reset(self):
        """Between checks: every far end reading again and quiet."""
        for end in self.machine.ends.values():
            end.stream(False)
            end.hold(False)
            end.drain(0.2)

    def do(self, words, received_at):
        op, args = words[0], words[1:]
        if op == "ping":
            return ""
        if op == "check":
            self.reset()
            print(f"check {' '.join(args)} ...", flush=True)
            return ""
        if op == "send":
            end = self.end(args[0])
            end.send(bytes.fromhex(args[1]))
            for gap, data in zip(args[2::2], args[3::2]):
                time.sleep(int(gap) / 1000)
                end.send(bytes.fromhex(data))
            return ""
        if op in ("take", "skip"):
            got, last_at = self.end(args[0]).take(int(args[1]), int(args[2]) / 1000)
            arrived = (last_at - received_at) * 1000
            head = (got.hex().upper() or "nothing") if op == "take" else str(len(got))
            return f"{head} {arrived:.3f}"
        if op == "drain":
            return str(self.end(args[0]).drain(int(args[1]) / 1000))
        if op == "hold":
            if args[0] == "usb":
                raise ValueError("the USB end is never held: QEMU would stop")
            self.end(args[0]).hold(args[1] == "1")
            return ""
        if op == "stream":
            self.end(args[0]).stream(args[1] == "1")
            return ""
        if op == "unplug":
            self.machine.unplug()
            return ""
        if op == "plug":
            self.machine.plug()
            return ""
        raise ValueError(f"unknown request {op}")


def arguments():
    p = argparse.ArgumentParser()
    p.add_argument("--guest", required=True, help="the vm_guest program")
    p.add_argument("--cache", required=True, help="where the kernel is kept between runs")
    p.add_argument("--only", default="", help="comma-separated check names")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    return p.parse_args()


def tail(path, lines=60):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def run(args, work):
    started = time.monotonic()
    kernel_dir = fetch_kernel(args.cache)
    modules = module_order(os.path.join(kernel_dir, "modules"))
    initrd = os.path.join(work, "initrd.cpio")
    build_initramfs(initrd, modules, args.guest, ["/dev/ttyS1"])
    # no_timer_check: on a loaded host the kernel's check of the IO-APIC timer
    # under TCG can see too few ticks and panic.
    append = "console=ttyS1 quiet panic=-1 no_timer_check"
    if args.only:
        append += f" pj.only={args.only}"
    print(f"kernel {os.path.basename(kernel_dir)}; modules "
          f"{', '.join(os.path.basename(m) for m in modules)}", flush=True)

    console_log = os.path.join(work, "console.log")
    machine = Machine(work, os.path.join(kernel_dir, "vmlinuz"), initrd, append,
                      os.path.join(work, "qemu.log"))
    launched = time.monotonic()
    host = Host(machine)
    results, infos, done, status = [], [], None, None
    ready_at = None
    try:
        with open(console_log, "w") as log:
            limit = BOOT_LIMIT
            while status is None:
                line = machine.read_line(limit)
                if line is None:
                    why = "exited" if machine.proc.poll() is not None else "went quiet"
                    raise MachineError(f"the machine {why} before the guest ended")
                log.write(line + "\n")
                log.flush()
                if "Kernel panic" in line:
                    raise MachineError("the guest's kernel panicked")
                words = line.split()
                if not words or not words[0].startswith("@@"):
                    continue
                limit = QUIET_LIMIT
                tag = words[0]
                if tag == "@@ready":
                    ready_at = time.monotonic()
                    print(f"guest ready {ready_at - launched:.1f} s after QEMU started", flush=True)
                elif tag == "@@info":
                    infos.append(" ".join(words[1:]))
                    print("  " + infos[-1], flush=True)
                elif tag in ("@@pass", "@@fail"):
                    results.append((tag == "@@pass", " ".join(words[1:])))
                    print(("ok   " if tag == "@@pass" else "FAIL ") + results[-1][1], flush=True)
                elif tag == "@@host":
                    received = time.monotonic()
                    try:
                        answer = "ok " + host.do(words[2:], received)
                    except (ValueError, IndexError, MachineError, OSError) as e:
                        answer = f"err {e}"
                    machine.write_line(f"@@re {words[1]} {answer}")
                elif tag == "@@fatal":
                    raise MachineError("guest: " + " ".join(words[1:]))
                elif tag == "@@done":
                    done = time.monotonic()
                elif tag == "@@exit":
                    status = int(words[1])
    except (MachineError, OSError) as e:
        print(f"FAIL {e}", flush=True)
        if not isinstance(e, MachineError):
            traceback.print_exc(file=sys.stdout)
        with open(console_log, "a") as log:
            log.write(machine.rest())
        print(f"QEMU: {'running' if machine.proc.poll() is None else machine.proc.returncode}")
        print("--- guest console (last lines) ---\n" + tail(console_log), flush=True)
        print("--- qemu ---\n" + tail(os.path.join(work, "qemu.log")), flush=True)
        return False
    finally:
        machine.stop()

    passed = sum(1 for ok, _ in results if ok)
    failed = len(results) - passed
    problems = [f"{len(results) - passed} check(s) failed"] if failed else []
    if ready_at is None or done is None:
        problems.append("the guest did not finish")
    elif not results:
        problems.append("the guest ran no check")
    else:
        print(f"stage: {time.monotonic() - started:.1f} s (image {launched - started:.1f} s, "
              f"boot {ready_at - launched:.1f} s, checks {done - ready_at:.1f} s)")
    if status != 0:
        problems.append(f"the guest program exited with {status}")
    print(f"vm checks: {passed} passed, {failed} failed")
    if problems:
        print("FAIL " + "; ".join(problems))
        print("--- guest console (last lines) ---\n" + tail(console_log), flush=True)
    return not problems

def main():
    args = arguments()
    if shutil.which("qemu-system-x86_64") is None:
        print("FAIL qemu-system-x86_64 is not installed (Debian package qemu-system-x86): "
              "the kernel-driver stage cannot run")
        return 1
    work = tempfile.mkdtemp(prefix="pj-vm-")
    try:
        ok = run(args, work)
    except (ImageError, MachineError, OSError) as e:
        print(f"FAIL {e}")
        ok = False
    finally:
        if args.keep:
            print(f"work directory kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
