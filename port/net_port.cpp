/*
 * Turns port names and URLs into network targets, and opens and closes sockets to them. A name is
 * resolved to a path, which is parsed as a URL or, failing that, read as a symbolic link whose
 * text is parsed the same way. Connecting is left to DialNetTarget, and no state is kept between
 * calls.
 */
#include "net_port.h"

#include "net_connect.h"
#include "port_names.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<TNetTarget> ParseNetTarget(const std::string& url) {
  TNetTarget t;
  std::string rest;
  if (url.rfind("tcp://", 0) == 0) {
    t.kind = TNetTarget::kRaw;
    rest = url.substr(6);
  } else if (url.rfind("rfc2217://", 0) == 0) {
    t.kind = TNetTarget::kRfc2217;
    rest = url.substr(10);
  } else {
    return std::nullopt;
  }
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    // For "[::1]:4001" close is 4, so the host is the 3 characters from 1, "::1", and the port
    // starts at 6.
    const std::size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return std::nullopt;
    t.host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    t.host = rest.substr(0, colon);
    // A bare IPv6 address is ambiguous with its port: brackets are required.
    if (t.host.find(':') != std::string::npos) return std::nullopt;
    port = rest.substr(colon + 1);
  }
  // The explicit length 5 keeps the NUL and the space after it in the set; without it the string
  // would end at the NUL.
  if (t.host.empty() || t.host.find_first_of(std::string("/[]\0 ", 5)) != std::string::npos)
    return std::nullopt;
  // AllDigits refuses an empty port, so front() is valid here; the five-digit cap keeps stoul from
  // throwing, and barring a leading zero also bars port 0.
  if (!AllDigits(port) || port.size() > 5 || port.front() == '0') return std::nullopt;
  if (std::stoul(port) > 65535) return std::nullopt;
  t.port = port;
  return t;
}

std::optional<TNetTarget> NetTargetAt(const std::string& path) {
  if (auto t = ParseNetTarget(path)) return t;
  char buf[1024];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink cuts a long target without an error, so a result that fills the buffer is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return ParseNetTarget(std::string(buf, static_cast<std::size_t>(n)));
}

std::optional<TNetTarget> NetTargetOfPort(const std::string& name) {
  const std::optional<std::string> path = ResolvePortName(name);
  if (!path) return std::nullopt;
  return NetTargetAt(*path);
}

int ConnectNetTarget(const TNetTarget& target, std::chrono::milliseconds limit) {
  return DialNetTarget(target, limit);
}

void CloseNetSocket(int& fd) {
  if (fd < 0) return;
  // With nothing left to send a plain close says goodbye; with bytes queued for
  // a peer that stopped reading, that goodbye would wait behind them, and a
  // device server would keep the port taken meanwhile: reset instead.
  int queued = 0;
  // A failed query counts as data queued, so it leads to a reset too.
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued > 0) {
    // Linger on with a zero timeout makes close drop the queue and send a reset.
    linger drop{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
  }
  ::close(fd);
  fd = -1;
}
