"""What the virtual machine boots: Debian's own kernel and a small initramfs.

The kernel comes from the package that linux-image-amd64 points to, fetched
with apt-get download and unpacked into a cache in the build tree (only the
kernel image and the USB modules are kept; nothing goes into the host's
/boot). The initramfs holds busybox, the modules the devices need, the
guest program with the libraries it links, and an init script.
"""

import os
import shutil
import subprocess
import tarfile
import tempfile

# Loaded in the order found; their dependencies are loaded before them.
MODULES = ["xhci-pci", "ftdi_sio"]
BUSYBOX = "/bin/busybox"
APPLETS = ["sh", "mount", "insmod", "poweroff", "sleep", "cat"]


class ImageError(Exception):
    pass


def _run(*cmd, cwd=None):
    return subprocess.run(cmd, cwd=cwd, check=True, capture_output=True, text=True).stdout


def kernel_package():
    """The versioned image package that linux-image-amd64 depends on, or None."""
    try:
        out = _run("apt-cache", "depends", "linux-image-amd64")
    except (OSError, subprocess.CalledProcessError):
        return None
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Depends: linux-image-"):
            return line.split(":", 1)[1].strip()
    return None


def _apt_update():
    cmd = ["apt-get", "update"]
    if os.geteuid() != 0:
        cmd = ["sudo", "-n"] + cmd
    subprocess.run(cmd, check=False, capture_output=True)


def _download(package, into):
    """Downloads the .deb; refreshes the package lists once if they are stale."""
    for attempt in range(2):
        r = subprocess.run(["apt-get", "download", package], cwd=into, capture_output=True,
                           text=True)
        debs = [f for f in os.listdir(into) if f.endswith(".deb")]
        if r.returncode == 0 and debs:
            return os.path.join(into, debs[0])
        if attempt == 0:
            _apt_update()
    raise ImageError(f"apt-get download {package} failed: {r.stderr.strip()}")


def _unpack(deb, into):
    """Keeps boot/vmlinuz-* and the modules under drivers/usb from the package."""
    feed = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
    kernel = None
    modules = os.path.join(into, "modules")
    os.makedirs(modules)
    with tarfile.open(fileobj=feed.stdout, mode="r|") as tar:
        for m in tar:
            if not m.isfile():
                continue
            name = m.name.lstrip("./")
            if name.startswith("boot/vmlinuz-"):
                kernel = os.path.join(into, "vmlinuz")
                dest = kernel
            elif "/kernel/drivers/usb/" in name and name.endswith(".ko"):
                dest = os.path.join(modules, os.path.basename(name))
            else:
                continue
            with tar.extractfile(m) as src, open(dest, "wb") as out:
                shutil.copyfileobj(src, out)
    if feed.wait() != 0 or kernel is None:
        raise ImageError(f"{deb} holds no kernel image")


def fetch_kernel(cache):
    """The directory holding vmlinuz and modules/, downloaded once per kernel version."""
    os.makedirs(cache, exist_ok=True)
    package = kernel_package()
    if package is None:
        _apt_update()
        package = kernel_package()
    if package is None:
        raise ImageError("apt-cache names no package for linux-image-amd64")
    where = os.path.join(cache, package)
    if os.path.exists(os.path.join(where, "vmlinuz")):
        return where
    work = tempfile.mkdtemp(dir=cache)
    try:
        _unpack(_download(package, work), os.path.join(work, "unpacked"))
        shutil.rmtree(where, ignore_errors=True)
        os.rename(os.path.join(work, "unpacked"), where)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return where


def _depends(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"\0depends=")
    if at < 0:
        return []
    value = data[at + 9:data.index(b"\0", at + 1)].decode()
    return [d for d in value.split(",") if d]


def module_order(modules_dir, wanted=MODULES):
    """The module files to load, each after the modules it depends on."""
    files = {f[:-3].replace("-", "_"): os.path.join(modules_dir, f)
             for f in os.listdir(modules_dir)}
    order = []

    def visit(name):
        key = name.replace("-", "_")
        if key not in files:
            raise ImageError(f"module {name} is not among {modules_dir}")
        path = files[key]
        if path in order:
            return
        for dep in _depends(path):
            visit(dep)
        order.append(path)

    for name in wanted:
        visit(name)
    return order


def shared_libraries(program):
    """The files a dynamic program loads (ldd), the loader included."""
    out = _run("ldd", program)
    libs = []
    for line in out.splitlines():
        parts = line.split()
        if "=>" in parts:
            target = parts[parts.index("=>") + 1]
            if target.startswith("/"):
                libs.append(target)
        elif parts and parts[0].startswith("/"):
            libs.append(parts[0])
    return libs


class _Cpio:
    """An uncompressed newc archive, as the kernel unpacks it into its root."""

    def __init__(self):
        self.parts = []
        self.ino = 1
        self.seen = set()

    def _entry(self, name, mode, data=b""):
        if name in self.seen:
            return
        self.seen.add(name)
        self.ino += 1
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        head = b"070701" + b"".join(b"%08X" % v for v in fields)
        self.parts.append(head + name.encode() + b"\0")
        self._pad()
        self.parts.append(data)
        self._pad()

    def _pad(self):
        size = sum(len(p) for p in self.parts)
        self.parts.append(b"\0" * (-size % 4))

    def dirs(self, path):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            self._entry("/".join(parts[:i]), 0o040755)

    def file(self, path, data, mode=0o755):
        self.dirs(os.path.dirname(path))
        self._entry(path.strip("/"), 0o100000 | mode, data)

    def symlink(self, path, target):
        self.dirs(os.path.dirname(path))
        self._entry(path.strip("/"), 0o120777, target.encode())

    def bytes(self):
        self._entry("TRAILER!!!", 0)
        return b"".join(self.parts)


def build_initramfs(out_path, modules, guest, guest_args):
    """Writes the initramfs: init loads the modules, then runs the guest and powers off."""
    cpio = _Cpio()
    for d in ("proc", "sys", "dev", "tmp", "root"):
        cpio.dirs(d)
    with open(BUSYBOX, "rb") as f:
        cpio.file("bin/busybox", f.read())
    for applet in APPLETS:
        cpio.symlink(f"bin/{applet}", "busybox")
    for lib in shared_libraries(guest):
        with open(lib, "rb") as f:
            cpio.file(lib, f.read())
    with open(guest, "rb") as f:
        cpio.file("guest/vm_guest", f.read())
    loads = []
    for path in modules:
        name = os.path.basename(path)
        with open(path, "rb") as f:
            cpio.file(f"modules/{name}", f.read(), 0o644)
        loads.append(f"insmod /modules/{name} || echo '@@fatal insmod {name} failed'")
    init = "\n".join([
        "#!/bin/sh",
        "mount -t proc proc /proc",
        "mount -t sysfs sysfs /sys",
        # No udev here: device nodes come and go with devtmpfs.
        "mount -t devtmpfs devtmpfs /dev",
        *loads,
        "export HOME=/root PATH=/bin",
        " ".join(["/guest/vm_guest"] + guest_args),
        # A sanitizer's report at exit (leaks) shows only in the status.
        'echo "@@exit $?"',
        "poweroff -f",
        "",
    ])
    cpio.file("init", init.encode())
    with open(out_path, "wb") as f:
        f.write(cpio.bytes())
