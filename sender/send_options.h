#pragma once
// Command line of pjsend: options anywhere (getopt_long, permuting), then
// ports before commands among the operands. No I/O.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queries.h"

namespace pjsend {

// Exit statuses; when ports or commands end differently, the worst still
// applying wins, by Worse(): 0, 1, 7, 3, 4, 5, 6 from best to worst. A fault
// is worse than a refusal (the projector needs a technician), but a port
// that did not answer or open tells less still: its faults are not known.
enum TStatus : int {
  kAllTaken = 0,      // every command on every port was taken
  kRefused = 1,       // a command was refused
  kUsage = 2,         // the command line (or --ports-from list) is wrong: nothing was sent
  kNoAnswer = 3,      // a command got no answer that could be read in time, or the line was lost
  kNotOpened = 4,     // a port would not open
  kOutputFailed = 5,  // the report could not be written (standard output failed)
  kCutShort = 6,      // a signal (SIGINT, SIGTERM) or --deadline ended the run early
  kFault = 7,         // the error status reported a fault
};

// The worse of two outcomes, by the order above.
TStatus Worse(TStatus a, TStatus b);

struct TSendCommand {
  std::string name;                  // as given: "power-on", "02 00 00 00 00 02", "status"
  std::vector<std::uint8_t> packet;  // the bytes sent
  // A query asked by name (status, errors, info, mutes; queries.h): its answer is
  // read into fields. Null for a command or a packet.
  const TQuery* query = nullptr;
};

struct TOptions {
  std::vector<std::string> ports;  // in the order given, each name once
  std::string portsFrom;           // --ports-from FILE ("-": standard input)
  std::vector<TSendCommand> commands;
  std::chrono::milliseconds timeout{2000};
  std::optional<std::chrono::milliseconds> deadline;  // of the whole run
  bool json = false;
  int jobs = 64;  // ports served at once
  // After power-on or power-off, wait until the running status shows it
  // done, at most waitMost (then status 3); a model that cannot be asked is
  // given waitMost in full.
  bool wait = false;
  std::chrono::milliseconds waitMost{120'000};
  // Ask status, errors and info and print Prometheus' text format.
  bool metrics = false;
};

struct TParsedOptions {
  enum TWhat { kRun, kHelp, kVersion, kError } what = kRun;
  TOptions options;
  std::string error;  // one line, for kError
};

// A command argument read: one of the named commands or queries, or a packet text whose
// tokens are all hex bytes (at most two digits, an optional final H), read
// by the console's packet rules.
struct TCommandArg {
  enum TKind { kCommand, kNotCommand, kBadCommand } kind = kNotCommand;
  std::vector<std::uint8_t> packet;  // kCommand
  const TQuery* query = nullptr;     // kCommand: status, errors, info or mutes
  std::string error;                 // kBadCommand: why, one line
};
TCommandArg ReadCommand(std::string_view arg);

// Why a port name cannot be used, before anything is opened: a URL
// (tcp://, rfc2217://) without host or port or with a port out of range, an
// empty name. Empty when it can be tried.
std::string PortNameError(const std::string& name);

// args excludes the program name. Without --ports-from, at least one port;
// always at least one command (none with --metrics, which asks its own).
TParsedOptions ParseOptions(const std::vector<std::string>& args);

// Ports listed in a --ports-from file: one a line, surrounding blanks
// dropped, blank lines and lines starting with '#' skipped.
std::vector<std::string> PortsOfList(std::string_view text);

// Adds ports not yet in the list, in order.
void AddPorts(std::vector<std::string>& ports, const std::vector<std::string>& more);

std::string Usage();

}  // namespace pjsend
