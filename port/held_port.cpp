#include "held_port.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "net_port.h"
#include "port_probe.h"
#include "transport.h"

namespace {

using TClock = std::chrono::steady_clock;

// A socket on its way to the main thread: closed unless taken, so a task
// that is dropped unrun leaks nothing.
class TSocketHold {
 public:
  explicit TSocketHold(int fd) : fd_(fd) {}
  ~TSocketHold() { CloseNetSocket(fd_); }
  TSocketHold(const TSocketHold&) = delete;
  TSocketHold& operator=(const TSocketHold&) = delete;
  int Fd() const { return fd_; }
  int Take() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The pause after one of pause: the first, then doubling up to the longest.
std::chrono::milliseconds Grow(std::chrono::milliseconds pause, const THeldPort::TPauses& pauses) {
  if (pause < pauses.first) return pauses.first;
  return std::min(pause * 2, pauses.longest);
}

}  // namespace

// One loss's redial: its thread waits and connects; the main thread ends it.
struct THeldPort::TRedial {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;          // set by the main thread; the thread then posts nothing
  THeldPort* owner = nullptr;  // read and cleared on the main thread only
};

THeldPort::THeldPort(TSerialLink& link, TPoster postToMainThread)
    : link_(link), post_(std::move(postToMainThread)) {}

THeldPort::~THeldPort() { EndRedial(); }

std::vector<std::string> THeldPort::Probe(const std::vector<std::string>& names) {
  std::vector<std::string> opened;
  try {
    const std::vector<std::optional<bool>> network =
        ProbeNetworkPorts(names, link_.BaudRate, link_.Bits);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (network[i]) {
        if (*network[i]) opened.push_back(names[i]);
        continue;
      }
      link_.CommPort = names[i];
      try {
        if (link_.OpenPort()) opened.push_back(names[i]);
      } catch (...) {
      }
      link_.ClosePort();
    }
  } catch (...) {
  }
  return opened;
}

bool THeldPort::Open(const std::string& name) {
  Close();
  link_.CommPort = name;
  if (!link_.OpenPort()) {
    link_.ClosePort();
    return false;
  }
  // What it holds, learnt right away: a USB adapter may be pulled any moment.
  if (std::optional<TNetTarget> target = NetTargetOfPort(name)) {
    target_ = std::make_unique<TNetTarget>(std::move(*target));
    identity_ = TPortIdentity{};
  } else {
    target_.reset();
    identity_ = PortIdentityOf(name);
  }
  held_ = true;
  heldSince_ = TClock::now();
  pause_ = std::chrono::milliseconds(0);
  return true;
}

void THeldPort::Close() {
  EndRedial();
  link_.ClosePort();
  held_ = false;
  lost_ = false;
  target_.reset();
  identity_ = TPortIdentity{};
}

void THeldPort::Lose() {
  // The dead descriptor goes, so the device's name is free for it when it returns.
  link_.ClosePort();
  if (!held_ || lost_) return;
  lost_ = true;
  if (target_) {
    if (TClock::now() - heldSince_ >= Pauses.heldAWhile) pause_ = std::chrono::milliseconds(0);
    StartRedial(pause_);
  } else {
    NoteTwins(identity_);  // adapters beside it now are not it, when it returns
  }
}

void THeldPort::Tick() {
  if (!lost_) return;
  if (target_) {
    if (!redial_) StartRedial(pause_);  // its thread could not be started before
    return;
  }
  // Held by another program or still settling: the next tick tries again.
  if (ReopenPortByIdentity(link_, identity_)) TakenBack();
}

void THeldPort::StartRedial(std::chrono::milliseconds firstWait) {
  EndRedial();
  auto redial = std::make_shared<TRedial>();
  redial->owner = this;
  try {
    std::thread([redial, target = *target_, post = post_, wait = firstWait,
                 pauses = Pauses]() mutable {
      TClock::time_point next = TClock::now() + wait;
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(redial->m);
          if (redial->cv.wait_until(lock, next, [&] { return redial->ended; })) return;
        }
        const TClock::time_point start = TClock::now();
        const int fd = ConnectNetTarget(target);
        // The pause grows from try to try, counted from each try's start.
        wait = Grow(wait, pauses);
        next = start + wait;
        if (fd < 0) continue;
        std::shared_ptr<TSocketHold> hold;
        try {
          hold = std::make_shared<TSocketHold>(fd);
        } catch (...) {
          int lost = fd;
          CloseNetSocket(lost);
          continue;
        }
        std::lock_guard<std::mutex> lock(redial->m);
        if (redial->ended) return;  // the hold closes the socket
        try {
          post([redial, hold, reached = wait] {
            THeldPort* owner;
            {
              std::lock_guard<std::mutex> lock(redial->m);
              owner = redial->ended ? nullptr : redial->owner;
            }
            if (owner) owner->HandOver(hold->Take(), reached);
          });
        } catch (...) {
          continue;  // not handed over: tried again after the pause
        }
        return;
      }
    }).detach();
  } catch (...) {
    return;  // no thread now: the next tick tries again
  }
  redial_ = redial;
}

void THeldPort::EndRedial() {
  if (!redial_) return;
  {
    std::lock_guard<std::mutex> lock(redial_->m);
    redial_->ended = true;
    redial_->owner = nullptr;
  }
  redial_->cv.notify_all();
  redial_.reset();
}

void THeldPort::HandOver(int fd, std::chrono::milliseconds reached) {
  redial_.reset();  // its thread has ended
  pause_ = reached;
  bool opened = false;
  try {
    opened = link_.OpenPort(NetTransport(*target_, fd, link_.BaudRate, link_.Bits));
  } catch (const ESerialError&) {
  }
  if (!opened) {
    StartRedial(pause_);
    return;
  }
  TakenBack();
}

void THeldPort::TakenBack() {
  lost_ = false;
  heldSince_ = TClock::now();
  auto handler = OnTakenBack;  // a handler may replace itself
  if (handler) handler();
}
