// A port pulled out and plugged back in, with the real console window on a
// pseudo-terminal: how long after the port is back the console holds it
// again, and what the console costs while the port is away; then the same
// for a network port whose listener goes and comes back, and a peer that
// accepts and closes at once (how many connects it receives and how long
// the status reads "connected!"). Runs offscreen unless told otherwise;
// prints one figure per line.
//
//   replug_bench [--pulls N] [--idle-seconds N] [--flap-seconds N]

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "Unit1.h"
#include "app_glue.h"
#include "port_identity.h"
#include "temp_dir.h"
#include "test_net.h"
#include "test_pty.h"

namespace {

// CPU time and context switches of the whole process, every thread counted.
struct TUsage {
  double cpuMs = 0;
  long switches = 0;

  static TUsage Now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    TUsage out;
    out.cpuMs = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    out.switches = u.ru_nvcsw + u.ru_nivcsw;
    return out;
  }
};

// Runs the event loop until done() holds, looking every millisecond, or
// limitMs pass; returns the milliseconds it took, or -1.
double LoopUntil(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer clock;
  clock.start();
  QEventLoop loop;
  QTimer look;
  look.setTimerType(Qt::PreciseTimer);
  look.callOnTimeout([&] {
    if (done() || clock.elapsed() > limitMs) loop.quit();
  });
  look.start(1);
  loop.exec();
  return done() ? static_cast<double>(clock.nsecsElapsed()) / 1e6 : -1;
}

// Runs the event loop, asleep between events, for ms.
void Idle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// Idles with the console as it is for seconds and prints its cost.
void IdleCost(const char* state, int seconds) {
  const TUsage before = TUsage::Now();
  Idle(seconds * 1000);
  const TUsage after = TUsage::Now();
  std::printf("idle %d s, %s: CPU %.1f ms, %ld context switches\n", seconds, state,
              after.cpuMs - before.cpuMs, after.switches - before.switches);
  std::fflush(stdout);
}

// What one look for an absent USB adapter costs on this machine's sysfs:
// the console makes it once a tick while such a port is away.
void UsbLookCost() {
  TPortIdentity gone;
  gone.usb = "0403:6001";
  gone.serial = "no-such-adapter";
  gone.port = "if00-port0";
  constexpr int kLooks = 200;
  const TUsage before = TUsage::Now();
  QElapsedTimer clock;
  clock.start();
  for (int i = 0; i < kLooks; ++i) (void)FindPortByIdentity(gone);
  const double wallUs = static_cast<double>(clock.nsecsElapsed()) / 1e3 / kLooks;
  const double cpuUs = (TUsage::Now().cpuMs - before.cpuMs) * 1e3 / kLooks;
  std::printf("a look for an absent USB adapter in /sys/class/tty: %.0f us (CPU %.0f us)\n", wallUs,
              cpuUs);
  std::fflush(stdout);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// Points the window at url as a user who types it in the selector.
void Choose(TForm1* form, const std::string& url) {
  form->lcom->setEditText(QString::fromStdString(url));
  try {
    form->lcomChange(nullptr);
  } catch (...) {
  }
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A listener that the bench takes down and puts back on one port while the
// window holds a connection to it, each session long enough (11 s) to count
// as one that held; how soon it is held again each time, and the threads of
// the process while it is held and while it is away.
void NetworkReplug(TForm1* form, int pulls) {
  auto listener = std::make_unique<TTcpListener>();
  const int port = listener->Port();
  Choose(form, listener->Url());
  int peer = listener->Accept(std::chrono::seconds(5));
  if (!Connected || peer < 0) {
    std::printf("network replug: NOT connected\n");
    return;
  }
  std::vector<double> noticed, reheld;
  int threadsHeld = 0, threadsAway = 0;
  for (int i = 0; i < pulls; ++i) {
    // Held a while first, as a session does.
    Idle(11000);
    threadsHeld = std::max(threadsHeld, ThreadCount());
    listener.reset();
    CloseSocket(peer);
    noticed.push_back(LoopUntil([] { return !Connected; }, 5000));
    Idle(200 + (i * 370) % 1000);
    threadsAway = std::max(threadsAway, ThreadCount());
    listener = std::make_unique<TTcpListener>(8, port);
    reheld.push_back(LoopUntil([] { return Connected; }, 40000));
    peer = listener->Accept(std::chrono::seconds(1));
  }
  const auto lost = std::count(reheld.begin(), reheld.end(), -1.0);
  std::printf(
      "%d network pulls: peer gone to not connected median %.2f ms, worst %.2f ms; listening "
      "again to held again median %.0f ms, worst %.0f ms; never held again: %ld\n",
      pulls, Percentile(noticed, 0.5), Percentile(noticed, 1.0), Percentile(reheld, 0.5),
      Percentile(reheld, 1.0), static_cast<long>(lost));
  std::printf("threads of the process: %d while held, %d while away\n", threadsHeld, threadsAway);
  std::fflush(stdout);
  CloseSocket(peer);
}

// A peer that accepts every connection and closes it at once (a device
// server with a stale session): connects it receives, status flips, and the
// share of time the status reads "connected!".
void FlappingPeer(TForm1* form, int seconds) {
  TTcpListener listener;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread acceptor([&] {
    while (!stop) {
      int c = listener.Accept(std::chrono::milliseconds(50));
      if (c < 0) continue;
      ++accepted;
      CloseSocket(c);
    }
  });
  Choose(form, listener.Url());
  const int before = accepted;
  QElapsedTimer clock;
  clock.start();
  int samples = 0, connectedSamples = 0, flips = 0;
  QString last = form->Panels[0]->text();
  QEventLoop loop;
  QTimer look;
  look.callOnTimeout([&] {
    const QString now = form->Panels[0]->text();
    ++samples;
    if (now == QStringLiteral("connected!")) ++connectedSamples;
    if (now != last) ++flips;
    last = now;
    if (clock.elapsed() >= seconds * 1000) loop.quit();
  });
  look.start(10);
  loop.exec();
  stop = true;
  acceptor.join();
  std::printf(
      "peer accepting and closing at once, %d s: %d connects received, status changed %d times, "
      "read \"connected!\" %.1f%% of the time\n",
      seconds, accepted - before, flips, samples ? 100.0 * connectedSamples / samples : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int pulls = 20, idleSeconds = 10, flapSeconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pulls") == 0) pulls = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--flap-seconds") == 0) flapSeconds = std::atoi(argv[i + 1]);
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

  TTempDir dir("replug-bench");
  const std::string entry = dir.Path() + "/COM1";
  auto pty = std::make_unique<TPty>();
  if (pty->Master() < 0 || dir.Path().empty()) {
    std::fprintf(stderr, "replug_bench: no pseudo-terminal or temporary directory\n");
    return 1;
  }
  std::filesystem::create_symlink(pty->SlavePath(), entry);
  setenv("PJCONSOLE_PORT_DIR", dir.Path().c_str(), 1);

  QApplication app(argc, argv);
  InitApplicationGlue(app);
  QTimer answer;  // the startup message: dismissed as soon as it shows
  answer.callOnTimeout([] {
    if (QWidget* box = QApplication::activeModalWidget()) box->close();
  });
  answer.start(20);
  auto* form = new TForm1;
  answer.stop();
  form->ShowOnScreen();
  std::printf("replug_bench: window %s\n", Connected ? "connected" : "NOT connected");
  if (!Connected) return 1;

  // Each pull: the line hangs up and the entry goes; the port comes back at
  // another moment of the status tick each time, as a hand plugs it in.
  std::vector<double> noticed, reheld;
  for (int i = 0; i < pulls; ++i) {
    pty->CloseMaster();
    std::filesystem::remove(entry);
    noticed.push_back(LoopUntil([] { return !Connected; }, 5000));
    Idle(200 + (i * 370) % 1000);
    pty = std::make_unique<TPty>();
    std::filesystem::create_symlink(pty->SlavePath(), entry);
    reheld.push_back(LoopUntil([] { return Connected; }, 5000));
  }
  const auto lost = std::count(reheld.begin(), reheld.end(), -1.0);
  std::printf(
      "%d pulls: hang-up to not connected median %.2f ms, worst %.2f ms; port back to held "
      "again median %.0f ms, worst %.0f ms; never held again: %ld\n",
      pulls, Percentile(noticed, 0.5), Percentile(noticed, 1.0), Percentile(reheld, 0.5),
      Percentile(reheld, 1.0), static_cast<long>(lost));
  std::fflush(stdout);

  // The caret has rested by now, so both idle figures see only the tick.
  IdleCost("port held", idleSeconds);
  pty->CloseMaster();
  std::filesystem::remove(entry);
  LoopUntil([] { return !Connected; }, 5000);
  IdleCost("port away", idleSeconds);
  UsbLookCost();

  NetworkReplug(form, std::max(1, pulls / 4));
  FlappingPeer(form, flapSeconds);

  if (Comm != nullptr) Comm->ClosePort();
  delete form;
  return 0;
}
