// pjsim: a simulated projector on a pseudo-terminal and/or a TCP port. The steps of a run;
// each lives in a file of its own.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim_log.h"
#include "sim_options.h"
#include "sim_port_link.h"
#include "sim_server.h"
#include "sim_signals.h"
#include "sim_tcp.h"
#include "sim_terminal.h"

using namespace pjsim;

namespace {

// The options to run with; bad ones end the program with status 2, --help
// with the usage and 0.
TOptions OptionsOrExit(int argc, char** argv) {
  const TParsedOptions parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.what == TParsedOptions::kError) {
    std::fprintf(stderr, "pjsim: %s (see pjsim --help)\n", parsed.error.c_str());
    std::exit(2);
  }
  if (parsed.what == TParsedOptions::kHelp) {
    std::fputs(Usage().c_str(), stdout);
    std::exit(0);
  }
  return parsed.options;
}

}  // namespace

int main(int argc, char** argv) {
  // Read the command line.
  const TOptions options = OptionsOrExit(argc, argv);

  // The log counts from here.
  LogStartMs();

  // A closed log reader must not kill the projector.
  signal(SIGPIPE, SIG_IGN);

  // SIGINT, SIGTERM and (unless under nohup) SIGHUP stop the run.
  const int stopFd = InstallStopSignals();

  // The pseudo-terminal, both ends open and raw, unless only TCP is asked.
  const TTerminal terminal = options.pty ? OpenTerminal() : TTerminal{};

  // The LAN port, if asked.
  const TTcpPort tcp =
      options.tcpPort ? ListenTcp(options.tcpAddress, *options.tcpPort) : TTcpPort{};

  // The projector on them, watching who opens the port.
  TSimulator sim(options, terminal, tcp);

  // The link consoles open, in the port directory.
  const TPortLink link =
      options.pty ? PlaceLink(options.portDir, options.name, terminal.slavePath) : TPortLink{};

  // Whoever started us reads the port directory from the first line, then the URL.
  if (options.pty) Print(link.dir);
  if (options.tcpPort) Print(tcp.url);
  if (options.pty)
    Log(LogStartMs(), options.name + " -> " + terminal.slavePath + ", projector in standby");
  else
    Log(LogStartMs(), "projector in standby");

  // Serve until a stop signal.
  const int status = sim.Run(stopFd);

  // Take the link away while it is still ours, and a directory we made.
  if (options.pty) RemoveLinkIfOurs(link);
  return status;
}
