/*
 * Turns the command line into a set of options, or into an error, help or version result that the
 * caller acts on; nothing here prints or exits. ParseOptions lets getopt_long split the arguments,
 * then checks each value with the small parsers above it and stores it. The first bad value ends
 * the scan with a one-line message. Usage builds the help text, taking the fault names from the
 * same table as the error messages.
 */
#include "sim_options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>

namespace pjsim {

namespace {

// One day, 86,400,000 ms. The error message for the time options states this number too, so the
// two must change together.
constexpr std::int64_t kMaxMs = 24LL * 3600 * 1000;

bool ParseMs(const std::string& s, std::int64_t& out) {
  // Nine digits at most keep the sum far from overflow; leading zeros count among them. On failure
  // the output is left as it was.
  if (s.empty() || s.size() > 9) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > kMaxMs) return false;
  out = v;
  return true;
}

// Takes one or two digits in either case and no prefix. "6f" gives 6, then 6 * 16 + 15 = 111; two
// digits cannot exceed 255, so the cast at the end loses nothing.
bool ParseHexByte(const std::string& s, std::uint8_t& out) {
  if (s.empty() || s.size() > 2) return false;
  unsigned v = 0;
  for (char c : s) {
    // The character functions need a value that is not negative, hence the casts to unsigned char.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = v * 16 +
        static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                  ? c - '0'
                                  : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  }
  out = static_cast<std::uint8_t>(v);
  return true;
}

// Control characters shown as '?', so an error message stays on one line.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return s;
}

// Hours as a decimal number ("1234", "0.5"), no more than the information
// request's seconds hold (2^32 - 1 s).
bool ParseHours(const std::string& s, double& out) {
  std::size_t i = 0, digits = 0;
  double v = 0, scale = 1;
  // A ninth digit before the point is left unread, and the test for leftover text below then
  // refuses the whole value.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 8; ++i, ++digits) {
    v = v * 10 + (s[i] - '0');
  }
  if (i < s.size() && s[i] == '.') {
    // The digit count runs on across the point, so "5." and ".5" both pass while "." alone, with
    // no digit, does not. In "12.25" the fraction adds 0.2 and then 0.05.
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      scale /= 10;
      v += (s[i] - '0') * scale;
    }
  }
  // The limit is checked in seconds: 1193046 hours are 4294965600 s and pass, 1193047 hours are
  // 4294969200 s and do not.
  if (i != s.size() || digits == 0 || v * 3600 > 4294967295.0) return false;
  out = v;
  return true;
}

// Built from the table, so a fault added there appears in the error message by itself.
std::string FaultNames() {
  std::string names;
  for (const TFault& f : kFaults) names += (names.empty() ? "" : ", ") + std::string(f.name);
  return names;
}

// The name must be a single entry in the port directory. A slash or the two dot names would lead
// elsewhere, and a zero byte would end the name early as a C string.
bool ValidName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

}  // namespace

// Options are handled in the order given: help or version returns at once, so what follows is not
// checked, but an error before it wins. The scan uses getopt's global variables, so two calls must
// not overlap.
TParsedOptions ParseOptions(const std::vector<std::string>& args) {
  TParsedOptions r;
  TOptions& o = r.options;
  // Marks the shared result as an error and returns a copy of it, so that a caller can report and
  // leave in one statement.
  auto fail = [&](std::string msg) {
    r.what = TParsedOptions::kError;
    r.error = std::move(msg);
    return r;
  };

  // getopt_long reorders the pointers it is given, never the strings: a copy
  // of each, so the caller's arguments stay as they were.
  std::vector<std::string> copies{"pjsim"};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of copies, which must not grow or be changed from here
  // on.
  for (std::string& a : copies) argv.push_back(a.data());
  // The list ends in a null pointer, as main's does; argc does not count it.
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());

  enum : int {
    // Starting above the range of a character keeps these values apart from the letters h and V
    // and from the '?' and ':' that getopt_long returns.
    kReplyDelay = 256,
    kSplit,
    kId,
    kModel,
    kWarmup,
    kCooldown,
    kBusy,
    kName,
    kPortDir,
    kTcp,
    kNoPty,
    kProjectorName,
    kLampHours,
    kFilterHours,
    kFault,
    kRefuseStatus,
  };
  static const option kLong[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"reply-delay-ms", required_argument, nullptr, kReplyDelay},
      {"split-ms", required_argument, nullptr, kSplit},
      {"id", required_argument, nullptr, kId},
      {"model", required_argument, nullptr, kModel},
      {"warmup-ms", required_argument, nullptr, kWarmup},
      {"cooldown-ms", required_argument, nullptr, kCooldown},
      {"busy-reply", no_argument, nullptr, kBusy},
      {"name", required_argument, nullptr, kName},
      {"port-dir", required_argument, nullptr, kPortDir},
      {"tcp", required_argument, nullptr, kTcp},
      {"no-pty", no_argument, nullptr, kNoPty},
      {"projector-name", required_argument, nullptr, kProjectorName},
      {"lamp-hours", required_argument, nullptr, kLampHours},
      {"filter-hours", required_argument, nullptr, kFilterHours},
      {"fault", required_argument, nullptr, kFault},
      {"refuse-status", no_argument, nullptr, kRefuseStatus},
      {nullptr, 0, nullptr, 0},
  };
  // The name of a long option by its value, for messages.
  auto nameOf = [](int val) -> std::string {
    // Searches by value, so 'h' is reported as --help; a value not in the table is shown as a
    // short option.
    for (const option* l = kLong; l->name != nullptr; ++l) {
      if (l->val == val) return std::string("--") + l->name;
    }
    return std::string("-") + static_cast<char>(val);
  };

  opterr = 0;  // messages are ours, on one line
  optind = 0;  // a fresh start of the scan, also on a second call
  for (;;) {
    // The colon at the start of the short options makes a missing value come back as ':' instead
    // of '?', which lets the two errors have different messages.
    const int c = getopt_long(argc, argv.data(), ":hV", kLong, nullptr);
    if (c == -1) break;
    // The argument getopt has just read, as the user wrote it (argv as getopt
    // has reordered it).
    const std::string given = OneLine(optind > 0 && optind <= argc ? argv[optind - 1] : "");
    if (c == '?') {
      if (optopt == 0) return fail("unknown option '" + given + "'");  // or ambiguous
      // A long option that is known but still reported as '?' was given a value it does not take,
      // as in --no-pty=1; optopt then holds its value from the table.
      if (given.rfind("--", 0) == 0) return fail("option " + nameOf(optopt) + " takes no value");
      return fail("unknown option '-" + OneLine(std::string(1, static_cast<char>(optopt))) + "'");
    }
    if (c == ':') return fail("option " + nameOf(optopt) + " needs a value");
    if (c == 'h') {
      r.what = TParsedOptions::kHelp;
      return r;
    }
    if (c == 'V') {
      r.what = TParsedOptions::kVersion;
      return r;
    }
    if (c == kBusy) {
      o.projector.busyReply = true;
      continue;
    }
    if (c == kNoPty) {
      o.pty = false;
      continue;
    }
    if (c == kRefuseStatus) {
      o.projector.refuseStatus = true;
      continue;
    }
    // The options without a value have all been dealt with above, so optarg is set here. A new one
    // must be handled before this line too.
    const std::string v = optarg;
    auto bad = [&](const char* what) {
      return fail("bad value '" + OneLine(v) + "' for " + nameOf(c) + ": " + what);
    };
    switch (c) {
      case kId:
      case kModel: {
        std::uint8_t b;
        if (!ParseHexByte(v, b)) return bad("one or two hex digits expected");
        (c == kId ? o.projector.id : o.projector.model) = b;
        break;
      }
      case kName:
        if (!ValidName(v)) return bad("a file name without '/' expected");
        o.name = v;
        break;
      case kTcp: {
        // [ADDRESS:]PORT; an IPv6 address in brackets.
        std::string address = o.tcpAddress, port = v;
        // The last colon divides the two, so "[::1]:5000" gives "[::1]", stripped to "::1", and
        // port 5000. ":5000" leaves the address empty and is refused below.
        if (const auto colon = v.rfind(':'); colon != std::string::npos) {
          address = v.substr(0, colon);
          port = v.substr(colon + 1);
          if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
            address = address.substr(1, address.size() - 2);
        }
        std::int64_t n;
        // ParseMs serves here as a plain reader of decimal digits. It allows more than a port may
        // be, hence the extra limit; n is read only after it has succeeded.
        if (address.empty() || !ParseMs(port, n) || n > 65535)
          return bad("[ADDRESS:]PORT expected, PORT from 0 to 65535");
        o.tcpAddress = address;
        o.tcpPort = static_cast<int>(n);
        break;
      }
      case kPortDir:
        if (v.empty()) return bad("a directory expected");
        o.portDir = v;
        break;
      case kProjectorName:
        if (v.size() > kMaxNameLength) {
          // The temporary string lives until the call returns, by which time its text has been
          // copied into the message.
          return bad(("at most " + std::to_string(kMaxNameLength) + " bytes expected").c_str());
        }
        o.projector.name = v;
        break;
      case kLampHours:
      case kFilterHours:
        // Both options share the check; the conditional picks the field that ParseHours writes to.
        if (!ParseHours(v, c == kLampHours ? o.projector.lampHours : o.projector.filterHours)) {
          return bad("hours from 0 to 1193046 expected");
        }
        break;
      case kFault: {
        const TFault* fault = FaultByName(v);
        if (fault == nullptr) return bad(("one of " + FaultNames() + " expected").c_str());
        // Faults are compared by address, so naming the same table entry twice is accepted and
        // adds it once.
        if (std::find(o.projector.faults.begin(), o.projector.faults.end(), fault) ==
            o.projector.faults.end()) {
          o.projector.faults.push_back(fault);
        }
        break;
      }
      // What is left are the four times in milliseconds. The last else takes whatever is not named
      // before it, so a new option with a value but no case of its own would end up setting the
      // cooldown.
      default: {
        std::int64_t ms;
        if (!ParseMs(v, ms)) return bad("milliseconds from 0 to 86400000 expected");
        if (c == kReplyDelay)
          o.replyDelayMs = ms;
        else if (c == kSplit)
          o.splitMs = ms;
        else if (c == kWarmup)
          o.projector.warmupMs = ms;
        else
          o.projector.cooldownMs = ms;
        break;
      }
    }
  }
  // getopt_long has by now moved the arguments that are not options to the end, and optind stands
  // at the first of them.
  if (optind < argc) return fail("unexpected argument '" + OneLine(argv[optind]) + "'");
  // Checked only after the scan, because the two options may come in either order.
  if (!o.pty && !o.tcpPort) return fail("option --no-pty needs --tcp");
  return r;
}

std::string Usage() {
  // The fault names from their table, wrapped.
  std::string faults = "Faults:";
  std::size_t lineStart = 0;
  for (const TFault& f : kFaults) {
    // The 2 allows for the space before the name and one column to spare. On a line of 70
    // characters a name of 6 still fits, while one of 8 starts a new line.
    if (faults.size() - lineStart + f.name.size() + 2 > 78) {
      faults += "\n ";
      // Points at the space just after the line break, so the break itself is not counted. With
      // the space added before each name, continued lines are indented by two.
      lineStart = faults.size() - 1;
    }
    faults += ' ' + std::string(f.name);
  }
  // A raw string, printed as it stands. The defaults and limits in it are written by hand and must
  // be kept in step with the options and the checks above.
  return R"(Usage: pjsim [OPTION]...
A simulated NEC projector on a pseudo-terminal, for trying pjconsole without
hardware. Creates a pseudo-terminal, links it as NAME in the port directory,
prints that directory on the first line (and the TCP port's URL on the next,
with --tcp; on the first with --no-pty), then answers the projector's control
frames until SIGINT or SIGTERM. Every frame received and every reply sent is
printed as hex with a time stamp in seconds since start.

Options:
  --name NAME          name of the link to the terminal (default COM1)
  --port-dir DIR       directory for the link (default: a new temporary
                       directory, removed on exit); point PJCONSOLE_PORT_DIR here
  --id HH              control ID in replies, hex (default 01)
  --model HH           model code in replies, hex (default 60)
  --reply-delay-ms N   wait before each reply (default 20)
  --split-ms N         send each reply in two parts N ms apart
  --warmup-ms N        time from power on to on (default 3000)
  --cooldown-ms N      time from power off to standby (default 3000)
  --busy-reply         answer error 02 0D while warming or cooling
                       (default: no answer)
  --tcp [ADDRESS:]PORT serve the projector on a TCP port as well, as on its
                       LAN port (ADDRESS default 127.0.0.1, a numeric address,
                       IPv6 in brackets; PORT 0 picks a free one); prints
                       tcp://ADDRESS:PORT on a line of its own; one client at
                       a time (another is accepted and closed at once),
                       replies go back on the line the frame came in on and
                       leave with a client that leaves
  --no-pty             with --tcp: no pseudo-terminal and no port directory
  --projector-name NAME  the name the information request tells (default
                       PJSIM; at most 48 bytes)
  --lamp-hours H       lamp hours at start (default 0; a decimal number);
  --filter-hours H     filter hours at start (default 0); both grow while
                       the lamp is lit (warming and on)
  --fault NAME         a fault the error status reports, in every state
                       (repeatable; the names are below)
  --refuse-status      refuse the running status request (A0 85 .. 02 00 00)
                       as an older model does; the running sense answers
  -h, --help           show this help and exit
  -V, --version        show the version and exit

Commands: 02 CC 00 00 00 SS, SS = low byte of the sum of the bytes before it;
CC = 00 power on, 01 power off, 10/11 picture mute on/off, 12/13 sound mute
on/off. Success: 22 CC ID MM 00 SS. Error: A2 CC ID MM 02 E1 E2 SS with
E1 E2 = 00 00 unknown command, 02 0D power is off. Power on and power off
are always taken (and change nothing when already done); the four mute
commands are taken when on and refused with 02 0D in standby, as a real
projector refuses them. While warming or cooling nothing is answered, or
02 0D with --busy-reply. The queries (00 85 running status, 00 81 running
sense, 00 88 error status, 00 89 mute status, 03 8A information) are
answered in every state. A frame with a wrong checksum gets no answer; a
partial frame is dropped after 100 ms of silence.
What is sent while no program has the port open is lost, as on a real line.

Exit status: 0 after SIGINT/SIGTERM, 1 on a runtime failure, 2 on bad options.
)" + faults +
         "\n";
}

}  // namespace pjsim
