// The session record's writer: what Record() costs the caller (the window's
// thread), while the writer keeps up and while it is held so that every
// event is dropped, and how many events a second the writer puts on disk.
// Prints figures; never fails on them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "session_log.h"
#include "temp_dir.h"

namespace {

using TClock = std::chrono::steady_clock;

TSessionEvent Chunk() {
  TSessionEvent e;
  e.time = std::chrono::system_clock::now();
  e.port = "COM1";
  e.what = "received";
  e.bytes = {0x22, 0x00, 0x01, 0x60, 0x00, 0x83};
  e.meaning = "taken POWER ON";
  return e;
}

void Report(const char* what, std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  std::printf("%-40s median %6.0f ns  p99 %7.0f ns  max %9.0f ns  (%zu calls)\n", what,
              ns[ns.size() / 2], ns[ns.size() * 99 / 100], ns.back(), ns.size());
}

std::vector<double> Calls(TSessionLog& log, int count) {
  std::vector<double> ns;
  ns.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    TSessionEvent e = Chunk();
    const auto start = TClock::now();
    log.Record(std::move(e));
    ns.push_back(std::chrono::duration<double, std::nano>(TClock::now() - start).count());
  }
  return ns;
}

}  // namespace

int main() {
  TTempDir dir("pjbench-record");
  const std::string path = dir.Path() + "/session.log";
  constexpr int kEvents = 200000;
  {
    TSessionLog log(path, 1ULL << 30, {});
    const auto start = TClock::now();
    std::vector<double> ns = Calls(log, kEvents);
    log.Drain(std::chrono::seconds(60));
    const double s = std::chrono::duration<double>(TClock::now() - start).count();
    Report("Record(), writer running", ns);
    const auto written = static_cast<double>(kEvents - log.Dropped());
    std::printf("%-40s %.0f events/s (%d offered flat out, %llu dropped)\n", "written to disk",
                written / s, kEvents, static_cast<unsigned long long>(log.Dropped()));
  }
  {
    TSessionLog log(path, 1ULL << 30, {});
    log.HoldForTesting();
    std::vector<double> ns = Calls(log, kEvents);
    Report("Record(), writer held (queue full)", ns);
    std::printf("%-40s %llu of %d\n", "dropped", static_cast<unsigned long long>(log.Dropped()),
                kEvents);
  }
  return 0;
}
