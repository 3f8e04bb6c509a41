"""The virtual machine and the far ends of its two serial devices.

QEMU (TCG, no KVM, no disk, no network) boots the kernel with:
  ttyS0   a 16550 whose far end is a host pseudo-terminal ("uart");
  ttyS1   a 16550 for the kernel console and the guest's control lines
          (a Unix socket here);
  ttyUSB0 an FTDI adapter (usb-serial on qemu-xhci, socket 1) whose far end
          is a host pseudo-terminal ("usb"); pulled out and put back over
          QMP, in socket 3 and socket 1 in turn.
  ttyUSB1 its twin (socket 2): the same serial number, plugged in all along.
"""

import ctypes
import json
import os
import select
import signal
import socket
import subprocess
import termios
import threading
import time
import tty


class MachineError(Exception):
    pass


def _die_with_parent():
    # A runner killed on timeout takes its machine with it.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class FarEnd:
    """The host's end of one device: everything the guest sends lands in a buffer.

    A reader thread takes bytes as they come, with the time the last one
    arrived, unless held: then the device's output backs up into the guest.
    The USB adapter's end is never held: QEMU writes to it with a blocking
    call, so an unread end would stop the whole machine.
    """

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.fd)
        self.cond = threading.Condition()
        self.data = bytearray()
        self.last_at = 0.0
        self.held = False
        self.closed = False
        self.streaming = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        self.streamer = None

    def _read(self):
        while not self.closed:
            with self.cond:
                held = self.held
            if held:
                time.sleep(0.01)
                continue
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            except OSError:
                time.sleep(0.01)  # no one on QEMU's side yet
                continue
            with self.cond:
                self.data += chunk
                self.last_at = time.monotonic()
                self.cond.notify_all()

    def take(self, n, timeout):
        """The first n bytes received, removed; fewer only on timeout."""
        end = time.monotonic() + timeout
        with self.cond:
            while len(self.data) < n:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            got = bytes(self.data[:n])
            del self.data[:n]
            return got, self.last_at

    def drain(self, quiet):
        """Discards what came, until nothing has come for `quiet` seconds; returns the count."""
        count = 0
        while True:
            with self.cond:
                count += len(self.data)
                self.data.clear()
                self.cond.wait(quiet)
                if not self.data:
                    return count

    def hold(self, on):
        with self.cond:
            self.held = on

    def send(self, data):
        end = time.monotonic() + 10
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.fd, view)
                view = view[n:]
            except BlockingIOError:
                if time.monotonic() > end:
                    raise MachineError(f"{self.path} takes no more bytes")
                select.select([], [self.fd], [], 0.05)

    def stream(self, on):
        """Starts or stops 64 bytes every 5 ms towards the guest; what the line cannot take is dropped."""
        if on and not self.streaming:
            self.streaming = True
            self.streamer = threading.Thread(target=self._stream, daemon=True)
            self.streamer.start()
        elif not on and self.streaming:
            self.streaming = False
            self.streamer.join()
            termios.tcflush(self.fd, termios.TCOFLUSH)  # nothing of it for the next plug

    def _stream(self):
        block = bytes(range(64))
        while self.streaming:
            try:
                os.write(self.fd, block)
            except OSError:
                pass
            time.sleep(0.005)

    def close(self):
        self.closed = True
        self.streaming = False
        self.thread.join()
        if self.streamer:
            self.streamer.join()
        os.close(self.fd)


class Machine:
    def __init__(self, workdir, kernel, initrd, append, log_path, qemu="qemu-system-x86_64"):
        self.workdir = workdir
        qmp_path = os.path.join(workdir, "qmp.sock")
        ctl_path = os.path.join(workdir, "ctl.sock")
        cmd = [
            qemu, "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-machine", "pc", "-accel", "tcg", "-m", "512", "-smp", "1",
            "-kernel", kernel, "-initrd", initrd, "-append", append,
            "-chardev", "pty,id=uart", "-serial", "chardev:uart",
            "-chardev", f"socket,id=ctl,path={ctl_path},server=on,wait=off",
            "-serial", "chardev:ctl",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", "pty,id=usbchr", "-device", self.USB_DEVICE,
            "-chardev", "pty,id=twinchr", "-device", self.TWIN_DEVICE,
            "-qmp", f"unix:{qmp_path},server=on,wait=off",
            "-S",  # stopped until the far ends are open
        ]
        self.log = open(log_path, "wb")
        self.ends = {}
        self.events = []
        self.plugs = 0
        try:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log,
                                         stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        except OSError as e:
            self.log.close()
            raise MachineError(f"cannot run {qemu}: {e}")
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    # A serial number of its own, as a real FTDI adapter has: QEMU's default
    # is made from the USB port, and a device put back lands on the next port.
    USB_DEVICE = "usb-serial,id=ftdi,bus=xhci.0,port=1,chardev=usbchr,serial=PJVM0001"
    # Its twin, plugged in all along: the same serial number, as clone
    # adapters and adapters of one batch often have. Never pulled.
    TWIN_DEVICE = "usb-serial,id=twin,bus=xhci.0,port=2,chardev=twinchr,serial=PJVM0001"
    # Where the adapter goes back: another socket, then its first one, in turn.
    PLUG_PORTS = ("3", "1")

    def _start(self):
        qmp_path = os.path.join(self.workdir, "qmp.sock")
        ctl_path = os.path.join(self.workdir, "ctl.sock")
        self.qmp = self._connect(qmp_path)
        self.qmp_file = self.qmp.makefile("rwb", buffering=0)
        self._qmp_line()  # greeting
        self.command("qmp_capabilities")
        for chardev in self.command("query-chardev"):
            label, name = chardev["label"], chardev["filename"]
            ends = {"uart": "uart", "usbchr": "usb", "twinchr": "twin"}
            if label in ends and name.startswith("pty:"):
                # Open at once: usb-serial attaches only once its far end is open.
                self.ends[ends[label]] = FarEnd(name[4:])
        if set(self.ends) != {"uart", "usb", "twin"}:
            raise MachineError("QEMU named no pseudo-terminal for the devices")
        self.ctl = self._connect(ctl_path)
        self.ctl_buf = bytearray()
        self.command("cont")

    def _connect(self, path):
        end = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                raise MachineError(f"QEMU exited with {self.proc.returncode}")
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                return s
            except OSError:
                s.close()
                if time.monotonic() > end:
                    raise MachineError(f"QEMU opened no socket at {path}")
                time.sleep(0.05)

    def _qmp_line(self):
        line = self.qmp_file.readline()
        if not line:
            raise MachineError("QEMU closed its monitor")
        return json.loads(line)

    def command(self, name, **args):
        msg = {"execute": name}
        if args:
            msg["arguments"] = args
        self.qmp_file.write(json.dumps(msg).encode() + b"\n")
        while True:
            reply = self._qmp_line()
            if "event" in reply:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise MachineError(f"{name}: {reply['error'].get('desc')}")
            return reply.get("return")

    def wait_event(self, name, timeout):
        end = time.monotonic() + timeout
        while True:
            for e in self.events:
                if e["event"] == name:
                    self.events.remove(e)
                    return e
            left = end - time.monotonic()
            if left <= 0:
                raise MachineError(f"no {name} event from QEMU")
            self.qmp.settimeout(left)
            try:
                self.events.append(self._qmp_line())
            except socket.timeout:
                pass
            finally:
                self.qmp.settimeout(None)

    def unplug(self):
        # QEMU 7.2 dies (SIGSEGV) when bytes reach usb-serial's chardev while
        # the device is being deleted. So the machine is paused for the pull
        # and the stream stopped there: the guest still sees the adapter go
        # while bytes come in, and nothing reaches the chardev meanwhile.
        self.command("stop")
        try:
            self.ends["usb"].stream(False)
            self.command("device_del", id="ftdi")
            self.wait_event("DEVICE_DELETED", 30)
        finally:
            self.command("cont")

    def plug(self):
        kind, rest = self.USB_DEVICE.split(",", 1)
        args = dict(kv.split("=", 1) for kv in rest.split(","))
        args["port"] = self.PLUG_PORTS[self.plugs % len(self.PLUG_PORTS)]
        self.plugs += 1
        self.command("device_add", driver=kind, **args)

    def read_line(self, timeout):
        """The next line from the guest's control port, or None at timeout or exit."""
        end = time.monotonic() + timeout
        while b"\n" not in self.ctl_buf:
            left = end - time.monotonic()
            ready, _, _ = select.select([self.ctl], [], [], max(left, 0))
            if not ready:
                return None
            got = self.ctl.recv(65536)
            if not got:
                return None
            self.ctl_buf += got
        line, _, rest = self.ctl_buf.partition(b"\n")
        self.ctl_buf = bytearray(rest)
        return line.decode(errors="replace").rstrip("\r")

    def rest(self, timeout=3.0):
        """What the control port still held after a failure (a panic, the guest's exit)."""
        out = bytearray(self.ctl_buf)
        end = time.monotonic() + timeout
        try:
            while time.monotonic() < end:
                ready, _, _ = select.select([self.ctl], [], [], 0.2)
                if ready:
                    got = self.ctl.recv(65536)
                    if not got:
                        break
                    out += got
                elif self.proc.poll() is not None:
                    break
        except OSError:
            pass
        return out.decode(errors="replace")

    def write_line(self, text):
        self.ctl.sendall(text.encode() + b"\n")

    def stop(self):
        for end in self.ends.values():
            end.close()
        self.ends = {}
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
