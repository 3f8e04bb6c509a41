// The console on a real X display (its own Xvfb, the xcb platform) under a
// source that never pauses (for 30 s): resident memory stays bounded at every moment,
// the main thread keeps turning, and the pane ends with the last bytes
// written, in order. With --accessibility (under dbus-run-session) an
// AT-SPI client listens to the pane's text changes, as a screen reader does,
// so Qt's accessibility bridge sends an event for every edit.

#include <QAccessible>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "flat_out.h"
#include "form_fixture.h"
#include "test_display.h"

namespace {

bool g_accessibility = false;  // --accessibility: the bridge must be on

TEST(FloodOnDisplay, NeverPausingSourceKeepsMemoryBoundedTheLoopTurningAndTheNewestBytesLast) {
  constexpr int kSeconds = 30;
  constexpr double kResidentCapMiB = 150;
  // What malloc has handed out and not had back: the pane's text and its
  // copies, without what the allocator keeps besides (about 35 MiB here).
  constexpr double kHeapCapMiB = 96;
  // Generous: a turn of the loop on a loaded machine; the fault held it for
  // seconds.
  constexpr qint64 kLatenessCapMs = kSanitized ? 1000 : 400;

  TPty com3{PumpEvents};
  TPortDir dir;
  dir.Add("COM3", com3.SlavePath());
  TFormFixture fixture(dir);
  TForm1* form = fixture.Start();
  fixture.Show();
  ASSERT_TRUE(Connected);
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
  if (g_accessibility) {
    ASSERT_TRUE(PumpUntil([] { return QAccessible::isActive(); }, 10000));
  }

  std::uint64_t received = 0;
  const auto handler = CountReceived(received);

  // Memory from a thread of its own, every second: a stalled main thread
  // would hide nothing.
  std::atomic<bool> stop{false}, sampling{true};
  std::mutex samplesLock;
  std::vector<double> residentMiB, heapMiB;
  std::thread sampler([&] {
    while (sampling) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const struct mallinfo2 m = mallinfo2();
      std::lock_guard<std::mutex> lock(samplesLock);
      residentMiB.push_back(ResidentMiB());
      heapMiB.push_back(static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0);
    }
  });
  // The far end takes what the console writes.
  std::thread drain([&] {
    std::uint8_t sink[4096];
    while (!stop) {
      pollfd p{com3.Master(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::read(com3.Master(), sink, sizeof sink) < 0) continue;
    }
  });
  // Flat out in 16 KiB writes.
  std::atomic<std::uint64_t> sent{0};
  std::thread writer = FlatOutWriter(com3.Master(), stop, sent, 16384);

  // A timer's lateness, measured inside the program.
  QElapsedTimer clock;
  clock.start();
  qint64 lastTick = -1, worstLateMs = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(10);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    if (lastTick >= 0) worstLateMs = std::max(worstLateMs, now - lastTick - 10);
    lastTick = now;
  });
  tick.start();
  {
    QEventLoop loop;
    QTimer::singleShot(kSeconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  tick.stop();
  stop = true;
  writer.join();
  drain.join();
  const bool allShown =
      PumpUntil([&] { return received == sent && !form->replies->HasWaiting(); }, 60000);
  sampling = false;
  sampler.join();
  Comm->OnReceiveData = handler;

  std::string samples;
  for (double mib : residentMiB) samples += " " + std::to_string(static_cast<int>(mib));
  std::printf(
      "%s, %.1f MB flat out in %d s: resident every second (MiB):%s; timer late by at "
      "most %lld ms\n",
      g_accessibility ? "xcb, accessibility bridge on" : "xcb", static_cast<double>(sent) / 1e6,
      kSeconds, samples.c_str(), static_cast<long long>(worstLateMs));
  ASSERT_TRUE(allShown) << received << " of " << sent << " bytes";
  ASSERT_GE(residentMiB.size(), static_cast<std::size_t>(kSeconds - 2));
  if (!kSanitized) {
    EXPECT_LE(*std::max_element(residentMiB.begin(), residentMiB.end()), kResidentCapMiB);
    EXPECT_LE(*std::max_element(heapMiB.begin(), heapMiB.end()), kHeapCapMiB);
  }
  // And it levels off once the pane is full (within a second or two): the
  // typical sample of the second half is no more than a removal's copies of
  // the text (tens of MiB either way) above that of seconds 3 to 8. Medians,
  // since one sample can catch a copy in flight.
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double early = median({residentMiB.begin() + 3, residentMiB.begin() + 8});
  const double late =
      median({residentMiB.begin() + static_cast<std::ptrdiff_t>(residentMiB.size() / 2),
              residentMiB.end()});
  EXPECT_LE(late, early + 32);
  EXPECT_LE(worstLateMs, kLatenessCapMs);

  // The pane ends with the last bytes written, in order, in whole lines.
  QTextDocument* doc = form->txt1->document();
  EXPECT_LE(doc->characterCount(), TReplyPane::kMaxChars);
  const QStringList lines = doc->toPlainText().split(u'\n', Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  std::uint64_t next = sent;
  for (qsizetype i = lines.size() - 1; i >= 0; --i) {
    const QString& line = lines[i];
    ASSERT_TRUE(line.size() > 0 && line.size() <= 6144 && line.size() % 3 == 0) << "line " << i;
    for (qsizetype k = line.size() - 3; k >= 0; k -= 3) {
      ASSERT_GT(next, 0u);
      --next;
      ASSERT_EQ(line.mid(k, 3),
                QStringLiteral(" %1").arg(FlatOutByte(next), 2, 16, QLatin1Char('0')).toUpper())
          << "byte " << next << " in line " << i;
    }
  }
  EXPECT_GT(sent - next, static_cast<std::uint64_t>(TReplyPane::kMaxChars / 2 / 3));
}

}  // namespace

// Its own X server (and accessibility client) before the application.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--accessibility") == 0) g_accessibility = true;
  }
  TXvfb xvfb;
  if (const std::string error = xvfb.Start(); !error.empty()) {
    std::fprintf(stderr, "flood_display_test: %s\n", error.c_str());
    return 1;
  }
  TAtspiListener listener;
  if (g_accessibility) {
    if (const std::string error = listener.Start(); !error.empty()) {
      std::fprintf(stderr, "flood_display_test: %s\n", error.c_str());
      return 1;
    }
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  return FormTestMain(argc, argv);
}
