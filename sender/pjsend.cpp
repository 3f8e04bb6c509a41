// pjsend: sends commands to projectors over their control ports, as the
// console does, and says what each answered. The steps of a run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fd_io.h"
#include "send_metrics.h"
#include "send_open.h"
#include "send_options.h"
#include "send_output.h"
#include "send_port.h"
#include "send_report.h"
#include "send_text.h"
#include "version.h"

using namespace pjsend;

namespace {

constexpr std::size_t kListLimit = 1 << 20;                   // --ports-from: 1 MiB at most
constexpr std::size_t kSlotLimit = 1 << 20;                   // unwritten output a port may queue
constexpr auto kStopGrace = std::chrono::milliseconds(2500);  // ports ending after a stop
constexpr auto kLastWords = std::chrono::milliseconds(1000);  // the summary after a stop

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "pjsend: %s (see pjsend --help)\n", message.c_str());
  std::exit(kUsage);
}

// The options to run with; bad ones end the program with kUsage, --help and
// --version with their text and 0.
TOptions OptionsOrExit(int argc, char** argv) {
  const TParsedOptions parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.what == TParsedOptions::kError) UsageError(parsed.error);
  if (parsed.what == TParsedOptions::kHelp) {
    std::fputs(Usage().c_str(), stdout);
    std::exit(std::fflush(stdout) == 0 ? 0 : kOutputFailed);
  }
  if (parsed.what == TParsedOptions::kVersion) {
    std::printf("pjsend %s\n", kProgramVersion);
    std::exit(std::fflush(stdout) == 0 ? 0 : kOutputFailed);
  }
  return parsed.options;
}

// Up to kListLimit bytes of a list: standard input, or a regular file (a
// folder, a device or a pipe by name is refused, so nothing reads without end).
std::string ReadList(const std::string& name) {
  const std::string shown = "'" + Printable(name) + "'";
  int fd = 0;
  if (name != "-") {
    fd = RetryOnEintr([&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) UsageError("cannot read " + shown + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      UsageError("cannot read " + shown +
                 ": not a regular file (give a file, or - for standard "
                 "input)");
    }
  }
  std::string text(kListLimit + 1, '\0');
  const std::size_t got = ReadUpTo(fd, text.data(), text.size());
  if (got > kListLimit) UsageError(shown + " is larger than 1 MiB: not a port list");
  text.resize(got);
  if (fd != 0) CloseFd(fd);
  return text;
}

// Adds the ports of the --ports-from list; one that cannot be read, that
// names a malformed URL, or that lists none when no port was given, is a
// usage error.
void AddPortsFromList(TOptions& options) {
  if (options.portsFrom.empty()) return;
  const std::vector<std::string> listed = PortsOfList(ReadList(options.portsFrom));
  for (const std::string& port : listed) {
    if (const std::string error = PortNameError(port); !error.empty()) {
      UsageError("'" + Printable(options.portsFrom) + "': " + error);
    }
  }
  AddPorts(options.ports, listed);
  if (options.ports.empty()) {
    UsageError("no port given ('" + Printable(options.portsFrom) + "' lists none)");
  }
}

// The run's shared state: the ports, their outcomes, the stop.
struct TRun {
  std::vector<std::string> ports;    // served, each port once
  std::vector<std::string> aliases;  // other names of a port served: "COM1b" ...
  std::vector<std::string> aliasOf;  // ... and the name it is served as
  std::vector<TStatus> outcomes;
  std::vector<TPortFacts> facts;  // what each port's queries learnt
  std::unique_ptr<std::atomic<bool>[]> finished;
  std::atomic<std::size_t> next{0}, ended{0};
  std::atomic<bool> stopping{false};  // no port begins after a stop
  int stopFd = -1, endedFd = -1;
};

// Two names of one port (COM1 and the device it stands for): the first is served.
void ServeEachPortOnce(const std::vector<std::string>& names, TRun& run) {
  std::map<std::string, std::string> byKey;
  for (const std::string& name : names) {
    const std::optional<std::string> key = PortKey(name);
    if (key) {
      const auto [at, added] = byKey.emplace(*key, name);
      if (!added) {
        run.aliases.push_back(name);
        run.aliasOf.push_back(at->second);
        continue;
      }
    }
    run.ports.push_back(name);
  }
}

void Signal(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Waits for the ports to end, a signal, or the deadline; true when all ended.
bool AwaitPorts(TRun& run, int signals, std::optional<TClock::time_point> deadline) {
  while (run.ended < run.ports.size()) {
    pollfd p[2] = {{run.endedFd, POLLIN, 0}, {signals, POLLIN, 0}};
    const int wait =
        deadline
            ? static_cast<int>(std::max<long long>(
                  0,
                  std::chrono::ceil<std::chrono::milliseconds>(*deadline - TClock::now()).count()))
            : -1;
    if (deadline && TClock::now() >= *deadline) return false;
    if (PollFds(p, 2, wait) < 0) return false;
    if (p[1].revents != 0) return false;
    std::uint64_t n;
    (void)!::read(run.endedFd, &n, sizeof n);
  }
  return true;
}

// What stopped the run: a signal's name, or the deadline.
std::string StopReason(int signals) {
  signalfd_siginfo info{};
  if (::read(signals, &info, sizeof info) == sizeof info) {
    return std::string("stopped by ") + ::sigdescr_np(static_cast<int>(info.ssi_signo));
  }
  return "the deadline passed";
}

// Waits for the output to be written, until `until` or a signal (whose
// reason then goes to `why`); true when all was written.
bool FlushOutput(TOutput& output, int signals, std::optional<TClock::time_point> until,
                 std::string& why) {
  for (;;) {
    const TClock::time_point slice = TClock::now() + std::chrono::milliseconds(100);
    if (output.Flush(until ? std::min(*until, slice) : slice)) return true;
    if (!output.Error().empty()) return false;
    if (until && TClock::now() >= *until) {
      if (why.empty()) why = "the deadline passed";
      return false;
    }
    pollfd p{signals, POLLIN, 0};
    if (why.empty() && PollFds(&p, 1, 0) > 0) {
      why = StopReason(signals);
      until = TClock::now() + kLastWords;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens: a closed standard descriptor would be the next
  // port's, and the report would go down the projector's line.
  if (!MakeStandardDescriptorsSafe()) return kUsage;
  const TClock::time_point start = TClock::now();

  // A reader of the output that goes away is an output error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);

  // Read the command line and the port list.
  TOptions options = OptionsOrExit(argc, argv);
  AddPortsFromList(options);

  // From here SIGINT and SIGTERM are read in turn (every thread started
  // later blocks them), so the run ends with its summary.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  const std::optional<TClock::time_point> deadline =
      options.deadline ? std::optional(start + *options.deadline) : std::nullopt;

  TRun run;
  ServeEachPortOnce(options.ports, run);
  run.outcomes.assign(run.ports.size(), kCutShort);
  run.facts.assign(run.ports.size(), TPortFacts{});
  run.finished = std::make_unique<std::atomic<bool>[]>(run.ports.size());
  run.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  run.endedFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signals < 0 || run.stopFd < 0 || run.endedFd < 0) {
    std::fprintf(stderr, "pjsend: cannot start: %s\n", std::strerror(errno));
    return kNotOpened;
  }

  // Slot 0: names served under another; then one slot per port; the summary last.
  auto output = std::make_unique<TOutput>(STDOUT_FILENO, run.ports.size() + 2, kSlotLimit);
  TReporter report(*output,
                   options.metrics ? TReporter::kSilent
                   : options.json  ? TReporter::kJson
                                   : TReporter::kText,
                   options.timeout);
  for (std::size_t i = 0; i < run.aliases.size(); ++i) {
    report.SamePort(0, run.aliases[i], run.aliasOf[i]);
  }
  output->Done(0);

  // Serve the ports side by side.
  TRunLimits limits{options.timeout, std::chrono::milliseconds(100),
                    std::chrono::milliseconds(1000), run.stopFd};
  limits.wait = options.wait;
  limits.waitMost = options.waitMost;
  auto worker = [&run, &options, &limits, &report, &output] {
    for (std::size_t i; (i = run.next++) < run.ports.size();) {
      if (!run.stopping) {
        run.outcomes[i] =
            SendToPort(i + 1, run.ports[i], options.commands, limits, report, &run.facts[i]);
        run.finished[i] = true;
      }
      output->Done(i + 1);
      ++run.ended;
      Signal(run.endedFd);
    }
  };
  std::vector<std::thread> workers;
  const std::size_t count =
      std::min<std::size_t>(run.ports.size(), static_cast<std::size_t>(options.jobs));
  for (std::size_t k = 0; k < count; ++k) {
    try {
      workers.emplace_back(worker);
    } catch (const std::system_error&) {
      if (k == 0) worker();  // no thread to spare: this one serves them all
      break;
    }
  }

  // Wait for them; a signal or the deadline stops them.
  bool cutShort = false;
  std::string why;
  if (!AwaitPorts(run, signals, deadline)) {
    cutShort = true;
    why = StopReason(signals);
    run.stopping = true;
    Signal(run.stopFd);
    AwaitPorts(run, -1, TClock::now() + kStopGrace);
  }
  const bool allEnded = run.ended == run.ports.size();
  for (std::size_t i = 0; i < run.ports.size(); ++i) {
    if (!run.finished[i]) run.outcomes[i] = kCutShort;  // never began, or did not end in time
  }

  // Sum up.
  TStatus status = kAllTaken;
  for (const TStatus s : run.outcomes) status = Worse(status, s);
  if (cutShort) status = kCutShort;
  if (!output->Error().empty()) status = Worse(status, kOutputFailed);
  report.Summary(run.ports.size() + 1, run.ports, run.outcomes, status, start);
  if (options.metrics) {
    // A port still running after a stop is told as not answering (and its
    // facts, still being written, are not read).
    std::vector<TPortFacts> facts(run.ports.size());
    for (std::size_t i = 0; i < run.ports.size(); ++i) {
      if (run.finished[i]) facts[i] = run.facts[i];
    }
    std::string text = MetricsText(run.ports, facts);
    text.pop_back();  // the output adds the last newline
    output->Line(run.ports.size() + 1, text, true);
  }
  for (std::size_t i = 0; i < run.ports.size() + 2; ++i) output->Done(i);
  const bool written = FlushOutput(
      *output, signals, cutShort ? std::optional(TClock::now() + kLastWords) : deadline, why);
  if (!written) {
    if (const std::string error = output->Error(); !error.empty()) {
      status = Worse(status, kOutputFailed);
      std::fprintf(stderr, "pjsend: cannot write the output: %s\n", error.c_str());
    } else {
      std::fprintf(stderr, "pjsend: the output was not read in time\n");
    }
  }
  cutShort = cutShort || !why.empty();  // a stop, also one while the output was written
  if (cutShort) status = kCutShort;
  if (cutShort) std::fprintf(stderr, "pjsend: cut short: %s\n", why.c_str());

  if (allEnded) {
    for (std::thread& t : workers) t.join();
    output.reset();
    return status;
  }
  // A port still connecting holds its thread: leave without waiting for it.
  std::fflush(stderr);
  std::_Exit(status);
}
