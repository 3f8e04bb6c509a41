// Measures the start-up probe: OpenPort and ClosePort on COM1..COM14 through a
// port directory, as the window does at start, with the 14 ports absent and
// with 14 present pseudo-terminals. Prints the median and maximum time of a
// whole probe; never fails on them.
// Usage: probe_bench [--rounds N]

#include "link_fixture.h"  // the tests' main-thread queue, pseudo-terminal, temp dir
#include "serial_link.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kPorts = 14;

// One probe of COM1..COM14; the number of ports that opened.
int Probe(TSerialLink& link) {
  int opened = 0;
  for (int n = 1; n <= kPorts; ++n) {
    link.CommPort = "COM" + std::to_string(n);
    try {
      if (link.OpenPort()) ++opened;
    } catch (const ESerialError&) {
    }
    link.ClosePort();
  }
  return opened;
}

void Measure(const char* name, TSerialLink& link, int rounds, int expectOpened) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = TClock::now();
    int opened = Probe(link);
    ms.push_back(std::chrono::duration<double, std::milli>(TClock::now() - start).count());
    if (opened != expectOpened) {
      std::printf("%s: %d ports opened, expected %d\n", name, opened, expectOpened);
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-22s rounds %4d  median %8.3f ms  max %8.3f ms\n", name, rounds, ms[ms.size() / 2],
              ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 100;
  if (argc == 3 && std::string(argv[1]) == "--rounds") {
    rounds = std::max(1, std::atoi(argv[2]));
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
    return 2;
  }

  TTempDir dir;
  if (dir.Path().empty()) return 1;
  TEnvVar portDir("PJCONSOLE_PORT_DIR", dir.Path().c_str());
  TMainQueue main;
  TSerialLink link(main.Poster());
  link.BaudRate = 19200;

  Measure("14 absent ports", link, rounds, 0);

  std::vector<std::unique_ptr<TPty>> ptys;
  for (int n = 1; n <= kPorts; ++n) {
    ptys.push_back(std::make_unique<TPty>(TSlaveEnd::kKeptOpen));
    if (ptys.back()->Master() < 0) return 1;
    std::string entry = dir.Path() + "/COM" + std::to_string(n);
    if (::symlink(ptys.back()->SlavePath().c_str(), entry.c_str()) != 0) return 1;
  }
  Measure("14 present ptys", link, rounds, kPorts);
  return 0;
}
