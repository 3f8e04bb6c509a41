#pragma once
// The guest side of the virtual-machine checks: what a check gets to work
// with. The host plays the projector on each device's far end and does what
// a check asks of it over the control port (see THost::Call for the requests).

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "serial_link.h"
#include "task_queue.h"

using TBytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// One serial device of the machine, as the console names it.
struct TDevice {
  std::string name;  // the host's name for its far end: "usb" or "uart"
  std::string com;   // the console's name for it
  std::string path;  // the device that name must resolve to
};

class TCheckFailure : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws TCheckFailure with `what` unless ok.
void Expect(bool ok, const std::string& what);

std::string Hex(const TBytes& bytes);
TBytes FromHex(const std::string& hex);
double MsSince(std::chrono::steady_clock::time_point t);

// The control line to the host: one request at a time, each answered.
class THost {
 public:
  explicit THost(const char* path);
  ~THost();
  // Sends "@@host <id> <request>" and returns the text of the host's
  // "@@re <id> ok <text>"; an "err" answer throws TCheckFailure. Requests:
  //   send DEV HEX [GAP_MS HEX]...   write to the far end, pausing between
  //   take DEV N TIMEOUT_MS          -> HEX ARRIVED_MS: the first N bytes the
  //                                  far end got (fewer on timeout, "nothing"
  //                                  for none) and when the last came, in ms
  //                                  from this request on (negative: before)
  //   skip DEV N TIMEOUT_MS          -> N_GOT ARRIVED_MS, without the bytes
  //   drain DEV QUIET_MS             -> count discarded until quiet
  //   hold DEV 1|0                   stop / resume reading (uart only)
  //   stream DEV 1|0                 64 bytes every 5 ms towards the guest
  //   unplug, plug                   take the USB adapter out, put it back
  //   check NAME DEVICE              a check begins: every far end reading and quiet
  //   ping
  std::string Call(const std::string& request);
  // A line for the host's report: "@@info ...", "@@pass ...".
  void Say(const std::string& line);

 private:
  std::string ReadLine();
  int fd_;
  int next_ = 1;
  std::string buffer_;
};

// The main thread's loop: the link posts here, and the check runs what was
// posted while it waits.
class TMainLoop {
 public:
  TMainLoop();
  TSerialLink::TPoster Poster();
  // Runs posted tasks until pred() holds or the time is up; returns pred().
  // pred() is asked after each wake and every `poll`, for conditions on the
  // system (a device node, a thread count) that no task signals.
  bool RunUntil(const std::function<bool()>& pred, milliseconds limit,
                milliseconds poll = milliseconds(10));
  // Runs posted tasks for d, waking for nothing else.
  void RunFor(milliseconds d);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
  TTaskQueue queue_;
};

struct TCheckContext {
  THost& host;
  const TDevice& dev;
};

// A link as the console sets it up (19200 baud, 8 data bits, one stop bit),
// posting to `loop`, with what it raised.
struct TProbe {
  TMainLoop& loop;
  TSerialLink link;
  std::vector<TBytes> chunks;  // not yet taken by ChunksWithin
  std::size_t bytes = 0;       // received in all
  int hangups = 0;
  bool hangupOffMain = false;

  TProbe(TMainLoop& l, const std::string& com);
  // OpenPort; anything but true fails the check.
  void Open();
  // WritePort of the whole of data; a refusal fails the check.
  void Write(const TBytes& data);
  // The chunks raised until `want` of them came or `limit` passed, and in
  // `quiet` after that (so that one too many shows); taken from the probe.
  std::vector<TBytes> ChunksWithin(milliseconds limit, std::size_t want, milliseconds quiet);
};

// A projector's reply: 6 bytes.
extern const TBytes kReply;

// "N chunk(s) HEX HEX ...", for messages.
std::string Describe(const std::vector<TBytes>& chunks);
// The path the device's COM name resolves to; fails the check unless it is the device's.
std::string ResolvedPath(const TDevice& dev);
// The host must get exactly `want` next on the device's far end.
void ExpectHostGets(TCheckContext& c, const TBytes& want, const std::string& when);
// kReply, sent by the host, must reach the probe as one chunk.
void ExpectReplyAsOneChunk(TCheckContext& c, TProbe& probe, const std::string& when);

// A descriptor of the device beside the link's, to read back what the driver holds.
class TSecondOpener {
 public:
  explicit TSecondOpener(const std::string& path);
  ~TSecondOpener();
  TSecondOpener(const TSecondOpener&) = delete;
  TSecondOpener& operator=(const TSecondOpener&) = delete;
  termios Get() const;
  void Set(const termios& t) const;
  int OutputQueued() const;

 private:
  int fd_;
};

// What of the line `open` is not as the console's link must set it, given
// the settings `found` before the open; empty when all is as it must be.
std::string LineNotAsOpened(const termios& found, const termios& open);
// Differences between two line settings, named; empty when the same.
std::string SettingsDiff(const termios& want, const termios& got);
// While com is held: a second link in this process and one in another
// process must both be refused as a busy port.
void ExpectOthersRefused(TMainLoop& loop, const std::string& com);

// The adapter pulled out while the host streams to the open probe: returns
// the ms from the pull asked to the hang-up, which must come within 10 s.
double PullWhileStreaming(TCheckContext& c, TProbe& probe);

double ProcessCpuMs();
int ThreadCount();
double Median(std::vector<double> v);
std::string Ms(double ms);  // for reports: "12" or "1.25"

using TCheck = std::function<void(TCheckContext&)>;

enum TOn { kOnBoth, kOnUsb, kOnUart };

struct TCheckRow {
  const char* name;  // as --only names it
  TOn on;            // the devices it runs on
  TCheck run;
};

// The checks of the serial link itself.
void CheckSettings(TCheckContext& c);
void CheckExclusive(TCheckContext& c);
void CheckPackets(TCheckContext& c);
void CheckCloseWithOutputHeld(TCheckContext& c);
void CheckTimes(TCheckContext& c);
void CheckUnplug(TCheckContext& c);
// The console's taking back of a pulled adapter, by its identity.
void CheckReplug(TCheckContext& c);

// Run as another process by CheckExclusive: 0 when the open is refused as a
// busy port, 1 when it opens, 2 on anything else.
int TryOpen(const std::string& com);
