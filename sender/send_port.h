#pragma once
// One port's run: open it as the console does, send each command in turn,
// wait for each answer, close it. Runs on the calling thread, which serves
// as the link's main thread for the run.

#include <chrono>
#include <string>
#include <vector>

#include "send_options.h"
#include "send_report.h"

namespace pjsend {

// How the port ended: kAllTaken, kRefused, kNoAnswer or kNotOpened (the
// worst of its commands).
TStatus SendToPort(const std::string& port, const std::vector<TCommand>& commands,
                   std::chrono::milliseconds timeout, TReporter& report);

// Serves the ports side by side, at most `jobs` at once; the outcome of
// each, in the order of ports.
std::vector<TStatus> SendToPorts(const std::vector<std::string>& ports,
                                 const std::vector<TCommand>& commands,
                                 std::chrono::milliseconds timeout, int jobs, TReporter& report);

// The exit status of a set of outcomes: the highest, kAllTaken for none.
TStatus OverallStatus(const std::vector<TStatus>& outcomes);

}  // namespace pjsend
