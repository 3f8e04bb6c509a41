// How long pjsend takes to check many simulated projectors: side by side
// (one thread per port) against one after another (--jobs 1), and a status
// sweep (the running status of each, side by side). Each pjsim answers after
// its default 20 ms; every command is taken. Prints one figure per line, the
// median of the rounds.
//
//   pjsend_bench [--projectors N] [--rounds N] [--tcp]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim_process.h"
#include "temp_dir.h"
#include "test_program.h"

namespace {

using Strings = std::vector<std::string>;

long MedianMs(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int projectors = 20, rounds = 5;
  bool tcp = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--projectors") == 0 && i + 1 < argc) {
      projectors = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--tcp") == 0) {
      tcp = true;
    } else {
      std::fprintf(stderr, "usage: pjsend_bench [--projectors N] [--rounds N] [--tcp]\n");
      return 2;
    }
  }

  // The projectors: pjsim on a pseudo-terminal each, named COM1..COMn in one
  // port directory, or each on a TCP port.
  TTempDir dir("pjsend-bench");
  std::vector<std::unique_ptr<simtest::TSimProcess>> sims;
  Strings ports;
  for (int i = 1; i <= projectors; ++i) {
    Strings args{"--warmup-ms", "0", "--cooldown-ms", "0"};
    if (tcp) {
      args.insert(args.end(), {"--tcp", "0", "--no-pty"});
    } else {
      args.insert(args.end(), {"--port-dir", dir.Path(), "--name", "COM" + std::to_string(i)});
    }
    sims.push_back(std::make_unique<simtest::TSimProcess>(args));
    const std::string first = sims.back()->NextLine().value_or("");
    ports.push_back(tcp ? first : "COM" + std::to_string(i));
    if (first.empty()) {
      std::fprintf(stderr, "pjsim %d did not start\n", i);
      return 1;
    }
  }
  Strings commands{"power-on", "picture-mute-on", "picture-mute-off", "power-off"};
  const Strings env{"PJCONSOLE_PORT_DIR=" + dir.Path()};

  auto run = [&](const Strings& options) {
    std::vector<long> took;
    for (int r = 0; r < rounds; ++r) {
      Strings args = options;
      args.insert(args.end(), ports.begin(), ports.end());
      args.insert(args.end(), commands.begin(), commands.end());
      const TProgram::TResult result = RunProgram(PJSEND_PATH, args, env);
      if (result.status != 0) {
        std::fprintf(stderr, "pjsend exited with %d:\n%s%s", result.status, result.out.c_str(),
                     result.err.c_str());
        std::exit(1);
      }
      took.push_back(static_cast<long>(result.took.count()));
    }
    return MedianMs(took);
  };

  std::printf("projectors: %d on %s, %zu commands each, reply delay 20 ms, %d rounds\n", projectors,
              tcp ? "TCP" : "pseudo-terminals", commands.size(), rounds);
  const long sideBySide = run({});
  std::printf("side by side:         %ld ms\n", sideBySide);
  const long inTurn = run({"--jobs", "1"});
  std::printf("one after another:    %ld ms (%.1f ms per projector)\n", inTurn,
              static_cast<double>(inTurn) / projectors);
  const long one = [&] {
    const Strings all = ports;
    ports = {all.front()};
    const long t = run({});
    ports = all;
    return t;
  }();
  std::printf("one projector alone:  %ld ms\n", one);
  commands = {"status"};
  std::printf("status sweep:         %ld ms side by side, %ld ms one after another\n", run({}),
              run({"--jobs", "1"}));
  commands = {};  // --metrics asks status, errors and info itself
  std::printf("--metrics sweep:      %ld ms side by side\n", run({"--metrics"}));
  return 0;
}
