#include "held_port.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "link_texts.h"
#include "net_port.h"
#include "port_names.h"
#include "port_probe.h"
#include "transport.h"

namespace {

using TClock = std::chrono::steady_clock;

// How many recent periods keep their name for late events.
constexpr std::size_t kNamedPeriods = 8;

const char* const kNoPort = "no port is open";
const char* const kPortLost = "the port is lost";
const char* const kRefused = "the link refused it (an earlier write failed)";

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
    : link_(link), post_(std::move(postToMainThread)) {
  link_.OnReceiveData = [this](TSerialLink*, const void* buffer, std::uint16_t length) {
    const std::uint64_t period = link_.ReceivedPeriod();
    TPortEvent e{TPortEvent::kReceived, period, PortOf(period), {}, {}};
    e.bytes = {static_cast<const std::uint8_t*>(buffer), buffer != nullptr ? length : 0u};
    Raise(std::move(e));
  };
  link_.OnRequestHangup = [this](TSerialLink*) { Lose(); };
  link_.OnWriteDone = [this](TSerialLink*, const TSerialLink::TWriteOutcome& outcome) {
    TPortEvent e{outcome.written ? TPortEvent::kWritten : TPortEvent::kNotWritten, outcome.period,
                 PortOf(outcome.period), outcome.failure, outcome.packet};
    Raise(std::move(e));
  };
}

THeldPort::~THeldPort() {
  EndRedial();
  link_.OnReceiveData = nullptr;
  link_.OnRequestHangup = nullptr;
  link_.OnWriteDone = nullptr;
}

void THeldPort::Raise(TPortEvent event) {
  auto handler = OnEvent;  // a handler may replace itself
  if (handler) handler(event);
}

void THeldPort::RaiseDropped(const TSerialLink::TPackets& unsent, std::uint64_t period) {
  for (const auto& packet : unsent) {
    Raise({TPortEvent::kDroppedAtClose, period, PortOf(period), {}, packet});
  }
}

std::string THeldPort::PortOf(std::uint64_t period) const {
  for (const auto& [p, name] : names_) {
    if (p == period) return name;
  }
  return {};
}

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
      // A name whose device is not there is passed over unopened: the open
      // would only fail, by throwing, and a process's first throw loads the
      // unwinder and its tables before the first window shows.
      const std::optional<std::string> path = ResolvePortName(names[i]);
      struct stat st;
      if (!path || (::stat(path->c_str(), &st) != 0 && errno == ENOENT)) continue;
      link_.CommPort = names[i];
      // Opened, configured and given back (what it holds dropped) as the
      // link would, without the link's reader and writer: starting and
      // joining two threads for each port cost more than the open itself,
      // before the first window.
      try {
        if (OpenTransport(names[i], link_.BaudRate, link_.Bits)) opened.push_back(names[i]);
      } catch (...) {
      }
    }
  } catch (...) {
  }
  return opened;
}

bool THeldPort::Open(const std::string& name) {
  Close();
  const std::uint64_t period = ++period_;
  names_.emplace_back(period, name);
  if (names_.size() > kNamedPeriods) names_.erase(names_.begin());
  link_.CommPort = name;
  link_.Period = period;
  auto notOpened = [&](const std::string& why) {
    Raise({TPortEvent::kNotOpened, period, name, why, {}});
  };
  TOpenedDevice device;
  std::optional<TNetTarget> target;
  bool opened = false;
  try {
    // The name is resolved once: what is opened is what is described.
    const std::optional<std::string> path = ResolvePortName(name);
    if (!path) {
      notOpened("the name names no port");
      throw ESerialError(link_texts::kOpenFailed);
    }
    try {
      std::unique_ptr<TTransport> port = OpenTransportAt(*path, link_.BaudRate, link_.Bits);
      target = NetTargetAt(*path);
      // What it holds, learnt from what was opened, right away: a USB adapter
      // may be pulled any moment.
      if (target) {
        device.description = (target->kind == TNetTarget::kRfc2217 ? "rfc2217://" : "tcp://") +
                             target->host + ":" + target->port;
      } else {
        device = DeviceOfDescriptor(port->Fd(), name);
      }
      opened = link_.OpenPort(std::move(port));
    } catch (const ESerialError& e) {
      notOpened(e.Why().empty() ? e.what() : e.Why());
      throw;
    }
  } catch (...) {
    link_.ClosePort();
    throw;
  }
  if (!opened) {
    link_.ClosePort();
    notOpened("no descriptor left for the link");
    return false;
  }
  if (target) {
    target_ = std::make_unique<TNetTarget>(std::move(*target));
    identity_ = TPortIdentity{};
  } else {
    target_.reset();
    identity_ = std::move(device.identity);
  }
  held_ = true;
  heldSince_ = TClock::now();
  pause_ = std::chrono::milliseconds(0);
  Raise({TPortEvent::kOpened, period, name, device.description, {}});
  return true;
}

void THeldPort::Close() {
  EndRedial();
  TSerialLink::TPackets unsent;
  link_.ClosePort(unsent);
  const bool held = std::exchange(held_, false);
  lost_ = false;
  target_.reset();
  identity_ = TPortIdentity{};
  if (!held) return;
  RaiseDropped(unsent, period_);
  Raise({TPortEvent::kClosed, period_, PortOf(period_), {}, {}});
}

bool THeldPort::Write(const void* Buffer, std::uint16_t Count) {
  const char* why = !held_ ? kNoPort : lost_ ? kPortLost : nullptr;
  if (why == nullptr && link_.WritePort(Buffer, Count)) return true;
  if (why == nullptr) why = kRefused;
  try {
    // With nothing held the press belongs to no period.
    const std::uint64_t period = held_ ? period_ : 0;
    TPortEvent e{TPortEvent::kNotWritten, period, PortOf(period), why, {}};
    if (Buffer != nullptr) e.bytes = {static_cast<const std::uint8_t*>(Buffer), Count};
    Raise(std::move(e));
  } catch (...) {
  }
  return false;
}

void THeldPort::Lose() {
  // The dead descriptor goes, so the device's name is free for it when it returns.
  TSerialLink::TPackets unsent;
  link_.ClosePort(unsent);
  if (!held_ || lost_) return;
  lost_ = true;
  Raise({TPortEvent::kLost, period_, PortOf(period_), {}, {}});
  RaiseDropped(unsent, period_);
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
  Raise({TPortEvent::kTakenBack, period_, PortOf(period_), {}, {}});
}
