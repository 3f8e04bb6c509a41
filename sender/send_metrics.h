#pragma once
// What pjsend learnt of each projector, and that knowledge in Prometheus'
// text exposition format (version 0.0.4), as node_exporter's textfile
// collector reads it. No I/O.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queries.h"

namespace pjsend {

// The answers a port's queries got; a field is empty when its query was
// not asked, not answered or refused.
struct TPortFacts {
  bool answered = false;  // some query was answered, taken or refused
  std::optional<TRunningStatus> status;
  std::optional<std::vector<const TFault*>> faults;
  std::optional<TInformation> info;
  std::chrono::milliseconds answerTime{0};  // from each write to its answer, summed
};

// A label value as the format writes it between its quotes: backslash,
// double quote and newline escaped; invalid UTF-8 as U+FFFD.
std::string LabelValue(std::string_view text);

// Every metric with its HELP and TYPE, its series in the order of ports:
// projector_up for each port, the others only for a port that answered
// (and of those, each only when its query was answered). Ends with a newline.
std::string MetricsText(const std::vector<std::string>& ports,
                        const std::vector<TPortFacts>& facts);

}  // namespace pjsend
