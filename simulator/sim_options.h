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
  enum TWhat { kRun, kHelp, kVersion, kError } what = kRun;
  TOptions options;
  std::string error;  // one line, for kError
};

// Options anywhere among the arguments, read by getopt_long: long ones may be
// shortened while they stay unambiguous, a value follows as the next argument
// or after '='. --help and --version end the reading where they stand. No
// other argument is taken. args excludes the program name. Uses getopt's
// globals: one call at a time.
TParsedOptions ParseOptions(const std::vector<std::string>& args);

std::string Usage();

}  // namespace pjsim
