#pragma once
// A source that never pauses, and what it costs the process: shared by the
// tests that flood the console. No test framework and no Qt.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

// The byte at stream position n: 0, 1, ... 250, 0, ..., so the pane's text
// tells the order back.
inline std::uint8_t FlatOutByte(std::uint64_t n) { return static_cast<std::uint8_t>(n % 251); }

// Writes FlatOutByte(0), (1), ... to fd in writes of up to blockSize bytes, as
// fast as it takes them, until stop; sent counts them.
inline std::thread FlatOutWriter(int fd, std::atomic<bool>& stop, std::atomic<std::uint64_t>& sent,
                                 std::size_t blockSize = 4096) {
  return std::thread([fd, &stop, &sent, blockSize] {
    std::vector<std::uint8_t> block(blockSize);
    std::uint64_t n = 0;
    while (!stop) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = FlatOutByte(n + i);
      const ssize_t w = ::write(fd, block.data(), block.size());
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
