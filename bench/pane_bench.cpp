// How the real console window keeps up with received data: lines and bytes
// appended per second, the event loop's worst stall under a flood of chunks,
// and resident memory per byte received. Runs offscreen unless told
// otherwise; prints one figure per line.
//
//   pane_bench [--lines N] [--big-lines N] [--one-by-one N] [--flood-mib N]
//              [--flood-seconds N] [--lone N] [--paced N] [--paced-net N]
//
// --paced-net N sends the paced stream of N lines through the pseudo-terminal
// and through a loopback TCP port in turn, twice each, in the same run.

#include <QtGui/private/qtextdocument_p.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <malloc.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Unit1.h"
#include "app_glue.h"
#include "bench_window.h"
#include "event_loop_queue.h"
#include "event_spy.h"
#include "flat_out.h"
#include "temp_dir.h"
#include "test_net.h"
#include "test_pty.h"

namespace {

double ResidentBytes(bool trim = true) {
  // Count what is kept, not what malloc has yet to give back; the trim
  // takes a while on a large heap, so a sample inside a timed run skips it.
  if (trim) malloc_trim(0);
  return ResidentMiB() * 1048576.0;
}

// Bytes malloc has handed out and not had back: what the pane really holds,
// against which the resident figure shows what the allocator keeps besides.
double HeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// Chunks handed to the window so far.
std::atomic<long> g_delivered{0};

// Hands one chunk to the program the way the link does: a task posted
// through the chunks' poster that raises OnReceiveData with the chunk's copy.
void PostChunk(std::vector<std::uint8_t> chunk) {
  PostChunkToEventLoop([chunk = std::move(chunk)] {
    ++g_delivered;
    if (Comm != nullptr && Comm->OnReceiveData) {
      Comm->OnReceiveData(Comm, chunk.data(), static_cast<std::uint16_t>(chunk.size()));
    }
  });
}

int PaneLines() { return Form1->txt1->document()->blockCount() - 1; }

// Until `delivered` chunks have been handed over and their lines written
// (the oldest may have left the pane by then).
void PumpUntilShown(long delivered) {
  while (g_delivered < delivered || Form1->replies->HasWaiting()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
}

void ClearPane() {
  Form1->txt1->clear();
  QCoreApplication::processEvents();
  malloc_trim(0);  // so the next figure starts from what is really in use
}

// What a run of lines cost from its start: seconds, and resident and heap
// growth against the bytes received.
struct TRunCost {
  double rssBefore = ResidentBytes();
  double heapBefore = HeapBytes();
  QElapsedTimer clock;
  double s = 0, bytes = 0, rss = 0, heap = 0;

  TRunCost() { clock.start(); }
  void End(int size, int total) {
    s = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    bytes = static_cast<double>(size) * total;
    rss = ResidentBytes() - rssBefore;
    heap = HeapBytes() - heapBefore;
  }
};

// Appends `total` lines of `size`-byte chunks, posted in rounds of 1000 as
// the link would post them, and reports the rate overall and at the end.
void Throughput(int size, int total) {
  if (total <= 0) return;
  ClearPane();
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 13);
  TRunCost run;
  double lastRoundMs = 0, firstRoundMs = 0;
  const int round = 1000;
  for (int done = 0; done < total; done += round) {
    QElapsedTimer t;
    t.start();
    const int n = std::min(round, total - done);
    const long target = g_delivered + n;
    for (int i = 0; i < n; ++i) PostChunk(chunk);
    // Written as soon as they are in: the pane would otherwise gather a
    // round that follows its last write closely for up to its interval.
    while (g_delivered < target || Form1->replies->HasWaiting()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      Form1->replies->WriteWaiting();
    }
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    if (done == 0) firstRoundMs = ms;
    lastRoundMs = ms;
  }
  run.End(size, total);
  std::printf(
      "%5d-byte chunks: %d lines in %.2f s: %.0f lines/s, %.2f MB/s received, "
      "first 1000 lines %.1f ms, last 1000 lines %.1f ms, resident +%.1f MB "
      "(%.1f bytes per byte received; heap in use %.1f, %.0f bytes per line)\n",
      size, total, run.s, total / run.s, run.bytes / run.s / 1e6, firstRoundMs, lastRoundMs,
      run.rss / 1e6, run.rss / run.bytes, run.heap / run.bytes, run.heap / total);
  std::fflush(stdout);
}

// Lines that come one at a time, each shown before the next arrives, as a
// projector's answers come: every block is then laid out while it is on
// screen, and Qt keeps a block's layout for as long as the block exists.
void OneByOne(int size, int total) {
  if (total <= 0) return;
  ClearPane();
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(size), 0xA5);
  TRunCost run;
  for (int done = 0; done < total; ++done) {
    PostChunk(chunk);
    QCoreApplication::sendPostedEvents();  // the chunk's task
    Form1->replies->WriteWaiting();        // at once, not after the pane's interval
    QCoreApplication::processEvents();     // the paint
  }
  run.End(size, total);
  std::printf(
      "%5d-byte chunks one at a time, each painted: %d lines in %.2f s, resident +%.1f MB "
      "(%.1f bytes per byte received; heap in use %.1f, %.0f bytes per line)\n",
      size, total, run.s, run.rss / 1e6, run.rss / run.bytes, run.heap / run.bytes,
      run.heap / total);
  std::fflush(stdout);
}

// The worst gap between two turns of a 1 ms timer while `feed` runs.
struct StallMeter {
  QTimer timer;
  QElapsedTimer clock;
  qint64 last = 0, worst = 0;
  std::vector<qint64> gaps;
  StallMeter() {
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      const qint64 now = clock.nsecsElapsed();
      gaps.push_back(now - last);
      worst = std::max(worst, now - last);
      last = now;
    });
  }
  void Start() {
    clock.start();
    last = 0;
    timer.start();
  }
  void Stop() { timer.stop(); }
  double Percentile(double p) {
    if (gaps.empty()) return 0;
    std::sort(gaps.begin(), gaps.end());
    return static_cast<double>(
               gaps[static_cast<std::size_t>(p * static_cast<double>(gaps.size() - 1))]) /
           1e6;
  }
};

// 1 MiB (or more) in 64-byte chunks, posted by another thread as fast as it
// can, as the link's reader would post them.
void FloodPosted(int mib) {
  if (mib <= 0) return;
  ClearPane();
  const int chunks = mib * 1024 * 1024 / 64;
  const double rssBefore = ResidentBytes();
  StallMeter meter;
  meter.Start();
  QElapsedTimer t;
  t.start();
  const long target = g_delivered + chunks;
  std::thread producer([chunks] {
    std::vector<std::uint8_t> chunk(64);
    for (int i = 0; i < chunks; ++i) {
      chunk[0] = static_cast<std::uint8_t>(i);
      PostChunk(chunk);
    }
  });
  PumpUntilShown(target);
  const double s = static_cast<double>(t.nsecsElapsed()) / 1e9;
  producer.join();
  meter.Stop();
  const double rss = ResidentBytes() - rssBefore;
  std::printf(
      "flood, %d MiB in 64-byte chunks posted as the link posts them: all %d lines shown "
      "after %.2f s; event loop gaps: worst %.1f ms, 99th percentile %.2f ms, median "
      "%.2f ms; resident +%.1f MB (%.1f bytes per byte received)\n",
      mib, chunks, s, static_cast<double>(meter.worst) / 1e6, meter.Percentile(0.99),
      meter.Percentile(0.5), rss / 1e6, rss / (mib * 1048576.0));
  std::fflush(stdout);
}

// The same amount through the real pseudo-terminal at full speed: the link
// makes the chunks (mostly 2048 bytes when bytes come this fast).
void FloodPty(TPty& pty, int mib) {
  if (mib <= 0) return;
  ClearPane();
  const std::size_t total = static_cast<std::size_t>(mib) * 1024 * 1024;
  StallMeter meter;
  meter.Start();
  QElapsedTimer t;
  t.start();
  std::atomic<bool> writerDone{false};
  std::thread writer([&pty, total, &writerDone] {
    const TBytes block(64, 0x5A);
    for (std::size_t sent = 0; sent < total && pty.Send(block); sent += block.size()) {
    }
    writerDone = true;
  });
  // Done when every byte is on screen: 3 characters per byte plus one break per line.
  QTextDocument* doc = Form1->txt1->document();
  while (!writerDone ||
         static_cast<std::size_t>(doc->characterCount() - 1 - PaneLines()) < 3 * total) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (t.elapsed() > 120000) break;
  }
  const double s = static_cast<double>(t.nsecsElapsed()) / 1e9;
  writer.join();
  meter.Stop();
  std::printf(
      "flood, %d MiB through the pseudo-terminal at full speed: %d lines (link's chunks), "
      "all shown after %.2f s (%.2f MB/s); event loop gaps: worst %.1f ms, 99th "
      "percentile %.2f ms\n",
      mib, PaneLines(), s, static_cast<double>(total) / s / 1e6,
      static_cast<double>(meter.worst) / 1e6, meter.Percentile(0.99));
  std::fflush(stdout);
}

// The pseudo-terminal written flat out for `seconds` while a key is typed
// into the pane every 250 ms: how long each key takes from posted to
// handled, the loop's gaps on a 10 ms timer, the most text waiting for the
// pane, and resident memory against the pane's own text.
void FloodTyping(TPty& pty, int seconds) {
  if (seconds <= 0) return;
  ClearPane();
  TReplyPane* pane = Form1->txt1;
  const double rssBefore = ResidentBytes();
  double rssPeakAbove = 0;  // resident growth beyond the pane's text (2 bytes a character)
  std::size_t peakWaiting = 0;
  QElapsedTimer clock;
  clock.start();
  qint64 keyPostedAt = 0;
  bool keyInHand = false;
  std::vector<double> keyMs;
  TEventSpy spy([&](QObject* watched, QEvent* event) {
    peakWaiting = std::max(peakWaiting, Form1->replies->WaitingChars());
    if (keyInHand) {  // the next event after the key: its handling is over
      keyMs.push_back(static_cast<double>(clock.nsecsElapsed() - keyPostedAt) / 1e6);
      keyInHand = false;
    }
    if (watched == pane && event->type() == QEvent::KeyPress) keyInHand = true;
  });
  std::vector<double> gaps;
  qint64 lastTick = -1;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(10);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (lastTick >= 0) gaps.push_back(static_cast<double>(now - lastTick) / 1e6);
    lastTick = now;
  });
  QTimer typist;
  typist.setInterval(250);
  QObject::connect(&typist, &QTimer::timeout, [&] {
    keyPostedAt = clock.nsecsElapsed();
    QCoreApplication::postEvent(pane,
                                new QKeyEvent(QEvent::KeyPress, Qt::Key_K, Qt::NoModifier, "k"));
    QCoreApplication::postEvent(pane,
                                new QKeyEvent(QEvent::KeyRelease, Qt::Key_K, Qt::NoModifier, "k"));
  });
  std::string samples;  // resident memory every 10 s
  int memoryTicks = 0;
  QTimer memory;
  memory.setInterval(1000);
  QObject::connect(&memory, &QTimer::timeout, [&] {
    const double text = 2.0 * pane->document()->characterCount();
    const double resident = ResidentBytes(false);
    rssPeakAbove = std::max(rssPeakAbove, resident - rssBefore - text);
    if (++memoryTicks % 10 == 0) {
      samples += " " + std::to_string(static_cast<int>(resident / 1048576.0));
    }
  });
  tick.start();
  typist.start();
  memory.start();

  std::uint64_t received = 0;  // bytes handed to the window
  auto handler = Comm->OnReceiveData;
  Comm->OnReceiveData = [&, handler](TSerialLink* sender, const void* buffer,
                                     std::uint16_t length) {
    received += length;
    handler(sender, buffer, length);
  };
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread writer = FlatOutWriter(pty.Master(), stop, sent);
  while (clock.elapsed() < seconds * 1000LL) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  stop = true;
  writer.join();
  typist.stop();
  const double writtenS = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  // Done when every byte is in the pane.
  QTextDocument* doc = pane->document();
  while (received < sent.load() || Form1->replies->HasWaiting()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (clock.elapsed() > (seconds + 120) * 1000LL) break;
  }
  const double tailS = static_cast<double>(clock.nsecsElapsed()) / 1e9 - writtenS;
  tick.stop();
  memory.stop();
  Comm->OnReceiveData = handler;
  const double paneText = 2.0 * doc->characterCount();
  const double rss = ResidentBytes() - rssBefore;
  rssPeakAbove = std::max(rssPeakAbove, rss - paneText);
  std::printf(
      "flood with typing, %d s flat out through the pseudo-terminal: %.1f MB (%.2f MB/s), "
      "last line shown %.2f s after the writer stopped; most text waiting %zu chars "
      "(bound %zu); %zu keys: handled after median %.1f ms, 99th percentile %.1f ms, worst "
      "%.1f ms; loop gaps on a 10 ms timer: median %.1f ms, 99th percentile %.1f ms, worst "
      "%.1f ms; resident +%.1f MB for %.1f MB of pane text (2 bytes a character), at most "
      "%.1f MB above it; resident every 10 s (MiB):%s; pane %d lines, %d characters\n",
      seconds, static_cast<double>(sent) / 1e6, static_cast<double>(sent) / writtenS / 1e6, tailS,
      peakWaiting, TReplyDelivery::kWaitingBound, keyMs.size(), Percentile(keyMs, 0.5),
      Percentile(keyMs, 0.99), Percentile(keyMs, 1.0), Percentile(gaps, 0.5),
      Percentile(gaps, 0.99), Percentile(gaps, 1.0), rss / 1e6, paneText / 1e6, rssPeakAbove / 1e6,
      samples.c_str(), PaneLines(), doc->characterCount());
  std::fflush(stdout);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop (sleeping while idle, as the program does) for ms.
void RunLoopFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// Replies that come alone, as a projector answers a button: the time from
// the last byte written on the line to the pane's next paint that shows it.
// The link ends a chunk after ReadInterval (25 ms) of quiet, so that is the
// floor.
void LoneReplies(TPty& pty, int count) {
  if (count <= 0) return;
  ClearPane();
  QPlainTextEdit* pane = Form1->txt1;
  QElapsedTimer clock;
  clock.start();
  qint64 writtenAt = -1;
  int expectLines = 0;
  std::vector<double> ms;
  QEventLoop* waiting = nullptr;
  TEventSpy spy([&](QObject* watched, QEvent* event) {
    if (writtenAt >= 0 && watched == pane->viewport() && event->type() == QEvent::Paint &&
        PaneLines() >= expectLines) {
      ms.push_back(static_cast<double>(clock.nsecsElapsed() - writtenAt) / 1e6);
      writtenAt = -1;
      if (waiting != nullptr) waiting->quit();
    }
  });
  const TBytes reply = {0x22, 0x00, 0x01, 0x00, 0x00, 0x23};
  for (int i = 0; i < count; ++i) {
    RunLoopFor(150);  // quiet before each reply
    expectLines = PaneLines() + 1;
    pty.Send(reply);
    writtenAt = clock.nsecsElapsed();
    QEventLoop loop;
    waiting = &loop;
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
    waiting = nullptr;
    writtenAt = -1;
  }
  std::printf(
      "lone replies, last byte written to painted (%zu of %d): median %.1f ms, 99th "
      "percentile %.1f ms, worst %.1f ms (ReadInterval 25 ms + 2 ms = 27 ms)\n",
      ms.size(), count, Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0));
  std::fflush(stdout);
}

// The least memory Qt's text document can hold the pane's lines in: its
// UTF-16 text and its records (a fragment for each line's text and one for
// its paragraph separator, a block per line), as if no array had room to
// spare. The lines take at least this much; the resident growth measured
// comes near it, and under it only by reusing memory the heap kept.
void TextRecords() {
  const QTextDocumentPrivate* doc = QTextDocumentPrivate::get(Form1->txt1->document());
  const double text = 2.0 * doc->length();
  const double fragments =
      static_cast<double>(doc->fragmentMap().numNodes()) * sizeof(QTextFragmentData);
  const double blocks = static_cast<double>(doc->blockMap().numNodes()) * sizeof(QTextBlockData);
  std::printf(
      "  text document: %d blocks, %d fragments; at the least %.2f MiB "
      "(text %.2f, fragments %.2f, blocks %.2f)\n",
      doc->blockMap().numNodes(), doc->fragmentMap().numNodes(),
      (text + fragments + blocks) / 1048576.0, text / 1048576.0, fragments / 1048576.0,
      blocks / 1048576.0);
}

// A steady stream as the peer benchmark sends it: 64-byte lines every 30 ms
// through the pseudo-terminal, or through whatever `send` writes to. CPU of
// this process per line (its X server, if any, not counted), paints of the
// pane, resident growth.
void Paced(const char* via, const std::function<bool(const TBytes&)>& send, int lines) {
  if (lines <= 0) return;
  ClearPane();
  const double rssBefore = ResidentBytes();
  const double cpuBefore = CpuSeconds();
  TBytes burst(64);
  int paints = 0;
  TEventSpy spy([&](QObject* watched, QEvent* event) {
    if (watched == Form1->txt1->viewport() && event->type() == QEvent::Paint) ++paints;
  });
  QEventLoop loop;
  int sent = 0;
  QTimer sender;
  sender.setTimerType(Qt::PreciseTimer);
  sender.setInterval(30);
  QObject::connect(&sender, &QTimer::timeout, [&] {
    for (std::size_t k = 0; k < burst.size(); ++k) {
      burst[k] = static_cast<std::uint8_t>(sent + static_cast<int>(k));
    }
    send(burst);
    if (++sent == lines) {
      sender.stop();
      QTimer::singleShot(500, &loop, &QEventLoop::quit);  // the last lines shown
    }
  });
  sender.start();
  loop.exec();
  const double cpu = CpuSeconds() - cpuBefore;
  const double rss = ResidentBytes() - rssBefore;
  std::printf(
      "paced, %d 64-byte lines every 30 ms through %s: %d lines shown, "
      "%d paints, CPU %.2f s (%.2f ms a line), resident +%.2f MiB\n",
      lines, via, PaneLines(), paints, cpu, cpu * 1e3 / lines, rss / 1048576.0);
  TextRecords();
  std::fflush(stdout);
}

// Moves the window to `name`, as a user's choice in the selector does.
void Reconnect(const std::string& name) {
  Form1->lcom->setEditText(QString::fromStdString(name));
  Form1->lcomChange(nullptr);
  QCoreApplication::processEvents();
}

// The same paced stream through the pseudo-terminal and through a loopback
// TCP port, taking turns, in `rounds` pairs.
void PacedPtyAgainstNet(TPty& pty, int lines, int rounds) {
  if (lines <= 0) return;
  TTcpListener lanPort;
  const std::string url = lanPort.Url();
  for (int r = 0; r < rounds; ++r) {
    Reconnect("COM1");
    Paced(
        "the pseudo-terminal", [&](const TBytes& b) { return pty.Send(b); }, lines);
    Reconnect(url);
    int peer = lanPort.Accept(std::chrono::seconds(5));
    if (!Connected || peer < 0) {
      std::printf("paced through %s: NOT connected\n", url.c_str());
      return;
    }
    Paced(
        "a loopback TCP port", [&](const TBytes& b) { return SendTo(peer, b); }, lines);
    CloseSocket(peer);
  }
  Reconnect("COM1");
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 100000, bigLines = 20000, floodMib = 1, oneByOne = 5000, floodSeconds = 10,
      lone = 200, paced = 2000, pacedNet = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lines") == 0) lines = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--big-lines") == 0) bigLines = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--flood-mib") == 0) floodMib = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--one-by-one") == 0) oneByOne = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--flood-seconds") == 0) floodSeconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--lone") == 0) lone = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--paced") == 0) paced = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--paced-net") == 0) pacedNet = std::atoi(argv[i + 1]);
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

  // One port, COM1, on a pseudo-terminal that this process drives.
  TPty pty;
  TTempDir dir("pane-bench");
  if (!PortOnPty("pane_bench", pty, dir)) return 1;

  QApplication app(argc, argv);
  InitApplicationGlue(app);
  BoxAnswerer answerer;
  app.installEventFilter(&answerer);
  auto* form = new TForm1;
  form->ShowOnScreen();
  QCoreApplication::processEvents();
  std::printf("pane_bench: window %s, port %s\n", Connected ? "connected" : "NOT connected",
              pty.SlavePath().c_str());

  Throughput(6, lines);
  Throughput(2048, bigLines);
  OneByOne(6, oneByOne);
  OneByOne(64, oneByOne);
  FloodPosted(floodMib);
  FloodPty(pty, floodMib);
  FloodTyping(pty, floodSeconds);
  LoneReplies(pty, lone);
  Paced(
      "the pseudo-terminal", [&](const TBytes& b) { return pty.Send(b); }, paced);
  PacedPtyAgainstNet(pty, pacedNet, 2);

  if (Comm != nullptr) Comm->ClosePort();
  delete form;
  return 0;
}
