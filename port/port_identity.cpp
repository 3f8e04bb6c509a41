#include "port_identity.h"

#include "serial_link.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kDefaultSysfs = "/sys/class/tty";

bool Exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A sysfs attribute's value without its line end; empty when there is none.
std::string Attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string value;
  std::getline(in, value);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\n' || value.back() == '\r')) {
    value.pop_back();
  }
  return value;
}

// The identity of tty (a name under sysfsRoot) when it is a USB adapter's port.
std::optional<TPortIdentity> UsbIdentity(const std::string& tty, const std::string& sysfsRoot) {
  const fs::path link = fs::path(sysfsRoot) / tty / "device";
  if (!Exists(link)) return std::nullopt;  // most ttys have no device: one cheap call
  std::error_code ec;
  const fs::path device = fs::canonical(link, ec);
  if (ec) return std::nullopt;
  // usb-serial ports number themselves within their interface; cdc-acm has one.
  const std::string port = Attribute(device / "port_number");
  std::string interface;
  for (fs::path dir = device; dir.has_relative_path() && dir.filename() != "devices";
       dir = dir.parent_path()) {
    if (interface.empty() && Exists(dir / "bInterfaceNumber")) {
      interface = Attribute(dir / "bInterfaceNumber");
    }
    if (!Exists(dir / "idVendor")) continue;
    TPortIdentity id;
    id.usb = Attribute(dir / "idVendor") + ":" + Attribute(dir / "idProduct");
    id.serial = Attribute(dir / "serial");
    id.place = dir.string();
    id.port = "if" + interface + "-port" + (port.empty() ? "0" : port);
    return id;
  }
  return std::nullopt;
}

bool IsTwin(const TPortIdentity& identity, const std::string& place) {
  return std::find(identity.twins.begin(), identity.twins.end(), place) != identity.twins.end();
}

// Calls f(tty, identity) for each USB adapter's port under sysfsRoot.
template <typename F>
void ForEachUsbPort(const std::string& sysfsRoot, F f) {
  DIR* dir = ::opendir(sysfsRoot.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    const std::string tty = e->d_name;
    if (tty == "." || tty == "..") continue;
    if (const auto id = UsbIdentity(tty, sysfsRoot)) f(tty, *id);
  }
  ::closedir(dir);
}

TPortIdentity IdentityOf(const std::string& name, const std::optional<std::string>& path,
                         const std::string& sysfsRoot) {
  TPortIdentity id;
  id.name = name;
  if (!path) return id;
  // Through the links a name may be (a port directory's entry, /dev/serial/by-id)
  // to the device node, whose name is the tty's name in sysfs.
  std::error_code ec;
  fs::path node = fs::weakly_canonical(*path, ec);
  if (ec) node = *path;
  if (node.parent_path() != "/dev") return id;
  const std::string tty = node.filename();
  if (!Exists(fs::path(sysfsRoot) / tty / "device")) return id;  // a pty, a virtual console
  if (auto usb = UsbIdentity(tty, sysfsRoot)) {
    NoteTwins(*usb, sysfsRoot);
    return *usb;
  }
  id.name = node.string();  // a built-in port keeps its name whatever COMn points to later
  return id;
}

std::optional<std::string> Find(const TPortIdentity& identity,
                                const std::optional<std::string>& namePath,
                                const std::string& sysfsRoot) {
  if (identity.usb.empty()) {
    struct stat st;
    if (!namePath || ::stat(namePath->c_str(), &st) != 0) return std::nullopt;
    return namePath;
  }
  std::vector<std::pair<std::string, std::string>> found;  // tty, place
  ForEachUsbPort(sysfsRoot, [&](const std::string& tty, const TPortIdentity& id) {
    if (id.usb != identity.usb || id.port != identity.port) return;
    // Without a serial number only the place tells; with one, an adapter
    // that was there beside the held one is another, whatever it says.
    const bool same = identity.serial.empty()
                          ? id.serial.empty() && id.place == identity.place
                          : id.serial == identity.serial && !IsTwin(identity, id.place);
    if (same) found.emplace_back(tty, id.place);
  });
  if (found.size() > 1) {
    // Serial numbers that are not unique: only the place can tell them apart.
    std::erase_if(found, [&](const auto& f) { return f.second != identity.place; });
  }
  if (found.size() != 1) return std::nullopt;
  return "/dev/" + found.front().first;
}

// The path an open descriptor was opened at, as the kernel tells it.
std::string DescriptorPath(int fd) {
  std::error_code ec;
  const fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : path.string();
}

// "FTDI FT232R USB UART, USB 0403:6001, serial A50285BI, /dev/ttyUSB0".
std::string DescribeUsb(const TPortIdentity& id, const std::string& node) {
  std::string text;
  for (const char* attribute : {"manufacturer", "product"}) {
    const std::string value = Attribute(fs::path(id.place) / attribute);
    if (value.empty()) continue;
    text += text.empty() ? value : " " + value;
  }
  if (!text.empty()) text += ", ";
  text += "USB " + id.usb;
  if (!id.serial.empty()) text += ", serial " + id.serial;
  return text + ", " + node;
}

}  // namespace

TOpenedDevice DeviceOfDescriptor(int fd, const std::string& name, const std::string& devCharRoot,
                                 const std::string& sysfsRoot) {
  TOpenedDevice device;
  device.identity.name = name;
  const std::string opened = DescriptorPath(fd);
  device.description = opened.empty() ? name : opened;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return device;
  // The device's own directory names the tty, whatever name led to it.
  std::error_code ec;
  const fs::path dev =
      fs::canonical(fs::path(devCharRoot) / (std::to_string(major(st.st_rdev)) + ":" +
                                             std::to_string(minor(st.st_rdev))),
                    ec);
  if (ec) return device;  // not in sysfs: a pseudo-terminal
  const std::string tty = dev.filename();
  const std::string node = "/dev/" + tty;
  if (!Exists(fs::path(sysfsRoot) / tty / "device")) return device;  // a virtual console
  if (auto usb = UsbIdentity(tty, sysfsRoot)) {
    NoteTwins(*usb, sysfsRoot);
    device.description = DescribeUsb(*usb, node);
    device.identity = std::move(*usb);
    return device;
  }
  device.identity.name = node;  // a built-in port keeps its name whatever COMn points to later
  device.description = node;
  return device;
}

void NoteTwins(TPortIdentity& identity, const std::string& sysfsRoot) {
  if (identity.usb.empty() || identity.serial.empty()) return;  // the place alone tells those
  ForEachUsbPort(sysfsRoot, [&](const std::string&, const TPortIdentity& id) {
    if (id.usb == identity.usb && id.port == identity.port && id.serial == identity.serial &&
        id.place != identity.place && !IsTwin(identity, id.place)) {
      identity.twins.push_back(id.place);
    }
  });
}

TPortIdentity PortIdentityOf(const std::string& name, const TEnvLookup& getEnv,
                             const std::string& sysfsRoot) {
  return IdentityOf(name, ResolvePortName(name, getEnv, sysfsRoot), sysfsRoot);
}

TPortIdentity PortIdentityOf(const std::string& name) {
  return IdentityOf(name, ResolvePortName(name), kDefaultSysfs);
}

std::optional<std::string> FindPortByIdentity(const TPortIdentity& identity,
                                              const TEnvLookup& getEnv,
                                              const std::string& sysfsRoot) {
  const auto path =
      identity.usb.empty() ? ResolvePortName(identity.name, getEnv, sysfsRoot) : std::nullopt;
  return Find(identity, path, sysfsRoot);
}

std::optional<std::string> FindPortByIdentity(const TPortIdentity& identity) {
  const auto path = identity.usb.empty() ? ResolvePortName(identity.name) : std::nullopt;
  return Find(identity, path, kDefaultSysfs);
}

bool ReopenPortByIdentity(TSerialLink& link, const TPortIdentity& identity) {
  const std::optional<std::string> path = FindPortByIdentity(identity);
  if (!path) return false;
  // Under the device's present name, which may differ from the one it had.
  const std::string name = std::exchange(link.CommPort, *path);
  bool opened = false;
  try {
    opened = link.OpenPort();
  } catch (const ESerialError&) {
    // Held by another program, or still settling (udev's permissions,
    // ModemManager's probe).
  }
  link.CommPort = name;
  return opened;  // a failed open holds nothing; an open link stays as it was
}
