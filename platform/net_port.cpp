#include "net_port.h"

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

using TClock = std::chrono::steady_clock;

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The answer of one name lookup, shared with the thread that asks: the
// caller may stop waiting before it comes.
struct TLookup {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  addrinfo* result = nullptr;
  ~TLookup() {
    if (result) ::freeaddrinfo(result);
  }
};

// The addresses of the target, or null when the lookup fails or outlasts `end`.
std::shared_ptr<TLookup> Lookup(const TNetTarget& target, TClock::time_point end) {
  auto lookup = std::make_shared<TLookup>();
  std::thread asker;
  try {
    // getaddrinfo has no time limit of its own (a DNS server that does not
    // answer holds it for many seconds), so it runs where waiting is not needed.
    asker = std::thread([lookup, host = target.host, port = target.port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* res = nullptr;
      if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) res = nullptr;
      {
        std::lock_guard<std::mutex> lock(lookup->m);
        lookup->result = res;
        lookup->done = true;
      }
      lookup->cv.notify_all();
    });
  } catch (...) {
    return nullptr;
  }
  bool done;
  {
    std::unique_lock<std::mutex> lock(lookup->m);
    done = lookup->cv.wait_until(lock, end, [&] { return lookup->done; });
  }
  if (!done) {
    asker.detach();  // it frees the answer when it comes
    return nullptr;
  }
  asker.join();  // answered: the thread has only its return left
  if (!lookup->result) return nullptr;
  return lookup;
}

int MillisLeft(TClock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// One address: a connected socket, or -1.
int ConnectOne(const addrinfo& a, TClock::time_point end) {
  int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return -1;
  int r = ::connect(fd, a.ai_addr, a.ai_addrlen);
  if (r != 0 && errno == EINPROGRESS) {
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, MillisLeft(end));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) r = 0;
      break;
    }
  }
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Small packets go out at once; a peer that vanishes without a word (power
// cut, cable out) is noticed within about a minute instead of hours.
void TuneSocket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 20, interval = 5, count = 4;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  unsigned int unacked = 40000;  // ms a sent byte may wait for its acknowledgement
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked);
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
  if (t.host.empty() || t.host.find_first_of(std::string("/[]\0 ", 5)) != std::string::npos)
    return std::nullopt;
  if (!AllDigits(port) || port.size() > 5 || port.front() == '0') return std::nullopt;
  if (std::stoul(port) > 65535) return std::nullopt;
  t.port = port;
  return t;
}

std::optional<TNetTarget> NetTargetAt(const std::string& path) {
  if (auto t = ParseNetTarget(path)) return t;
  char buf[1024];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return ParseNetTarget(std::string(buf, static_cast<std::size_t>(n)));
}

std::optional<TNetTarget> NetTargetOfPort(const std::string& name) {
  const std::optional<std::string> path = ResolvePortName(name);
  if (!path) return std::nullopt;
  return NetTargetAt(*path);
}

int ConnectNetTarget(const TNetTarget& target, std::chrono::milliseconds limit) {
  try {
    const TClock::time_point end = TClock::now() + limit;
    std::shared_ptr<TLookup> lookup = Lookup(target, end);
    if (!lookup) return -1;
    for (const addrinfo* a = lookup->result; a; a = a->ai_next) {
      if (TClock::now() >= end) break;
      int fd = ConnectOne(*a, end);
      if (fd >= 0) {
        TuneSocket(fd);
        return fd;
      }
    }
  } catch (...) {
  }
  return -1;
}

void CloseNetSocket(int& fd) {
  if (fd < 0) return;
  // With nothing left to send a plain close says goodbye; with bytes queued for
  // a peer that stopped reading, that goodbye would wait behind them, and a
  // device server would keep the port taken meanwhile: reset instead.
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued > 0) {
    linger drop{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
  }
  ::close(fd);
  fd = -1;
}
