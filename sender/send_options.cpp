/*
 * Turns the argument list into options, ports and ready-made packets, or into one error message,
 * without opening a port or reading a file. ParseOptions lets getopt_long take the options first,
 * then hands each remaining operand to ReadCommand; what that does not recognise is checked by
 * PortNameError and kept as a port. The caller reads a port list itself and brings it in through
 * PortsOfList, PortNameError and AddPorts, so listed ports meet the same checks as typed ones.
 * Worse serves the end of a run, folding the outcomes of the ports into one exit status.
 */
#include "send_options.h"

#include <getopt.h>

#include <cctype>

#include "commands.h"
#include "net_port.h"
#include "packet_text.h"
#include "send_text.h"

namespace pjsend {

namespace {

constexpr std::size_t kMaxPacket = 65535;  // the link writes at most this many bytes at once

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The hex digits of a token without its optional final H; empty when it is
// not a hex number.
std::string_view HexDigits(std::string_view token) {
  // "0DH" leaves "0D"; a lone "H" leaves nothing and so counts as no number.
  if (!token.empty() && (token.back() == 'H' || token.back() == 'h')) token.remove_suffix(1);
  for (const char c : token) {
    if (!IsHexDigit(c)) return {};
  }
  return token;
}

// "2", "0.5", "1.25": seconds, at most an hour, to the millisecond.
std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& s) {
  std::int64_t whole = 0, ms = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    whole = whole * 10 + (s[i] - '0');
    // Checked at each digit, so a long row of digits is refused before `whole` can overflow.
    if (whole > 3600) return std::nullopt;
  }
  const std::size_t digits = i;
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++fraction) {
      // Digits after the third are read but dropped, not rounded: "1.9999" is 1999 ms.
      if (fraction < 3) ms = ms * 10 + (s[i] - '0');
    }
  }
  // Either side of the point may be empty, but not both: "5." and ".5" pass, "." and "" do not.
  if (i != s.size() || digits + fraction == 0) return std::nullopt;
  // Scales a short fraction to milliseconds: "0.5" has ms = 5 after one digit, and two more rounds
  // make it 500.
  for (std::size_t k = fraction; k < 3; ++k) ms *= 10;
  const std::chrono::milliseconds total{whole * 1000 + ms};
  // The total is tested again because the loop lets 3600 through with a fraction: "3600.5" fails
  // here. "0.0009" has been cut to 0 and fails as well.
  if (total.count() == 0 || total > std::chrono::hours(1)) return std::nullopt;
  return total;
}

std::optional<int> ParseJobs(const std::string& v) {
  int n = 0;
  bool digits = !v.empty();
  for (const char c : v) {
    digits = digits && c >= '0' && c <= '9';
    // Stops adding once n is above 1000, so n never exceeds 10009 and cannot overflow; the range
    // check below still refuses it. Leading zeros do no harm: "0064" is 64.
    if (digits && n <= 1000) n = n * 10 + (c - '0');
  }
  if (!digits || n < 1 || n > 1000) return std::nullopt;
  return n;
}

// Only `s` is lowered, so `prefix` must be given in lower case to match at all.
bool StartsWithNoCase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Shown only in the message for a misplaced operand; what is accepted is decided in ReadCommand,
// so a new command has to be added in both.
constexpr const char* kCommandList =
    "power-on, power-off, picture-mute-on, picture-mute-off, sound-mute-on, sound-mute-off, "
    "status, errors, info, mutes, or hex bytes such as \"02 00 00 00 00 02\"";

// The queries asked by name; the running sense is asked for status.
bool NamedQuery(std::string_view name) {
  // ReadCommand uses the result of QueryByName directly after this test, so each name here must be
  // one that QueryByName knows.
  return name == "status" || name == "errors" || name == "info" || name == "mutes";
}

// The severity of a status, which is not its exit number: a reported fault exits with 7 yet ranks
// below a missing answer, which exits with 3. The order has to agree with the one printed by
// Usage.
int Rank(TStatus s) {
  switch (s) {
    case kAllTaken:
      return 0;
    case kRefused:
      return 1;
    case kFault:
      return 2;
    case kNoAnswer:
      return 3;
    case kNotOpened:
      return 4;
    case kOutputFailed:
      return 5;
    case kCutShort:
      return 6;
    case kUsage:
      return 7;
  }
  return 7;
}

}  // namespace

// On equal rank `a` stays. Starting from kAllTaken, the lowest rank, a loop over all outcomes ends
// with the worst one whatever their order.
TStatus Worse(TStatus a, TStatus b) { return Rank(b) > Rank(a) ? b : a; }

// Tries command names first, then query names, then hex bytes. An argument that fits none comes
// back with its kind untouched, which ParseOptions takes to mean a port, while kBadCommand means
// it was a packet but an unusable one.
TCommandArg ReadCommand(std::string_view arg) {
  TCommandArg r;
  if (const ::TCommand* named = CommandByName(arg)) {
    r.kind = TCommandArg::kCommand;
    r.packet.assign(named->packet.begin(), named->packet.end());
    return r;
  }
  if (NamedQuery(arg)) {
    r.kind = TCommandArg::kCommand;
    r.query = QueryByName(arg);
    // Only the first `length` bytes belong to the query, so the rest of `bytes` must not be sent.
    r.packet.assign(r.query->bytes.begin(), r.query->bytes.begin() + r.query->length);
    return r;
  }
  const std::vector<std::string> tokens = SplitPacketText(arg);
  if (tokens.empty()) return r;
  for (const std::string& token : tokens) {
    // A single token that is not hex makes the whole argument no packet: "COM1" fails on its O and
    // goes on to be a port. A name made of hex digits alone is never taken for a port.
    if (HexDigits(token).empty()) return r;
  }
  // Every token is a hex number: a packet. The console keeps the last two
  // digits of a wider token; a script means what it wrote, so it is refused.
  for (const std::string& token : tokens) {
    // Measured without the final H, so "0DH" passes with two digits while "100" is refused.
    if (HexDigits(token).size() > 2) {
      r.kind = TCommandArg::kBadCommand;
      r.error = "'" + Printable(token) + "' in '" + Printable(arg) +
                "' is wider than a byte (two hex digits at most)";
      return r;
    }
  }
  // Each token stands for one byte by now, so their count is the packet's size.
  if (tokens.size() > kMaxPacket) {
    r.kind = TCommandArg::kBadCommand;
    r.error = "a packet of more than " + std::to_string(kMaxPacket) + " bytes";
    return r;
  }
  r.kind = TCommandArg::kCommand;
  r.packet = BuildPacket(arg);
  return r;
}

// Empty when the name may be used. Apart from network URLs only the form is checked here; whether
// a port exists shows when it is opened.
std::string PortNameError(const std::string& name) {
  if (name.empty()) return "an empty port name";
  // A line of a list file can hold a NUL, and system calls taking a C string would see only the
  // part before it, perhaps another port.
  if (name.find('\0') != std::string::npos) return "a port name holding a NUL byte";
  if ((StartsWithNoCase(name, "tcp://") || StartsWithNoCase(name, "rfc2217://")) &&
      !ParseNetTarget(name)) {
    return "'" + Printable(name) +
           "' is not a network port (tcp://HOST:PORT or rfc2217://HOST:PORT, PORT 1 to 65535)";
  }
  return {};
}

// Options are handled from left to right and the first error ends the scan, as do --help and
// --version, so a mistake after --help goes unreported. An option given twice keeps its last
// value.
TParsedOptions ParseOptions(const std::vector<std::string>& args) {
  TParsedOptions r;
  TOptions& o = r.options;
  auto fail = [&](std::string msg) {
    r.what = TParsedOptions::kError;
    r.error = std::move(msg);
    return r;
  };

  // getopt_long works on a mutable argv; it permutes the operands to the end
  // (options anywhere) and stops at "--".
  std::vector<std::string> argvText{"pjsend"};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argvText, which must not grow or change size from here
  // on.
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  static const option kLong[] = {
      {"timeout", required_argument, nullptr, 't'},
      {"deadline", required_argument, nullptr, 'd'},
      {"jobs", required_argument, nullptr, 'j'},
      {"ports-from", required_argument, nullptr, 'f'},
      {"json", no_argument, nullptr, 'J'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"wait", no_argument, nullptr, 'w'},
      {"wait-most", required_argument, nullptr, 'W'},
      {"metrics", no_argument, nullptr, 'M'},
      {nullptr, 0, nullptr, 0},
  };
  const int argc = static_cast<int>(argvText.size());
  optind = 0;  // a fresh scan (glibc), also when called again
  opterr = 0;  // messages are ours, one line each
  // The short letters leave out f, J, W and M: these are only the codes of long options, so "-M"
  // is unknown while "--metrics" works.
  for (int c; (c = getopt_long(argc, argv.data(), "t:d:j:whV", kLong, nullptr)) != -1;) {
    const std::string value = optarg != nullptr ? optarg : "";
    switch (c) {
      case 't':
        if (const auto t = ParseSeconds(value)) {
          o.timeout = *t;
        } else {
          return fail("bad value '" + Printable(value) +
                      "' for --timeout: seconds from 0.001 to 3600");
        }
        break;
      case 'd':
        if (const auto t = ParseSeconds(value)) {
          o.deadline = *t;
        } else {
          return fail("bad value '" + Printable(value) +
                      "' for --deadline: seconds from 0.001 to 3600");
        }
        break;
      case 'j':
        if (const auto n = ParseJobs(value)) {
          o.jobs = *n;
        } else {
          return fail("bad value '" + Printable(value) + "' for --jobs: a number from 1 to 1000");
        }
        break;
      case 'f':
        if (value.empty()) return fail("option --ports-from needs a file name");
        o.portsFrom = value;
        break;
      case 'J':
        o.json = true;
        break;
      case 'w':
        o.wait = true;
        break;
      case 'W':
        if (const auto t = ParseSeconds(value)) {
          o.waitMost = *t;
        } else {
          return fail("bad value '" + Printable(value) +
                      "' for --wait-most: seconds from 0.001 to 3600");
        }
        break;
      case 'M':
        o.metrics = true;
        break;
      case 'h':
        r.what = TParsedOptions::kHelp;
        return r;
      case 'V':
        r.what = TParsedOptions::kVersion;
        return r;
      // getopt_long reports an unknown option and a missing value alike, so the cases are told
      // apart here to give a fitting message.
      default: {
        const std::string given = argv[optind - 1] != nullptr ? argv[optind - 1] : "";
        const bool needsValue =
            optopt != 0 && std::string("tdj").find(static_cast<char>(optopt)) != std::string::npos;
        // Tells "--timeout" at the end of the line, which lacks its value, from "--json=x", which
        // has one too many. The closing entry has a null name, which must not be appended to a
        // string.
        for (const option& l : kLong) {
          if (l.name == nullptr) continue;
          const std::string name = std::string("--") + l.name;
          if (l.has_arg == required_argument && given == name) {
            return fail("option " + given + " needs a value");
          }
          if (l.has_arg == no_argument && given.rfind(name + "=", 0) == 0) {
            return fail("option " + name + " takes no value");
          }
        }
        if (needsValue && given.size() == 2) return fail("option " + given + " needs a value");
        return fail("unknown option '" + Printable(given) + "'");
      }
    }
  }

  // Ports, then commands: once a command is seen, every operand must be one,
  // so a misspelt command is named instead of taken for a port.
  for (int i = optind; i < argc; ++i) {
    const std::string arg = argv[static_cast<std::size_t>(i)];
    TCommandArg command = ReadCommand(arg);
    if (command.kind == TCommandArg::kBadCommand) return fail(command.error);
    if (command.kind == TCommandArg::kCommand) {
      // All options have been read before the first operand, so this holds wherever --metrics
      // stands on the line.
      if (o.metrics) {
        return fail("'" + Printable(arg) +
                    "' given with --metrics, which asks status, errors and info itself");
      }
      // The argument is kept as typed beside its packet; `query` is set only for a command given
      // by query name.
      o.commands.push_back({arg, std::move(command.packet), command.query});
      continue;
    }
    // With "COM1 status COM2" the commands already hold "status", so COM2 is refused here.
    if (!o.commands.empty()) {
      return fail("'" + Printable(arg) + "' is not a command (" + kCommandList + ")");
    }
    if (const std::string error = PortNameError(arg); !error.empty()) return fail(error);
    // A port typed twice with the same spelling is kept once, at its first place.
    AddPorts(o.ports, {arg});
  }
  if (o.metrics) {
    if (o.json) return fail("--metrics and --json are two outputs: give one");
    // Added only after the operands are read: with commands already present, the loop above would
    // refuse every port.
    for (const char* name : {"status", "errors", "info"}) {
      const TCommandArg query = ReadCommand(name);
      o.commands.push_back({name, query.packet, query.query});
    }
  }
  if (o.commands.empty()) {
    if (o.ports.empty()) return fail("no command given");
    // Names the last port because it is the likely misspelling: in "COM1 powr-on" both words were
    // read as ports, and the message shows 'powr-on'.
    return fail("no command given ('" + Printable(o.ports.back()) + "' was read as a port)");
  }
  // A list file counts as a source of ports here although it is still unread; the caller checks
  // again once its ports are added.
  if (o.ports.empty() && o.portsFrom.empty()) return fail("no port given");
  return r;
}

std::vector<std::string> PortsOfList(std::string_view text) {
  std::vector<std::string> ports;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // A last line without a newline is read too: `end` is then npos and substr takes all that is
    // left.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= ' ') line.remove_prefix(1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
    // Tested after trimming, which also removes the carriage return of a CRLF file, so blank lines
    // and indented comments are skipped. A '#' further along the line stays part of the name.
    if (line.empty() || line.front() == '#') continue;
    // Copies the line, so the result does not depend on the caller's text; repeated lines are kept
    // and left to AddPorts.
    ports.emplace_back(line);
  }
  return ports;
}

// Appends in order and skips names already present, including repeats within `more`. Names are
// compared letter by letter, so two different names of one device both stay in the list. Each name
// is compared with the whole list, so the time grows with the square of its length.
void AddPorts(std::vector<std::string>& ports, const std::vector<std::string>& more) {
  for (const std::string& p : more) {
    bool known = false;
    for (const std::string& q : ports) known = known || q == p;
    if (!known) ports.push_back(p);
  }
}

// Fixed text: the defaults, limits and exit codes in it are not taken from the code and must be
// changed by hand along with TOptions, ParseSeconds, ParseJobs and Rank.
std::string Usage() {
  return R"(Usage: pjsend [OPTION]... PORT... COMMAND...
  or:  pjsend --metrics [OPTION]... PORT...
Sends commands to NEC projectors over their control port, as pjconsole does,
and says what each projector answered. Each PORT is opened as the console
opens it (19200 baud, 8 data bits, one stop bit, exclusively); each COMMAND is
sent in turn and its answer awaited. Several ports are served side by side;
the output comes in the order the ports were given, each line tagged with its
port, and a summary line ends it. Options may come anywhere; -- ends them.

PORT      a COM name (COM1), a device (/dev/ttyUSB0), a name pinned in
          PJCONSOLE_PORT_DIR or ~/.config/pjconsole/ports, tcp://HOST:PORT
          or rfc2217://HOST:PORT
COMMAND   power-on, power-off, picture-mute-on, picture-mute-off,
          sound-mute-on, sound-mute-off, or a packet as hex bytes in one
          argument ("02 00 00 00 00 02", two digits a byte at most); ports
          come before commands
QUERY     status (power, cooling, operation; the running sense when a model
          refuses it), errors (the faults), info (name, lamp and filter
          hours), mutes (picture, sound, on-screen): asked as commands
          are, the answer told in words

Options:
  -t, --timeout SECONDS   wait this long for each answer (default 2)
  -d, --deadline SECONDS  end the whole run after this long (status 6)
  -j, --jobs N            serve at most N ports at once (default 64)
      --ports-from FILE   ports from FILE, one a line ('#' starts a comment;
                          - reads standard input), after those given
      --json              one JSON object per line (man pjsend: the schema)
  -w, --wait              after power-on, ask the status each second until
                          the projector is on and done; after power-off,
                          until it is in standby and no longer cooling
      --wait-most SECONDS the longest such wait (default 120; status 3 when
                          it passes); a model that refuses the status is
                          given all of it
      --metrics           ask status, errors and info, print Prometheus'
                          text format (one series per projector, labelled
                          with its port); no commands
  -V, --version           show the version and exit
  -h, --help              show this help and exit

Each reply line reads "PORT: BYTES    MEANING", for example
  COM1: 22 00 01 60 00 83    taken POWER ON
  COM2: A2 12 01 60 02 02 0D 26    refused SOUND MUTE ON: the power is off
  COM1: 20 88 01 60 0C 10 00 ...    taken ERROR STATUS REQUEST: faults: fan

Exit status (the worst applies, in the order 0, 1, 7, 3, 4, 5, 6):
  0  every command was taken
  1  a command was refused
  2  usage error: nothing was sent
  3  a command got no answer that could be read in time, a line was lost,
     or --wait did not see the state within --wait-most
  4  a port would not open
  5  the output could not be written
  6  cut short by a signal or --deadline
  7  a projector reported a fault (errors)
)";
}

}  // namespace pjsend
