// The link below throws one text for most refusals (the console shows no
// more), so the cause is found here by asking the same questions again
// right after a failed open: does the name resolve, does the path exist,
// may we open it, who holds it, does the host name resolve.

#include "send_open.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fd_io.h"
#include "link_texts.h"
#include "net_port.h"
#include "port_names.h"
#include "uucp_lock.h"

namespace pjsend {

namespace {

constexpr std::uint32_t kBaud = 19200, kBits = 8;

TOpenResult Failed(const char* code, std::string why) {
  TOpenResult r;
  r.failure = {code, std::move(why)};
  return r;
}

// The process holding a flock on the file with this device and inode, as
// /proc/locks tells it: " (pid 42, minicom)"; empty when unknown.
std::string FlockHolder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string index, kind, mode, access, where;
    long pid = 0;
    if (!(in >> index >> kind) || kind == "->") continue;  // a blocked waiter
    if (!(in >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &inode) != 3) continue;
    if (inode != st.st_ino || makedev(major, minor) != st.st_dev || pid <= 0) continue;
    std::string name;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, name);
    std::string who = " (pid " + std::to_string(pid);
    if (!name.empty()) who += ", " + name;
    return who + ')';
  }
  return {};
}

// Why the device at path did not open, asked again as the link asks.
TOpenFailure DeviceFailure(const std::string& name, const std::string& path,
                           const std::string& thrown) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == EACCES) return {"permission", "no permission to reach " + path};
    if (::lstat(path.c_str(), &st) == 0) {
      char target[PATH_MAX] = {};
      (void)!::readlink(path.c_str(), target, sizeof target - 1);
      return {"no_such_port", name + " stands for " + target + ", which does not exist"};
    }
    if (name.find('/') == std::string::npos) return {"no_such_port", "no port has that name"};
    return {"no_such_port", path + " does not exist"};
  }
  if (thrown == link_texts::kNotCharDevice || !S_ISCHR(st.st_mode)) {
    return {"not_a_tty", path + " is not a serial port (not a character device)"};
  }
  if (HeldByUucpLock(path)) return {"busy", "held by another program (a UUCP lock file names it)"};
  int fd = RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    const int e = errno;
    if (e == EACCES || e == EPERM) {
      return {"permission", "no permission to open " + path +
                                " (is the user in the dialout group? Log in again after adding)"};
    }
    if (e == EBUSY) return {"busy", "held by another program" + FlockHolder(st)};
    if (e == ENXIO || e == ENODEV || e == ENOENT) return {"no_such_port", path + " is not there"};
    return {"failed", std::string("cannot open ") + path + ": " + std::strerror(e)};
  }
  TOpenFailure f{"failed", "the port did not open"};
  int exclusive = 0;
  if (RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    f = {"busy", "held by another program" + FlockHolder(st)};
  } else if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    f = {"busy", "held by another program (it set the exclusive flag)" + FlockHolder(st)};
  }
  CloseFd(fd);
  return f;
}

// Why a network target did not connect, given how long the try took.
TOpenFailure NetFailure(const TNetTarget& target, std::chrono::steady_clock::duration took) {
  const std::string where = target.host + " port " + target.port;
  if (took >= kConnectLimit - std::chrono::milliseconds(100)) {
    return {"timed_out", "no connection to " + where + " within " +
                             std::to_string(kConnectLimit.count() / 1000) + " s"};
  }
  // Quick: either the name did not resolve or nobody accepted. The lookup
  // answered just now, so asking again is quick too.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  if (rc == EAI_NONAME || rc == EAI_FAIL || rc == EAI_NODATA) {
    return {"name_not_found", "the host name " + target.host + " is not known"};
  }
  if (rc != 0) return {"name_not_found", "cannot look up " + target.host + ": " + gai_strerror(rc)};
  return {"refused", "connection refused by " + where};
}

// "tcp://...", "RFC2217://...": meant as a network port.
bool LooksLikeUrl(std::string_view text) {
  std::string head(text.substr(0, 10));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.rfind("tcp://", 0) == 0 || head.rfind("rfc2217://", 0) == 0;
}

}  // namespace

TOpenResult OpenForSend(const std::string& name) {
  const std::optional<std::string> path = ResolvePortName(name);
  if (!path) {
    return Failed("no_such_port",
                  name.find('/') == std::string::npos ? "no port has that name" : "no such port");
  }
  if (const std::optional<TNetTarget> target = NetTargetAt(*path)) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ConnectNetTarget(*target);
    if (fd < 0) {
      TOpenResult r;
      r.failure = NetFailure(*target, std::chrono::steady_clock::now() - start);
      return r;
    }
    try {
      TOpenResult r;
      r.port = NetTransport(*target, fd, kBaud, kBits);
      return r;
    } catch (const ESerialError& e) {
      return Failed("failed", e.what());
    }
  }
  char target[PATH_MAX] = {};
  (void)!::readlink(path->c_str(), target, sizeof target - 1);
  if (LooksLikeUrl(*path) || LooksLikeUrl(target)) {
    return Failed("bad_url", "not a network port: tcp://HOST:PORT or rfc2217://HOST:PORT");
  }
  try {
    TOpenResult r;
    r.port = OpenTransport(*path, kBaud, kBits);
    if (r.port) return r;
    return Failed("failed", "the port did not open");
  } catch (const ESerialError& e) {
    TOpenResult r;
    r.failure = DeviceFailure(name, *path, e.what());
    return r;
  } catch (const std::exception& e) {
    return Failed("failed", e.what());
  }
}

std::optional<std::string> PortKey(const std::string& name) {
  const std::optional<std::string> path = ResolvePortName(name);
  if (!path) return std::nullopt;
  if (const std::optional<TNetTarget> target = NetTargetAt(*path)) {
    std::string host = target->host;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::string(target->kind == TNetTarget::kRaw ? "tcp://" : "rfc2217://") + host + ' ' +
           std::to_string(std::atoi(target->port.c_str()));
  }
  char real[PATH_MAX];
  if (::realpath(path->c_str(), real) == nullptr) return std::nullopt;
  return std::string(real);
}

}  // namespace pjsend
