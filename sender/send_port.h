#pragma once
// One port's run: open it as the console does, wait for the line to fall
// quiet, send each command in turn and wait for its answer, close it. Runs
// on the calling thread; reads and writes the port itself, so that it
// knows of every byte whether it came before or after a command went out.

#include <chrono>
#include <string>
#include <vector>

#include "send_metrics.h"
#include "send_options.h"
#include "send_report.h"

namespace pjsend {

struct TRunLimits {
  std::chrono::milliseconds timeout{2000};    // per answer
  std::chrono::milliseconds quiet{100};       // of silence before the first command
  std::chrono::milliseconds quietMost{1000};  // the longest wait for that silence
  int stopFd = -1;                            // readable: end at once (cut short); -1 for none
  bool wait = false;                          // after power-on/off, until the status shows it
  std::chrono::milliseconds waitMost{120'000};
  std::chrono::milliseconds pollEvery{1000};  // the status asked while waiting
};

// How the port ended: kAllTaken, kRefused, kFault, kNoAnswer, kNotOpened
// or kCutShort (the worst of its commands, by Worse). The answers of its
// queries go to facts when it is not null.
TStatus SendToPort(std::size_t slot, const std::string& port,
                   const std::vector<TSendCommand>& commands, const TRunLimits& limits,
                   TReporter& report, TPortFacts* facts = nullptr);

// Whether an answer frame names the packet's command: its first two bytes
// are the packet's (bits 5 and 7 of the first set by the projector). A
// packet too short or too odd to name one takes any frame.
bool Answers(const TReplyMeaning& m, const std::vector<std::uint8_t>& packet);

}  // namespace pjsend
