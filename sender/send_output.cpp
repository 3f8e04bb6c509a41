/*
 * Queues lines per slot under one mutex while a writer thread puts them on the descriptor in slot
 * order. Line and Done change a slot and wake the thread; Run takes the current slot's text,
 * writes it unlocked, and advances cursor_ once that slot is done and empty. A slot never marked
 * done therefore holds back all later ones and an unbounded Flush. One condition variable serves
 * both the writer and Flush, hence notify_all.
 */
#include "send_output.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "fd_io.h"

namespace pjsend {

TOutput::TOutput(int fd, std::size_t slots, std::size_t slotLimit)
    : fd_(fd), slotLimit_(slotLimit), slots_(slots) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  try {
    writer_ = std::thread([this] { Run(); });
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the descriptor is closed here.
    CloseFd(stopFd_);
    throw;
  }
}

TOutput::~TOutput() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The thread may be in poll or waiting on changed_, so both are woken; stopFd_ must stay open
  // until the join.
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  changed_.notify_all();
  writer_.join();
  CloseFd(stopFd_);
}

bool TOutput::Line(std::size_t slot, const std::string& line, bool essential) {
  {
    const std::lock_guard lock(mutex_);
    if (!error_.empty() || slot >= slots_.size()) return true;  // dropped as all is, not cut
    std::string& pending = slots_[slot].pending;
    // The newline counts: with a limit of 10 and 6 bytes pending, a line of 3 fits and one of 4 is
    // cut. Essential lines may pass the limit.
    if (!essential && pending.size() + line.size() + 1 > slotLimit_) return false;
    pending += line;
    pending += '\n';
  }
  changed_.notify_all();
  return true;
}

void TOutput::Done(std::size_t slot) {
  {
    const std::lock_guard lock(mutex_);
    if (slot < slots_.size()) slots_[slot].done = true;
  }
  changed_.notify_all();
}

bool TOutput::Flush(std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lock(mutex_);
  const auto finished = [this] { return cursor_ == slots_.size() || !error_.empty(); };
  if (until) {
    changed_.wait_until(lock, *until, finished);
  } else {
    changed_.wait(lock, finished);
  }
  return cursor_ == slots_.size() && error_.empty();
}

std::string TOutput::Error() const {
  const std::lock_guard lock(mutex_);
  return error_;
}

void TOutput::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Slots that are done and written let the next one speak.
    while (cursor_ < slots_.size() && slots_[cursor_].done && slots_[cursor_].pending.empty()) {
      ++cursor_;
      changed_.notify_all();
    }
    changed_.wait(lock, [this] {
      return stop_ || (cursor_ < slots_.size() &&
                       (!slots_[cursor_].pending.empty() || slots_[cursor_].done));
    });
    if (stop_) return;
    std::string bytes;
    // Taking the text out lets Line queue more during a slow write.
    bytes.swap(slots_[cursor_].pending);
    if (bytes.empty()) continue;
    lock.unlock();
    const bool written = WriteAll(bytes);
    // Saved before locking, which may change errno.
    const int error = errno;
    lock.lock();
    if (!written && !stop_) {
      error_ = std::strerror(error != 0 ? error : EIO);
      for (TSlot& s : slots_) s.pending.clear();
      changed_.notify_all();
      return;
    }
  }
}

// Writes in pieces no larger than a pipe takes at once, each after the
// descriptor said it has room, so that a stop is seen even while the
// reader does not read.
bool TOutput::WriteAll(const std::string& bytes) {
  // 10000 bytes go as 4096, 4096 and 1808.
  constexpr std::size_t kPiece = 4096;
  for (std::size_t done = 0; done < bytes.size();) {
    pollfd p[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
    if (PollFds(p, 2, -1) < 0) return false;
    if (p[1].revents != 0) {
      errno = 0;
      return false;
    }
    if (p[0].revents & (POLLERR | POLLNVAL)) {
      // Ask the write itself for the reason (EPIPE, EBADF).
    } else if (!(p[0].revents & (POLLOUT | POLLHUP))) {
      continue;
    }
    const ssize_t n = WriteFd(fd_, bytes.data() + done, std::min(kPiece, bytes.size() - done));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace pjsend
