// How a network port is reached.
//
// The name lookup. getaddrinfo has no time limit of its own (a DNS server
// that does not answer holds it for many seconds), so it runs on a thread
// of its own and the caller waits for it only until its bound. A lookup
// that outlasts the bound is left to finish alone; one per host and port
// runs at a time, and callers that come meanwhile (the retries of a lost
// port, the probe) wait for its answer instead of starting more, so a name
// that never resolves holds one thread, not one per try. A lookup may still
// run when the program exits: its thread touches only what it owns or holds
// by shared_ptr (the table of lookups, its answer), nothing exit destroys.
//
// The connect. Addresses are tried in the order of the lookup, the families
// taken in turn (RFC 8305): the first at once, each next one when the one
// before has failed or has run for kNextAddressDelay without an answer, the
// earlier ones still running. The first to connect wins and the others are
// closed, so a dead address (often an IPv6 one that nothing routes) costs a
// quarter of a second, not the whole bound.

#include "net_connect.h"

#include "fd_io.h"
#include "net_connect_testing.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

bool SystemLookup(const std::string& host, const std::string& port, std::vector<TNetAddress>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  try {
    for (const addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      TNetAddress n;
      n.family = a->ai_family;
      n.socketType = a->ai_socktype;
      n.protocol = a->ai_protocol;
      std::memcpy(&n.address, a->ai_addr, a->ai_addrlen);
      n.length = a->ai_addrlen;
      out.push_back(n);
    }
  } catch (...) {
    out.clear();
  }
  ::freeaddrinfo(res);
  return !out.empty();
}

std::atomic<TNameLookup> nameLookup{&SystemLookup};

// One lookup's answer, shared by the thread that asks and whoever waits.
struct TLookup {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool resolved = false;
  std::vector<TNetAddress> addresses;
};

// The lookups running, by host and port. Each lookup thread holds the table
// by a shared_ptr of its own, since a thread may outlive main: the static
// that exit destroys is only the callers' handle, never touched by a thread.
struct TLookupTable {
  std::mutex m;
  std::map<std::string, std::shared_ptr<TLookup>> running;
};

std::shared_ptr<TLookupTable> LookupTable() {
  static const std::shared_ptr<TLookupTable> table = std::make_shared<TLookupTable>();
  return table;
}

// The addresses of the target, or nothing when the lookup fails or outlasts `end`.
std::optional<std::vector<TNetAddress>> Resolve(const TNetTarget& target, TClock::time_point end) {
  const std::string key = target.host + std::string(1, '\0') + target.port;
  const std::shared_ptr<TLookupTable> table = LookupTable();
  std::shared_ptr<TLookup> lookup;
  {
    std::lock_guard<std::mutex> lock(table->m);
    if (auto it = table->running.find(key); it != table->running.end()) {
      lookup = it->second;  // join the one under way
    } else {
      lookup = std::make_shared<TLookup>();
      auto slot = table->running.emplace(key, lookup).first;
      try {
        // Everything the thread uses is its own or held by its shared_ptrs.
        std::thread([table, lookup, key, find = nameLookup.load(), host = target.host,
                     port = target.port] {
          std::vector<TNetAddress> addresses;
          bool resolved = false;
          try {
            resolved = find(host, port, addresses);
          } catch (...) {
          }
          {
            // Out of the list first: a caller from now on asks afresh rather
            // than take an answer that was under way before it came.
            std::lock_guard<std::mutex> lock(table->m);
            if (auto it = table->running.find(key);
                it != table->running.end() && it->second == lookup)
              table->running.erase(it);
          }
          {
            std::lock_guard<std::mutex> lock(lookup->m);
            lookup->resolved = resolved;
            lookup->addresses = std::move(addresses);
            lookup->done = true;
          }
          lookup->cv.notify_all();
        }).detach();
      } catch (...) {
        table->running.erase(slot);
        return std::nullopt;
      }
    }
  }
  std::unique_lock<std::mutex> lock(lookup->m);
  if (!lookup->cv.wait_until(lock, end, [&] { return lookup->done; })) return std::nullopt;
  if (!lookup->resolved) return std::nullopt;
  return lookup->addresses;
}

// The families in turn, starting with the first one's (RFC 8305, 4).
std::vector<TNetAddress> Interleaved(const std::vector<TNetAddress>& in) {
  std::vector<TNetAddress> first, other, out;
  for (const TNetAddress& a : in) (a.family == in.front().family ? first : other).push_back(a);
  for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

int MillisUntil(TClock::time_point t) {
  // Rounded up, so a wait never ends just before its time and spins.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - TClock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The first of the addresses to connect, the others closed; -1 when all
// fail or `end` comes first.
int ConnectFirst(const std::vector<TNetAddress>& addresses, TClock::time_point end) {
  std::vector<pollfd> pending;  // attempts under way
  pending.reserve(addresses.size());
  std::size_t next = 0;
  TClock::time_point nextStart = TClock::now();
  int winner = -1;
  while (winner < 0) {
    const TClock::time_point now = TClock::now();
    if (now >= end) break;
    if (next < addresses.size() && now >= nextStart) {
      const TNetAddress& a = addresses[next++];
      nextStart = now + kNextAddressDelay;
      const int fd = ::socket(a.family, a.socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
      if (fd < 0) {
        nextStart = now;
        continue;
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) {
        winner = fd;
      } else if (errno == EINPROGRESS) {
        pending.push_back({fd, POLLOUT, 0});
      } else {
        ::close(fd);  // refused at once (no route, say): the next at once
        nextStart = now;
      }
      continue;
    }
    if (pending.empty() && next >= addresses.size()) break;  // all have failed
    const TClock::time_point until = next < addresses.size() ? std::min(end, nextStart) : end;
    const int n = PollFds(pending.data(), pending.size(), MillisUntil(until));
    if (n < 0) break;
    if (n <= 0) continue;
    for (std::size_t i = pending.size(); i-- > 0;) {
      if (!pending[i].revents) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (winner < 0 && ::getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
          err == 0) {
        winner = pending[i].fd;
      } else {
        ::close(pending[i].fd);
        nextStart = TClock::now();  // a failure starts the next one at once
      }
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (const pollfd& p : pending) ::close(p.fd);
  return winner;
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

void SetNameLookup(TNameLookup lookup) { nameLookup.store(lookup ? lookup : &SystemLookup); }

int DialNetTarget(const TNetTarget& target, std::chrono::milliseconds limit) {
  try {
    const TClock::time_point end = TClock::now() + limit;
    const std::optional<std::vector<TNetAddress>> addresses = Resolve(target, end);
    if (!addresses || addresses->empty()) return -1;
    const int fd = ConnectFirst(Interleaved(*addresses), end);
    if (fd >= 0) TuneSocket(fd);
    return fd;
  } catch (...) {
    return -1;
  }
}
