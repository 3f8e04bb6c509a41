// pjsim: a simulated projector on a pseudo-terminal and/or a TCP port. The steps of a run;
// each lives in a file of its own.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fd_io.h"
#include "sim_log.h"
#include "sim_options.h"
#include "sim_port_link.h"
#include "sim_server.h"
#include "sim_signals.h"
#include "sim_tcp.h"
#include "sim_terminal.h"
#include "version.h"

using namespace pjsim;

namespace {

// Standard output written and closed, or status 1: --help or --version into
// a full disk must not look like success.
[[noreturn]] void ExitAfterOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "pjsim: cannot write the output: %s\n", ErrnoText().c_str());
    std::exit(1);
  }
  std::exit(0);
}

// The options to run with; bad ones end the program with status 2, --help
// and --version with their text and 0.
TOptions OptionsOrExit(int argc, char** argv) {
  const TParsedOptions parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.what) {
    case TParsedOptions::kError:
      std::fprintf(stderr, "pjsim: %s (see pjsim --help)\n", parsed.error.c_str());
      std::exit(2);
    case TParsedOptions::kHelp:
      std::fputs(Usage().c_str(), stdout);
      ExitAfterOutput();
    case TParsedOptions::kVersion:
      std::printf("pjsim %s\n", kProgramVersion);
      ExitAfterOutput();
    case TParsedOptions::kRun:
      break;
  }
  return parsed.options;
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors 0-2 open, so the terminal or a socket never becomes our
  // standard output and receives the log.
  MakeStandardDescriptorsSafe();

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
