// Measures the serial link on a pseudo-terminal and prints a table:
//  - delivery latency: last byte written at the peer -> chunk handled on the
//    main thread, minus ReadInterval;
//  - chunk-boundary accuracy: how often a pause of a given length splits a reply;
//  - ClosePort duration on an idle link and with a writer blocked by a peer that never reads;
//  - wake-ups of the link's threads while the line is idle.
// Goals: excess latency p99 < 2 ms, ClosePort p99 < 5 ms, no idle wake-ups.
// Usage: link_bench [--idle-seconds N] [--replies N] [--trials N]

#include "link_fixture.h"  // the tests' main-thread queue and pseudo-terminal
#include "serial_link.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

double Ms(TClock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

struct TStats {
  double P50 = 0, P99 = 0, Max = 0;
};

TStats Stats(std::vector<double> V) {
  TStats S;
  if (V.empty()) return S;
  std::sort(V.begin(), V.end());
  auto At = [&](double Q) {
    return V[std::min(V.size() - 1, static_cast<std::size_t>(Q * (V.size() - 1) + 0.5))];
  };
  S.P50 = At(0.50);
  S.P99 = At(0.99);
  S.Max = V.back();
  return S;
}

void SleepUntil(TClock::time_point T) {
  auto Ns = std::chrono::duration_cast<std::chrono::nanoseconds>(T.time_since_epoch()).count();
  timespec Ts{static_cast<time_t>(Ns / 1000000000), static_cast<long>(Ns % 1000000000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Ts, nullptr) == EINTR) {
  }
}

std::set<int> Tasks() {
  std::set<int> Ids;
  if (DIR* D = ::opendir("/proc/self/task")) {
    while (dirent* E = ::readdir(D)) {
      if (E->d_name[0] != '.') Ids.insert(std::atoi(E->d_name));
    }
    ::closedir(D);
  }
  return Ids;
}

long ContextSwitches(int Tid) {
  std::ifstream F("/proc/self/task/" + std::to_string(Tid) + "/status");
  std::string Line;
  long N = 0;
  while (std::getline(F, Line)) {
    if (Line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        Line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      N += std::atol(Line.substr(Line.find(':') + 1).c_str());
  }
  return N;
}

}  // namespace

int main(int Argc, char** Argv) {
  int IdleSeconds = 10, Replies = 500, Trials = 50;
  for (int i = 1; i + 1 < Argc; i += 2) {
    std::string A = Argv[i];
    int V = std::atoi(Argv[i + 1]);
    if (A == "--idle-seconds")
      IdleSeconds = V;
    else if (A == "--replies")
      Replies = V;
    else if (A == "--trials")
      Trials = V;
    else {
      std::fprintf(stderr, "usage: %s [--idle-seconds N] [--replies N] [--trials N]\n", Argv[0]);
      return 2;
    }
  }

  TMainQueue Main;
  TPty Pty{TSlaveEnd::kKeptOpen};
  TSerialLink Link(Main.Poster());
  Link.CommPort = Pty.SlavePath();
  Link.BaudRate = 19200;
  std::size_t Chunks = 0, Bytes = 0;
  TClock::time_point Arrived;
  Link.OnReceiveData = [&](TSerialLink*, const void*, std::uint16_t N) {
    Arrived = TClock::now();
    ++Chunks;
    Bytes += N;
  };
  if (!Link.OpenPort()) return 1;
  const double Interval = Link.ReadInterval;

  std::printf("%-44s %10s %10s %10s\n", "measure", "p50", "p99", "max");

  // 1. Delivery latency of 6-byte replies, beyond the quiet interval.
  {
    std::vector<double> Excess;
    const std::uint8_t Reply[6] = {0x22, 0x00, 0x01, 0x60, 0x00, 0x83};
    for (int i = 0; i < Replies; ++i) {
      std::size_t Before = Chunks;
      Pty.Send(TBytes(Reply, Reply + sizeof Reply));
      auto Sent = TClock::now();
      if (!Main.PumpUntil([&] { return Chunks > Before; }, std::chrono::seconds(5))) {
        std::fprintf(stderr, "reply %d not delivered\n", i);
        return 1;
      }
      Excess.push_back(Ms(Arrived - Sent) - Interval);
    }
    TStats S = Stats(Excess);
    std::printf("%-44s %8.3f ms %7.3f ms %7.3f ms\n", "delivery latency - ReadInterval (6 bytes)",
                S.P50, S.P99, S.Max);
  }

  // 2. How often a pause inside a reply splits it.
  for (int Pause : {20, 24, 26, 30}) {
    int Split = 0;
    for (int i = 0; i < Trials; ++i) {
      std::size_t Before = Chunks, BytesBefore = Bytes;
      std::uint8_t B = 0x55;
      Pty.Send(TBytes{B});
      SleepUntil(TClock::now() + std::chrono::milliseconds(Pause));
      Pty.Send(TBytes{B});
      Main.PumpUntil([&] { return Bytes >= BytesBefore + 2; }, std::chrono::seconds(5));
      Main.PumpFor(std::chrono::milliseconds(static_cast<int>(Interval) + 10));
      if (Chunks - Before >= 2) ++Split;
    }
    char Label[64];
    std::snprintf(Label, sizeof Label, "pause %d ms splits (ReadInterval %g ms)", Pause, Interval);
    std::printf("%-44s %9.1f %%  (%d of %d)\n", Label, 100.0 * Split / Trials, Split, Trials);
  }

  // 3. ClosePort on an idle link and with a blocked writer.
  {
    Link.ClosePort();
    std::vector<double> Idle, Blocked;
    for (int i = 0; i < 200; ++i) {
      if (!Link.OpenPort()) return 1;
      auto T0 = TClock::now();
      Link.ClosePort();
      Idle.push_back(Ms(TClock::now() - T0));
    }
    std::vector<std::uint8_t> Big(65535, 0xAA);
    for (int i = 0; i < 50; ++i) {
      if (!Link.OpenPort()) return 1;
      for (int k = 0; k < 4; ++k)
        Link.WritePort(Big.data(), static_cast<std::uint16_t>(Big.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the line fills up
      auto T0 = TClock::now();
      Link.ClosePort();
      Blocked.push_back(Ms(TClock::now() - T0));
      Pty.Drain(std::chrono::milliseconds(0));
    }
    TStats S = Stats(Idle);
    std::printf("%-44s %8.3f ms %7.3f ms %7.3f ms\n", "ClosePort, idle link", S.P50, S.P99, S.Max);
    S = Stats(Blocked);
    std::printf("%-44s %8.3f ms %7.3f ms %7.3f ms\n", "ClosePort, writer blocked by silent peer",
                S.P50, S.P99, S.Max);
    Main.PumpFor(std::chrono::milliseconds(50));
  }

  // 4. Wake-ups of the link's own threads on an idle, open line.
  {
    std::set<int> Before = Tasks();
    if (!Link.OpenPort()) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the threads settle
    std::vector<int> Mine;
    for (int T : Tasks())
      if (!Before.count(T)) Mine.push_back(T);
    long Start = 0, End = 0;
    for (int T : Mine) Start += ContextSwitches(T);
    std::this_thread::sleep_for(std::chrono::seconds(IdleSeconds));
    for (int T : Mine) End += ContextSwitches(T);
    char Label[64];
    std::snprintf(Label, sizeof Label, "idle wake-ups, %zu link threads, %d s", Mine.size(),
                  IdleSeconds);
    std::printf("%-44s %10ld\n", Label, End - Start);
    Link.ClosePort();
  }
  return 0;
}
