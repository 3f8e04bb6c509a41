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
// A taken-back port is reported through the poster, on the main thread.
// No GUI toolkit; no state outside the object.
//
// Main thread only (the one the poster's tasks run on), as the link.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "port_identity.h"
#include "serial_link.h"

struct TNetTarget;  // net_port.h: the window never sees a network port's kind

class THeldPort {
 public:
  using TPoster = TSerialLink::TPoster;

  struct TPauses {
    std::chrono::milliseconds first{2000};     // after the try at once
    std::chrono::milliseconds longest{30000};  // the pause stops growing here
    std::chrono::milliseconds heldAWhile{10000};
  };

  // link is used, not owned: it must outlive this object.
  THeldPort(TSerialLink& link, TPoster postToMainThread);
  // Ends any take-back; leaves the link as it is. A connect still running
  // off the main thread ends alone (within its bound) and closes what it made.
  ~THeldPort();
  THeldPort(const THeldPort&) = delete;
  THeldPort& operator=(const THeldPort&) = delete;

  // The redial's pauses; read at each loss.
  TPauses Pauses;
  // Raised on the main thread when a lost port is held again.
  std::function<void()> OnTakenBack;

  // The names whose ports open, in order, each closed again: network ports
  // side by side (each connect may take its bound), the rest in turn on the
  // link. Never throws.
  std::vector<std::string> Probe(const std::vector<std::string>& names);

  // Closes what is held, ends any take-back, and opens name on the link with
  // the link's settings. Outcomes as TSerialLink::OpenPort (throws its
  // errors); false or a throw leave nothing held.
  bool Open(const std::string& name);
  // Closes the link and ends any take-back: nothing held or awaited.
  void Close();

  // The line failed (the link's hang-up): closes the link and waits for the
  // same port. Does nothing unless a port is held.
  void Lose();
  // The status tick: looks for a lost port of this machine. Cheap when
  // nothing is lost; a network target is redialled without it.
  void Tick();

  bool Lost() const { return lost_; }

  struct TRedial;  // one loss's redial, shared with its thread

 private:
  void StartRedial(std::chrono::milliseconds firstWait);
  void EndRedial();
  void HandOver(int fd, std::chrono::milliseconds reached);
  void TakenBack();

  TSerialLink& link_;
  TPoster post_;
  bool held_ = false;  // a port was opened by Open and not closed since
  bool lost_ = false;
  std::unique_ptr<TNetTarget> target_;  // a network port's, else null
  TPortIdentity identity_;              // any other port's
  std::chrono::steady_clock::time_point heldSince_;
  std::chrono::milliseconds pause_{0};  // before the next loss's first try
  std::shared_ptr<TRedial> redial_;     // set while a redial runs
};
