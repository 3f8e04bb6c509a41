#pragma once
// Command line of pjsend: options, then ports, then commands. No I/O.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pjsend {

// Exit statuses; when ports or commands end differently, the highest wins.
enum TStatus : int {
  kAllTaken = 0,   // every command on every port was taken
  kRefused = 1,    // a command was refused
  kUsage = 2,      // the command line (or --ports-from file) is wrong: nothing was sent
  kNoAnswer = 3,   // a command got no answer that could be read in time, or the line was lost
  kNotOpened = 4,  // a port would not open
};

struct TCommand {
  std::string name;                  // as given: "power-on", "02 00 00 00 00 02"
  std::vector<std::uint8_t> packet;  // the bytes sent
};

struct TOptions {
  std::vector<std::string> ports;  // in the order given, each once
  std::string portsFrom;           // --ports-from FILE ("-": standard input)
  std::vector<TCommand> commands;
  std::chrono::milliseconds timeout{2000};
  bool json = false;
  int jobs = 64;  // ports served at once
};

struct TParsedOptions {
  enum TWhat { kRun, kHelp, kError } what = kRun;
  TOptions options;
  std::string error;  // one line, for kError
};

// The packet of a command argument: one of the six names, or a packet text
// whose tokens are all hex numbers (an optional final H), read by the
// console's packet rules. Empty when the argument is not a command.
std::vector<std::uint8_t> CommandPacket(std::string_view arg);

// args excludes the program name. Without --ports-from, at least one port;
// always at least one command.
TParsedOptions ParseOptions(const std::vector<std::string>& args);

// Ports listed in a --ports-from file: one a line, surrounding blanks
// dropped, blank lines and lines starting with '#' skipped.
std::vector<std::string> PortsOfList(std::string_view text);

// Adds ports not yet in the list, in order.
void AddPorts(std::vector<std::string>& ports, const std::vector<std::string>& more);

std::string Usage();

}  // namespace pjsend
