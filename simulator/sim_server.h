#pragma once
// Serves the simulated projector on the terminal's master end, on a TCP
// port, or both: one projector, each line with its own frame parser and
// replies going back on the line the frame came in on. One thread, one poll
// loop; timers are poll time-outs, so an idle simulator never wakes up.

#include <cstdint>
#include <deque>
#include <string>

#include "sim_options.h"
#include "sim_protocol.h"
#include "sim_tcp.h"
#include "sim_terminal.h"

namespace pjsim {

class TSimulator {
 public:
  // Takes over the terminal's fds (none: no terminal) and starts watching
  // who else opens the slave end, and the TCP listener (-1: none). Dies when
  // the watch cannot be set up.
  TSimulator(const TOptions& options, const TTerminal& terminal, const TTcpPort& tcp);

  // Serves until a signal arrives on `stopFd`; returns the exit status (0).
  // Dies when poll fails.
  int Run(int stopFd);

 private:
  // A line frames come in on: the terminal (kPty) or the TCP client (kTcp).
  enum TLineId { kPty = 0, kTcp = 1 };
  struct TLine {
    int fd = -1;  // the master end, or the connected client
    TFrameParser parser;
    TBytes out;              // due bytes not yet accepted by the line
    std::size_t queued = 0;  // bytes of this line's replies in the queue, not yet due
    const char* tag = "";
  };

  struct TPending {
    int line;
    std::int64_t due;
    TBytes bytes;
    // First part of a split reply: the second waits this long after it goes out.
    std::int64_t gapToNext = -1;
  };

  void OnInput(int line, std::int64_t now);
  void OnTimers(std::int64_t now);
  void Schedule(int line, const TBytes& reply, std::int64_t now);
  void Flush(int line, std::int64_t now);
  bool Hears(int line) const;
  void OnAccept(std::int64_t now);
  void DropClient(std::int64_t now, const std::string& why);
  void ReopenSlave(std::int64_t now);
  void OnOpenClose(std::int64_t now);
  void AdvanceProjector(std::int64_t now);
  int Timeout(std::int64_t now) const;

  TOptions options_;
  TProjector projector_;
  TLine lines_[2];
  int listener_ = -1;
  int slave_;  // held open so the master survives every close by a console
  std::string slavePath_;
  // Openers of the slave other than us, from open/close notifications: what
  // the projector sends while nobody has the port open is lost, as on a real
  // line, instead of waiting in the terminal for the next opener.
  int inotify_ = -1;
  int watch_ = -1;
  int openers_ = 0;
  std::deque<TPending> queue_;
  std::int64_t lastDue_ = 0;
  std::int64_t masterPausedUntil_ = 0;  // after a hang-up that could not be undone at once
};

}  // namespace pjsim
