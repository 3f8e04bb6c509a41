#pragma once
// A source that never pauses, and what it costs the process: shared by the
// tests that flood the console. No test framework and no Qt.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

// Writes bytes 0, 1, ... 250, 0, ... to fd as fast as it takes them until
// stop; sent counts them.
inline std::thread FlatOutWriter(int fd, std::atomic<bool>& stop,
                                 std::atomic<std::uint64_t>& sent) {
  return std::thread([fd, &stop, &sent] {
    std::uint8_t block[4096];
    std::uint64_t n = 0;
    while (!stop) {
      for (std::size_t i = 0; i < sizeof block; ++i)
        block[i] = static_cast<std::uint8_t>((n + i) % 251);
      const ssize_t w = ::write(fd, block, sizeof block);
      if (w > 0) {
        n += static_cast<std::uint64_t>(w);
        sent = n;
      } else {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
    }
  });
}

// Resident memory of this process.
inline double ResidentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // slower, and the sanitizer keeps memory of its own
#else
constexpr bool kSanitized = false;
#endif
