#pragma once
// Descriptor calls that a signal may interrupt, retried in one place so that
// no caller writes the loop again. No GUI toolkit.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Calls `call` again while it fails (-1) with EINTR; returns its last result.
template <class TCall>
auto RetryOnEintr(TCall call) -> decltype(call()) {
  for (;;) {
    const auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

inline ssize_t ReadFd(int fd, void* buf, std::size_t len) {
  return RetryOnEintr([&] { return ::read(fd, buf, len); });
}

inline ssize_t WriteFd(int fd, const void* buf, std::size_t len) {
  return RetryOnEintr([&] { return ::write(fd, buf, len); });
}

// Waits like poll(2); an interrupted wait is counted as an early end (0), so
// a caller that measures its own time goes round again.
inline int PollFds(pollfd* fds, nfds_t count, int timeoutMs) {
  const int r = ::poll(fds, count, timeoutMs);
  return (r < 0 && errno == EINTR) ? 0 : r;
}

// Writes all of len bytes to a blocking descriptor; false when it fails or
// takes no more.
inline bool WriteAllFd(int fd, const void* buf, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (len > 0) {
    const ssize_t n = WriteFd(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to len bytes from a blocking descriptor until end of file; the count read.
inline std::size_t ReadUpTo(int fd, void* buf, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ReadFd(fd, p + got, len - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Closes once and forgets the descriptor: Linux releases it even when close
// is interrupted, so a retry could close one opened since by another thread.
inline void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// no port or file a program opens later takes one of them and receives its
// output. Call first thing in main; false if one could not be filled.
bool MakeStandardDescriptorsSafe();
