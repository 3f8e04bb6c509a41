// The real console window under a source that never pauses, on whatever
// display it is given (offscreen unless QT_QPA_PLATFORM or DISPLAY says
// otherwise; bench/flood_desktop runs it on Xvfb with and without the
// accessibility bridge). A writer thread feeds the pseudo-terminal's master
// in 16 KiB writes, flat out or paced; the far end's input is drained.
// Prints resident memory (peak of each 10 s, sampled by its own thread every
// 100 ms, so a stalled main thread hides nothing), the main thread's gaps on
// a 10 ms timer (worst, 99th percentile), and whether the pane ends with the
// last bytes written, in order.
//
//   flood_bench [--seconds N] [--rate MB/s (0: flat out)]

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTextDocument>
#include <QTimer>

#include <malloc.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Unit1.h"
#include "app_glue.h"
#include "bench_window.h"
#include "flat_out.h"
#include "temp_dir.h"
#include "test_pty.h"

namespace {

// CPU time of the calling thread: on a busy machine a gap in wall time
// also counts time spent waiting for a core.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Whether the pane's text ends with the last bytes written, in order, as
// whole lines of " XX" groups.
bool EndsWithLastBytes(const QString& text, std::uint64_t sent) {
  std::uint64_t next = sent;
  const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
  int checked = 0;
  for (qsizetype i = lines.size() - 1; i >= 0 && checked < 2000; --i, ++checked) {
    const QString& line = lines[i];
    if (line.size() % 3 != 0) return false;
    for (qsizetype k = line.size() - 3; k >= 0; k -= 3) {
      if (next == 0) return false;
      --next;
      if (line.mid(k, 3) !=
          QStringLiteral(" %1").arg(FlatOutByte(next), 2, 16, QLatin1Char('0')).toUpper())
        return false;
    }
  }
  return checked > 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  double rate = 0;  // MB/s; 0: flat out
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atof(argv[i + 1]);
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }

  TPty pty;
  TTempDir dir("flood-bench");
  if (!PortOnPty("flood_bench", pty, dir)) return 1;

  QApplication app(argc, argv);
  InitApplicationGlue(app);
  BoxAnswerer answerer;
  app.installEventFilter(&answerer);
  auto* form = new TForm1;
  form->ShowOnScreen();
  QCoreApplication::processEvents();
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  std::printf("flood_bench: platform %s, accessibility %s, window %s, %s for %d s\n",
              qPrintable(QGuiApplication::platformName()),
              QAccessible::isActive() ? "active" : "off", Connected ? "connected" : "NOT connected",
              rate > 0 ? qPrintable(QStringLiteral("%1 MB/s").arg(rate)) : "flat out", seconds);
  std::fflush(stdout);
  const double startMiB = ResidentMiB();

  std::uint64_t received = 0;
  auto handler = Comm->OnReceiveData;
  Comm->OnReceiveData = [&, handler](TSerialLink* sender, const void* buffer,
                                     std::uint16_t length) {
    received += length;
    handler(sender, buffer, length);
  };

  // Resident memory from its own thread: the peak of each 10 s.
  std::atomic<bool> stop{false}, sampling{true};
  std::mutex peaksLock;
  std::vector<double> peaks, heapPeaks;  // per 10 s
  double peakAll = 0;
  std::thread sampler([&] {
    const auto start = std::chrono::steady_clock::now();
    while (sampling) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double mib = ResidentMiB();
      const struct mallinfo2 m = mallinfo2();  // what malloc has handed out, against what it keeps
      const double heap = static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0;
      const auto at = std::chrono::steady_clock::now() - start;
      const auto decade = static_cast<std::size_t>(
          std::chrono::duration_cast<std::chrono::seconds>(at).count() / 10);
      std::lock_guard<std::mutex> lock(peaksLock);
      if (peaks.size() <= decade) peaks.resize(decade + 1, 0);
      if (heapPeaks.size() <= decade) heapPeaks.resize(decade + 1, 0);
      peaks[decade] = std::max(peaks[decade], mib);
      heapPeaks[decade] = std::max(heapPeaks[decade], heap);
      peakAll = std::max(peakAll, mib);
    }
  });

  // The far end takes whatever the console writes.
  std::thread drain([&] {
    std::uint8_t sink[4096];
    while (!stop) {
      pollfd p{pty.Master(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN) != 0) {
        if (::read(pty.Master(), sink, sizeof sink) < 0) continue;
      }
    }
  });

  std::atomic<std::uint64_t> sent{0};
  std::thread writer([&] {
    std::uint8_t block[16384];
    std::uint64_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!stop) {
      if (rate > 0) {
        const auto due =
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(n) / (rate * 1e6)));
        std::this_thread::sleep_until(due);
      }
      for (std::size_t i = 0; i < sizeof block; ++i) block[i] = FlatOutByte(n + i);
      std::size_t off = 0;
      while (off < sizeof block && !stop) {
        const ssize_t w = ::write(pty.Master(), block + off, sizeof block - off);
        if (w > 0) {
          off += static_cast<std::size_t>(w);
          sent = n + off;
        } else {
          pollfd p{pty.Master(), POLLOUT, 0};
          ::poll(&p, 1, 20);
        }
      }
      n += off;
    }
  });

  QElapsedTimer clock;
  clock.start();
  std::vector<double> gaps, cpuGaps;  // wall time, and the main thread's CPU time in it
  qint64 lastTick = -1;
  double lastCpu = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(10);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (lastTick >= 0) gaps.push_back(static_cast<double>(now - lastTick) / 1e6);
    const double cpu = ThreadCpuMs();
    if (lastTick >= 0) cpuGaps.push_back(cpu - lastCpu);
    lastCpu = cpu;
    lastTick = now;
  });
  tick.start();
  {
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  stop = true;
  writer.join();
  drain.join();
  tick.stop();
  const double writtenS = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  while (received < sent.load() || form->replies->HasWaiting()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (clock.elapsed() > (seconds + 120) * 1000LL) break;
  }
  const double tailS = static_cast<double>(clock.nsecsElapsed()) / 1e9 - writtenS;
  sampling = false;
  sampler.join();
  const bool last = EndsWithLastBytes(form->txt1->toPlainText(), sent.load());

  std::string decades;
  for (double p : peaks) decades += " " + std::to_string(static_cast<int>(p));
  decades += " (heap in use:";
  for (double p : heapPeaks) decades += " " + std::to_string(static_cast<int>(p));
  decades += ")";
  std::printf(
      "flood_bench: %.1f MB in %.1f s (%.2f MB/s), all shown %.2f s after the writer stopped; "
      "loop gaps on a 10 ms timer: median %.1f ms, 99th percentile %.1f ms, worst %.1f ms "
      "(main thread's CPU in a gap: 99th percentile %.1f ms, worst %.1f ms); "
      "resident at start %.0f MiB, peak %.0f MiB, peak of each 10 s (MiB):%s; pane %d lines, "
      "%d characters, ends with the last bytes in order: %s\n",
      static_cast<double>(sent) / 1e6, writtenS, static_cast<double>(sent) / writtenS / 1e6, tailS,
      Percentile(gaps, 0.5), Percentile(gaps, 0.99), Percentile(gaps, 1.0),
      Percentile(cpuGaps, 0.99), Percentile(cpuGaps, 1.0), startMiB, peakAll, decades.c_str(),
      form->txt1->document()->blockCount() - 1, form->txt1->document()->characterCount(),
      last ? "yes" : "NO");
  std::fflush(stdout);

  Comm->OnReceiveData = handler;
  if (Comm != nullptr) Comm->ClosePort();
  delete form;
  return last ? 0 : 1;
}
