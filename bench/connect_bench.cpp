// Measures connecting to a network port whose name has a dead first address
// (a loopback port that answers no SYN, IPv4 or IPv6) before a working IPv4
// one, and counts the threads left by retries to a name whose lookup hangs.
// The lookup is injected, so every address is on loopback. Prints the
// median and maximum time; never fails on them.
// Usage: connect_bench [--rounds N]

#include "link_fixture.h"  // ThreadCount
#include "net_port.h"
#include "test_lookup.h"
#include "test_net.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex m;
std::condition_variable cv;
std::vector<TNetAddress> given;
bool released = false;

bool GivenLookup(const std::string&, const std::string&, std::vector<TNetAddress>& out) {
  std::lock_guard<std::mutex> lock(m);
  out = given;
  return true;
}

bool HangingLookup(const std::string&, const std::string&, std::vector<TNetAddress>&) {
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [] { return released; });
  return false;
}

void Measure(const char* name, const std::vector<TNetAddress>& addresses, TTcpListener& working,
             int rounds) {
  {
    std::lock_guard<std::mutex> lock(m);
    given = addresses;
  }
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t = TClock::now();
    int fd = ConnectNetTarget({TNetTarget::kRaw, "projector.example", "7142"});
    ms.push_back(std::chrono::duration<double, std::milli>(TClock::now() - t).count());
    if (fd < 0) ++failed;
    CloseNetSocket(fd);
    int conn = working.Accept(std::chrono::milliseconds(fd >= 0 ? 1000 : 0));
    CloseSocket(conn);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-32s median %7.1f ms  max %7.1f ms  failed %d of %d\n", name, ms[ms.size() / 2],
              ms.back(), failed, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

  TTcpListener working;
  TSilentHost silent;
  TSilentHost6 silent6;
  SetNameLookup(&GivenLookup);
  Measure("working IPv4 alone", {Loopback4(working.Port())}, working, rounds);
  Measure("behind a dead IPv4 address",
          {Loopback4(PortOf(silent.Url())), Loopback4(working.Port())}, working, rounds);
  if (silent6.Port() > 0)
    Measure("behind a dead IPv6 address", {Loopback6(silent6.Port()), Loopback4(working.Port())},
            working, rounds);

  SetNameLookup(&HangingLookup);
  const int before = BaselineThreadCount();
  for (int i = 0; i < 50; ++i)
    ConnectNetTarget({TNetTarget::kRaw, "never.example", "7142"}, std::chrono::milliseconds(20));
  std::printf("threads: %d before, %d after 50 tries to a name whose lookup hangs\n", before,
              ThreadCount());
  {
    std::lock_guard<std::mutex> lock(m);
    released = true;
  }
  cv.notify_all();
  const auto end = TClock::now() + std::chrono::seconds(5);
  while (ThreadCount() > before && TClock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SetNameLookup(nullptr);
  return 0;
}
