#pragma once
// Serves the simulated projector on the terminal's master end.
// One thread, one poll loop; timers are poll time-outs, so an idle
// simulator never wakes up.

#include <cstdint>
#include <deque>
#include <string>

#include "sim_options.h"
#include "sim_protocol.h"
#include "sim_terminal.h"

namespace pjsim {

class TSimulator {
 public:
  // Takes over the terminal's fds and starts watching who else opens the
  // slave end. Dies when that watch cannot be set up.
  TSimulator(const TOptions& options, const TTerminal& terminal);

  // Serves until a signal arrives on `stopFd`; returns the exit status (0).
  // Dies when poll fails.
  int Run(int stopFd);

 private:
  struct TPending {
    std::int64_t due;
    TBytes bytes;
    // First part of a split reply: the second waits this long after it goes out.
    std::int64_t gapToNext = -1;
  };

  void OnInput(std::int64_t now);
  void OnTimers(std::int64_t now);
  void Schedule(const TBytes& reply, std::int64_t now);
  void Flush(std::int64_t now);
  void ReopenSlave(std::int64_t now);
  void OnOpenClose(std::int64_t now);
  void AdvanceProjector(std::int64_t now);
  int Timeout(std::int64_t now) const;

  TOptions options_;
  TFrameParser parser_;
  TProjector projector_;
  int master_;
  int slave_;  // held open so the master survives every close by a console
  std::string slavePath_;
  // Openers of the slave other than us, from open/close notifications: what
  // the projector sends while nobody has the port open is lost, as on a real
  // line, instead of waiting in the terminal for the next opener.
  int inotify_ = -1;
  int watch_ = -1;
  int openers_ = 0;
  std::deque<TPending> queue_;
  TBytes out_;  // due bytes not yet accepted by the terminal
  std::int64_t lastDue_ = 0;
  std::int64_t masterPausedUntil_ = 0;  // after a hang-up that could not be undone at once
};

}  // namespace pjsim
