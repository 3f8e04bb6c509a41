#pragma once
// The port the console holds, whatever its kind: it opens a name (a tty, a
// tcp:// or rfc2217:// URL, a COM name pinned to any of them) on the link it
// is given, remembers what it holds (a USB adapter's identity and place, any
// other port's name, a network target), turns a hang-up into "lost", and
// takes the port back by the rule of its kind:
//  - a port of this machine: the same device, looked for on each Tick
//    (port_identity.h: the same adapter, never a twin seen beside it, and
//    nothing when it cannot be told apart);
//  - a network target: redialled off the main thread, at once and then with
//    a growing pause (kFirstPause, doubling up to kLongestPause); a
//    connection that held kHeldAWhile starts the next loss afresh, so a peer
//    that accepts and closes at once is tried more and more rarely.
// No GUI toolkit; no state outside the object.
//
// Main thread only (the one the poster's tasks run on), as the link.
//
// One account of the port's life: everything that happens to the port is
// told as a TPortEvent through OnEvent, on the main thread, one at a time.
// Each Open starts a new open period (1, 2, ...); every event names the
// period it belongs to and the name that period was opened by. A period:
//   Open:   "opened" (text: the device behind the name) or "not opened"
//           (text: why), raised before Open returns or throws;
//   then:   "lost" (the line failed: hang-up, read or write error) and
//           "taken back" (held again), any number of times;
//   Close:  "dropped at close" for each packet Write queued and the line
//           had not taken whole (bytes: the packet), then "closed". A lost
//           port that is closed says "closed" too; Lose drops in the same
//           way, after "lost".
// Beside them, in the order the link raises them:
//   Write:  "not written" at once (text: why: no port open, period 0 and
//           no name; the port lost; an earlier write failed), else later,
//           posted by the link's writer, "written" once the line took the
//           packet whole, or "not written" (text: the write's error) when
//           its write failed;
//   chunk:  "received" for each chunk the link raises (bytes: the chunk).
// "written", "not written" and "received" of a period may come after its
// "closed" (posted before the close, run after it): they keep their own
// period. Chunks of the startup probe carry period 0.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "port_identity.h"
#include "serial_link.h"

struct TNetTarget;  // net_port.h: the window never sees a network port's kind

struct TPortEvent {
  enum TKind {
    kOpened,
    kNotOpened,
    kLost,
    kTakenBack,
    kClosed,
    kWritten,
    kNotWritten,
    kDroppedAtClose,
    kReceived,
  };
  TKind kind = kOpened;
  std::uint64_t period = 0;  // 1 on; 0: the startup probe's chunks
  std::string port;          // the name the period was opened by
  std::string text;          // opened: the device; not opened, not written: why
  // written, not written, dropped at close: the packet; received: the chunk.
  // Valid only during the call.
  std::span<const std::uint8_t> bytes;
};

class THeldPort {
 public:
  using TPoster = TSerialLink::TPoster;

  struct TPauses {
    std::chrono::milliseconds first{2000};     // after the try at once
    std::chrono::milliseconds longest{30000};  // the pause stops growing here
    std::chrono::milliseconds heldAWhile{10000};
  };

  // link is used, not owned: it must outlive this object. Takes the link's
  // OnReceiveData, OnRequestHangup and OnWriteDone (a hang-up is a loss).
  THeldPort(TSerialLink& link, TPoster postToMainThread);
  // Ends any take-back and clears the link's handlers; leaves the port as it
  // is. A connect still running off the main thread ends alone (within its
  // bound) and closes what it made.
  ~THeldPort();
  THeldPort(const THeldPort&) = delete;
  THeldPort& operator=(const THeldPort&) = delete;

  // The redial's pauses; read at each loss.
  TPauses Pauses;
  // Every event of the port, as told above. Read each time one is raised.
  std::function<void(const TPortEvent&)> OnEvent;

  // The names whose ports open, in order, each closed again: network ports
  // side by side (each connect may take its bound), the rest in turn with
  // the link's line settings, opened and given back as the link would but
  // without its threads. Never throws.
  std::vector<std::string> Probe(const std::vector<std::string>& names);

  // Closes what is held, ends any take-back, and opens name on the link with
  // the link's settings, resolving the name once. Outcomes as
  // TSerialLink::OpenPort (throws its errors); false or a throw leave
  // nothing held. Raises "opened" or "not opened" first.
  bool Open(const std::string& name);
  // Closes the link and ends any take-back: nothing held or awaited.
  // Raises "dropped at close" and "closed" when a port was held.
  void Close();

  // Queues Count bytes for the line (TSerialLink::WritePort); their outcome
  // is an event. False, with "not written", when nothing is held, the port
  // is lost, or the link refuses. Never throws.
  bool Write(const void* Buffer, std::uint16_t Count);

  // The line failed (the link's hang-up): closes the link and waits for the
  // same port. Does nothing unless a port is held.
  void Lose();
  // The status tick: looks for a lost port of this machine. Cheap when
  // nothing is lost; a network target is redialled without it.
  void Tick();

  bool Lost() const { return lost_; }
  // The period of the last Open (0 before the first) and the name it opened.
  std::uint64_t Period() const { return period_; }

  struct TRedial;  // one loss's redial, shared with its thread

 private:
  void StartRedial(std::chrono::milliseconds firstWait);
  void EndRedial();
  void HandOver(int fd, std::chrono::milliseconds reached);
  void TakenBack();
  void Raise(TPortEvent event);
  void RaiseDropped(const TSerialLink::TPackets& unsent, std::uint64_t period);
  // The name period was opened by, while it is among the recent ones.
  std::string PortOf(std::uint64_t period) const;

  TSerialLink& link_;
  TPoster post_;
  bool held_ = false;  // a port was opened by Open and not closed since
  bool lost_ = false;
  std::uint64_t period_ = 0;
  // The names of the last few periods, newest last: their late chunks and
  // write outcomes are told under the name they came from.
  std::vector<std::pair<std::uint64_t, std::string>> names_;
  std::unique_ptr<TNetTarget> target_;  // a network port's, else null
  TPortIdentity identity_;              // any other port's
  std::chrono::steady_clock::time_point heldSince_;
  std::chrono::milliseconds pause_{0};  // before the next loss's first try
  std::shared_ptr<TRedial> redial_;     // set while a redial runs
};
