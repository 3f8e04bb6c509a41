#pragma once
// Command line of pjsim.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_protocol.h"

namespace pjsim {

struct Options {
  ProjectorConfig projector;
  std::int64_t reply_delay_ms = 20;
  std::optional<std::int64_t> split_ms;  // send each reply in two parts this far apart
  std::string name = "COM1";
  std::string port_dir;  // empty: a new temporary directory
};

struct ParsedOptions {
  enum What { Run, Help, Error } what = Run;
  Options options;
  std::string error;  // one line, for What == Error
};

// args excludes the program name.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

std::string Usage();

}  // namespace pjsim
