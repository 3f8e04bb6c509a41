#pragma once
// The test's end of a serial line. A TPty is a pseudo-terminal whose master
// the test holds, playing the projector; the program under test opens the
// slave by SlavePath(). The free functions do the same on any descriptor the
// test opened itself (the slave of a terminal another process holds).
//
// Every wait has a deadline. A wait hook, if given, runs between short polls:
// a window test uses it to keep its event loop turning while it waits. No test
// framework and no Qt here: the benchmarks use it too.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using TBytes = std::vector<std::uint8_t>;
using TWaitHook = std::function<void()>;

namespace pty_detail {

using TClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// With a hook, waits are cut into slices this long so the hook runs often.
constexpr milliseconds kHookSlice{10};
constexpr milliseconds kPlainSlice{100};

inline milliseconds Left(TClock::time_point end) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(end - TClock::now()));
}

// Waits up to the next slice for `events` on fd; runs the hook first.
// A line with nobody on the other side polls as ready at once, so a
// failed read or write sleeps a slice instead (`idle`).
inline void Wait(int fd, short events, bool idle, TClock::time_point end, const TWaitHook& hook) {
  if (hook) hook();
  const milliseconds slice = std::min(Left(end), hook ? kHookSlice : kPlainSlice);
  if (idle) {
    std::this_thread::sleep_for(slice);
    return;
  }
  pollfd p{fd, events, 0};
  ::poll(&p, 1, static_cast<int>(slice.count()));
}

// On a socket the test plays a peer: a write after the program went must fail
// with EPIPE, not end the test process with SIGPIPE. Other descriptors are
// written as they are.
inline ssize_t WriteSome(int fd, const std::uint8_t* data, std::size_t len) {
  const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) return ::write(fd, data, len);
  return n;
}

inline bool Send(int fd, const TBytes& data, milliseconds limit, const TWaitHook& hook) {
  const auto end = TClock::now() + limit;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = WriteSome(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (TClock::now() >= end) return false;
    Wait(fd, POLLOUT, false, end, hook);
  }
  return true;
}

// Reads until `count` bytes came, `limit` passed, or the line stayed quiet
// for `quiet` after the last byte. EIO means nobody has the other end open:
// on a pty master the program may open the slave yet (`waitOnHangup`); on a
// slave the master is gone for good.
inline TBytes Receive(int fd, std::size_t count, milliseconds limit, milliseconds quiet,
                      const TWaitHook& hook, bool waitOnHangup) {
  const auto end = TClock::now() + limit;
  auto lastByte = TClock::now();
  TBytes out;
  while (out.size() < count) {
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      lastByte = TClock::now();
      continue;
    }
    const bool hungUp = n < 0 && errno == EIO;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR && !(hungUp && waitOnHangup))) break;
    const auto now = TClock::now();
    if (now >= end) break;
    if (!out.empty() && std::chrono::duration_cast<milliseconds>(now - lastByte) >= quiet) break;
    Wait(fd, POLLIN, hungUp, end, hook);
  }
  return out;
}

}  // namespace pty_detail

// Writes all of data to fd, waiting while the line is full; false on an
// error or when `limit` passes first.
inline bool SendTo(int fd, const TBytes& data,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return pty_detail::Send(fd, data, limit, {});
}

// Reads from fd until `count` bytes came, `limit` passed or the line hung up.
inline TBytes ReceiveFrom(int fd, std::size_t count,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return pty_detail::Receive(fd, count, limit, limit, {}, false);
}

// Everything that arrives at fd within `limit`.
inline TBytes DrainFrom(int fd, std::chrono::milliseconds limit) {
  return ReceiveFrom(fd, SIZE_MAX, limit);
}

// What the test does with the slave after opening the pair.
enum class TSlaveEnd {
  kClosed,    // the program opens it by name and is its only opener
  kKeptOpen,  // the test keeps a descriptor to set up and inspect the line
};

// A raw pseudo-terminal; the master is non-blocking and stays with the test.
class TPty {
 public:
  explicit TPty(TSlaveEnd slaveEnd = TSlaveEnd::kClosed, TWaitHook whileWaiting = {})
      : whileWaiting_(std::move(whileWaiting)) {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      master_ = slave_ = -1;
      return;
    }
    slavePath_ = name;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // No echo and no line editing before the program sets the line up.
    termios t{};
    if (::tcgetattr(slave_, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(slave_, TCSANOW, &t);
    }
    if (slaveEnd == TSlaveEnd::kClosed) CloseSlave();
  }
  // The program opens the slave; waits run whileWaiting.
  explicit TPty(TWaitHook whileWaiting) : TPty(TSlaveEnd::kClosed, std::move(whileWaiting)) {}
  ~TPty() {
    CloseMaster();
    CloseSlave();
  }
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;

  // -1 when no pseudo-terminal could be made (SlavePath() is then empty).
  int Master() const { return master_; }
  // -1 unless kept open.
  int Slave() const { return slave_; }
  const std::string& SlavePath() const { return slavePath_; }

  // The projector goes away: the program's side sees a hang-up.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  void CloseSlave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }

  // Writes all of data at the master, waiting while the line is full.
  bool Send(const TBytes& data, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return pty_detail::Send(master_, data, limit, whileWaiting_);
  }
  // Reads at the master until `count` bytes came or `limit` passed.
  TBytes Receive(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return pty_detail::Receive(master_, count, limit, limit, whileWaiting_, true);
  }
  // Everything that arrives within `limit`, or until the line has been quiet
  // for `quietAfterData` once something came.
  TBytes Drain(std::chrono::milliseconds limit,
               std::chrono::milliseconds quietAfterData = std::chrono::milliseconds::max()) {
    return pty_detail::Receive(master_, SIZE_MAX, limit, quietAfterData, whileWaiting_, true);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  TWaitHook whileWaiting_;
};
