#pragma once
// Command line of pjsim.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_protocol.h"

namespace pjsim {

struct TOptions {
  TProjectorConfig projector;
  std::int64_t replyDelayMs = 20;
  std::optional<std::int64_t> splitMs;  // send each reply in two parts this far apart
  std::string name = "COM1";
  std::string portDir;         // empty: a new temporary directory
  bool pty = true;             // serve on a pseudo-terminal
  std::optional<int> tcpPort;  // serve on this TCP port too (0: one the system picks)
  std::string tcpAddress = "127.0.0.1";
};

struct TParsedOptions {
  enum TWhat { kRun, kHelp, kError } what = kRun;
  TOptions options;
  std::string error;  // one line, for kError
};

// args excludes the program name.
TParsedOptions ParseOptions(const std::vector<std::string>& args);

std::string Usage();

}  // namespace pjsim
