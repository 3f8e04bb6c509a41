// Measures the start-up probe of COM1..COM14 through a port directory, the
// window's own (THeldPort::Probe), with the 14 ports absent and
// with 14 present pseudo-terminals; then, with network names among them, the
// window's probe (network names side by side, the rest in turn) and how long
// a failing connect takes. Prints the median and maximum time of a whole
// probe; never fails on them.
// Usage: probe_bench [--rounds N] [--net-rounds N]

#include "held_port.h"
#include "link_fixture.h"  // the tests' main-thread queue, pseudo-terminal, temp dir
#include "serial_link.h"
#include "test_net.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPorts = 14;

// One probe of COM1..COM14, as the window makes it; the number of ports that opened.
int Probe(THeldPort& held) {
  std::vector<std::string> names;
  for (int n = 1; n <= kPorts; ++n) names.push_back("COM" + std::to_string(n));
  return static_cast<int>(held.Probe(names).size());
}

void Measure(const char* name, THeldPort& held, int rounds, int expectOpened) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = TClock::now();
    int opened = Probe(held);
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
  int rounds = 100, netRounds = 5;
  for (int i = 1; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (i + 1 >= argc || (opt != "--rounds" && opt != "--net-rounds")) {
      std::fprintf(stderr, "usage: %s [--rounds N] [--net-rounds N]\n", argv[0]);
      return 2;
    }
    (opt == "--rounds" ? rounds : netRounds) = std::max(1, std::atoi(argv[i + 1]));
  }

  TTempDir dir;
  if (dir.Path().empty()) return 1;
  TEnvVar portDir("PJCONSOLE_PORT_DIR", dir.Path().c_str());
  TMainQueue main;
  TSerialLink link(main.Poster());
  link.BaudRate = 19200;
  THeldPort held(link, main.Poster());

  Measure("14 absent ports", held, rounds, 0);

  std::vector<std::unique_ptr<TPty>> ptys;
  for (int n = 1; n <= kPorts; ++n) {
    ptys.push_back(std::make_unique<TPty>(TSlaveEnd::kKeptOpen));
    if (ptys.back()->Master() < 0) return 1;
    std::string entry = dir.Path() + "/COM" + std::to_string(n);
    if (::symlink(ptys.back()->SlavePath().c_str(), entry.c_str()) != 0) return 1;
  }
  Measure("14 present ptys", held, rounds, kPorts);

  // Network names in place of some ptys: a silent host, a name that does not
  // resolve, a port nobody listens on, and a LAN port that answers.
  TSilentHost silent;
  TTcpListener lanPort(64);
  const std::pair<int, std::string> net[] = {
      {3, silent.Url()},
      {5, "tcp://projector.invalid:7142"},
      {7, "tcp://127.0.0.1:" + std::to_string(FreePort())},
      {9, lanPort.Url()},
  };
  for (const auto& [n, url] : net) {
    std::string entry = dir.Path() + "/COM" + std::to_string(n);
    ::unlink(entry.c_str());
    if (::symlink(url.c_str(), entry.c_str()) != 0) return 1;
  }
  std::thread drain([&] {  // takes the LAN port's connections as they come
    for (int i = 0; i < netRounds; ++i) {
      int fd = lanPort.Accept(std::chrono::seconds(30));
      CloseSocket(fd);
    }
  });
  Measure("10 ptys, 4 network", held, netRounds, kPorts - 3);
  drain.join();

  // One failing connect of each kind, on its own.
  for (const auto& [what, url] :
       std::vector<std::pair<const char*, std::string>>{{"silent host", silent.Url()},
                                                        {"name under .invalid", net[1].second},
                                                        {"nobody listens", net[2].second}}) {
    std::vector<double> ms;
    for (int i = 0; i < netRounds; ++i) {
      link.CommPort = url;
      auto start = TClock::now();
      try {
        link.OpenPort();
      } catch (const ESerialError&) {
      }
      ms.push_back(std::chrono::duration<double, std::milli>(TClock::now() - start).count());
      link.ClosePort();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("connect failure, %-20s median %8.3f ms  max %8.3f ms\n", what, ms[ms.size() / 2],
                ms.back());
  }
  return 0;
}
