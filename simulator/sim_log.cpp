/*
 * Keeps the program's clock and writes its output, flushing each line on stdout.
 */
#include "sim_log.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace pjsim {

std::int64_t MonoMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t LogStartMs() {
  // Initialised once, on the first call; later calls return the same value.
  static const std::int64_t kStartMs = MonoMs();
  return kStartMs;
}

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Log(std::int64_t nowMs, const std::string& what) {
  // A time 1234 ms after the start prints as "1.234".
  const std::int64_t t = nowMs - LogStartMs();
  std::printf("%" PRId64 ".%03" PRId64 " %s\n", t / 1000, t % 1000, what.c_str());
  std::fflush(stdout);
}

void Die(const std::string& msg) {
  std::fprintf(stderr, "pjsim: %s\n", msg.c_str());
  std::exit(1);
}

// Call it before anything else can change errno.
std::string ErrnoText() { return std::strerror(errno); }

}  // namespace pjsim
