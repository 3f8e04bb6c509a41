// pjsend: sends commands to projectors over their control ports, as the
// console does, and says what each answered. The steps of a run.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "send_options.h"
#include "send_port.h"
#include "send_report.h"

using namespace pjsend;

namespace {

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "pjsend: %s (see pjsend --help)\n", message.c_str());
  std::exit(kUsage);
}

// The options to run with; bad ones end the program with kUsage, --help
// with the usage and 0.
TOptions OptionsOrExit(int argc, char** argv) {
  const TParsedOptions parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.what == TParsedOptions::kError) UsageError(parsed.error);
  if (parsed.what == TParsedOptions::kHelp) {
    std::fputs(Usage().c_str(), stdout);
    std::exit(0);
  }
  return parsed.options;
}

// Adds the ports of the --ports-from file; one that cannot be read, or
// that lists none when no port was given, is a usage error.
void AddPortsFromFile(TOptions& options) {
  if (options.portsFrom.empty()) return;
  std::string text;
  if (options.portsFrom == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream file(options.portsFrom, std::ios::binary);
    if (!file) UsageError("cannot read '" + options.portsFrom + "': " + std::strerror(errno));
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  AddPorts(options.ports, PortsOfList(text));
  if (options.ports.empty()) UsageError("no port given ('" + options.portsFrom + "' lists none)");
}

}  // namespace

int main(int argc, char** argv) {
  // Read the command line and the port list.
  TOptions options = OptionsOrExit(argc, argv);
  AddPortsFromFile(options);

  // A reader of the output that goes away must not end the run half way;
  // a network peer that goes away is the link's business.
  signal(SIGPIPE, SIG_IGN);

  // Serve the ports side by side, then sum up.
  TReporter report(stdout, options.json, options.timeout);
  const std::vector<TStatus> outcomes =
      SendToPorts(options.ports, options.commands, options.timeout, options.jobs, report);
  const TStatus status = OverallStatus(outcomes);
  report.Summary(options.ports, outcomes, status);
  return status;
}
