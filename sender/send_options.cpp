#include "send_options.h"

#include <optional>

#include "packet_text.h"

namespace pjsend {

namespace {

// The console's six packets by name.
struct TNamed {
  const char* name;
  const char* text;
};
constexpr TNamed kNamed[] = {
    {"power-on", "02 00 00 00 00 02"},        {"power-off", "02 01 00 00 00 03"},
    {"picture-mute-on", "02 10 00 00 00 12"}, {"picture-mute-off", "02 11 00 00 00 13"},
    {"sound-mute-on", "02 12 00 00 00 14"},   {"sound-mute-off", "02 13 00 00 00 15"},
};

constexpr std::size_t kMaxPacket = 65535;  // the link writes at most this many bytes at once

bool IsHexToken(std::string_view token) {
  if (!token.empty() && (token.back() == 'H' || token.back() == 'h')) token.remove_suffix(1);
  if (token.empty()) return false;
  for (const char c : token) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

// Control characters shown as '?', so an error message stays on one line.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return s;
}

// "2", "0.5", "1.25": seconds, at most an hour, to the millisecond.
std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& s) {
  std::int64_t whole = 0, ms = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    whole = whole * 10 + (s[i] - '0');
    if (whole > 3600) return std::nullopt;
  }
  const std::size_t digits = i;
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++fraction) {
      if (fraction < 3) ms = ms * 10 + (s[i] - '0');
    }
  }
  if (i != s.size() || digits + fraction == 0) return std::nullopt;
  for (std::size_t k = fraction; k < 3; ++k) ms *= 10;
  const std::chrono::milliseconds total{whole * 1000 + ms};
  if (total.count() == 0 || total > std::chrono::hours(1)) return std::nullopt;
  return total;
}

}  // namespace

std::vector<std::uint8_t> CommandPacket(std::string_view arg) {
  for (const TNamed& n : kNamed) {
    if (arg == n.name) return BuildPacket(n.text);
  }
  const std::vector<std::string> tokens = SplitPacketText(arg);
  if (tokens.empty() || tokens.size() > kMaxPacket) return {};
  for (const std::string& token : tokens) {
    if (!IsHexToken(token)) return {};
  }
  return BuildPacket(arg);
}

TParsedOptions ParseOptions(const std::vector<std::string>& args) {
  TParsedOptions r;
  TOptions& o = r.options;
  auto fail = [&](std::string msg) {
    r.what = TParsedOptions::kError;
    r.error = std::move(msg);
    return r;
  };

  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string opt = args[i];
    if (opt == "--") {
      ++i;
      break;
    }
    if (opt.size() < 2 || opt[0] != '-') break;  // the first port
    std::optional<std::string> value;
    if (opt.rfind("--", 0) == 0) {
      if (const auto eq = opt.find('='); eq != std::string::npos) {
        value = opt.substr(eq + 1);
        opt.resize(eq);
      }
    }
    if (opt == "--help" || opt == "-h") {
      if (value) return fail("option --help takes no value");
      r.what = TParsedOptions::kHelp;
      return r;
    }
    if (opt == "--json") {
      if (value) return fail("option --json takes no value");
      o.json = true;
      continue;
    }
    if (opt != "--timeout" && opt != "--ports-from" && opt != "--jobs") {
      return fail("unknown option '" + OneLine(args[i]) + "'");
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("option " + opt + " needs a value");
      value = args[++i];
    }
    const std::string& v = *value;
    if (opt == "--timeout") {
      const auto timeout = ParseSeconds(v);
      if (!timeout) {
        return fail("bad value '" + OneLine(v) + "' for --timeout: seconds from 0.001 to 3600");
      }
      o.timeout = *timeout;
    } else if (opt == "--ports-from") {
      if (v.empty()) return fail("option --ports-from needs a file name");
      o.portsFrom = v;
    } else {
      int n = 0;
      bool digits = !v.empty();
      for (const char c : v) {
        digits = digits && c >= '0' && c <= '9';
        if (digits && n <= 1000) n = n * 10 + (c - '0');
      }
      if (!digits || n < 1 || n > 1000) {
        return fail("bad value '" + OneLine(v) + "' for --jobs: a number from 1 to 1000");
      }
      o.jobs = n;
    }
  }

  // Ports, then commands: once a command is seen, every argument must be one,
  // so a misspelt command is named instead of taken for a port.
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::vector<std::uint8_t> packet = CommandPacket(arg);
    if (!packet.empty()) {
      o.commands.push_back({arg, std::move(packet)});
      continue;
    }
    if (!o.commands.empty()) {
      return fail("'" + OneLine(arg) +
                  "' is not a command (power-on, power-off, picture-mute-on, picture-mute-off, "
                  "sound-mute-on, sound-mute-off, or hex bytes such as \"02 00 00 00 00 02\")");
    }
    if (arg.empty()) return fail("an empty port name");
    AddPorts(o.ports, {arg});
  }
  if (o.commands.empty()) {
    if (o.ports.empty()) return fail("no command given");
    return fail("no command given ('" + OneLine(o.ports.back()) + "' was read as a port)");
  }
  if (o.ports.empty() && o.portsFrom.empty()) return fail("no port given");
  return r;
}

std::vector<std::string> PortsOfList(std::string_view text) {
  std::vector<std::string> ports;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= ' ') line.remove_prefix(1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    ports.emplace_back(line);
  }
  return ports;
}

void AddPorts(std::vector<std::string>& ports, const std::vector<std::string>& more) {
  for (const std::string& p : more) {
    bool known = false;
    for (const std::string& q : ports) known = known || q == p;
    if (!known) ports.push_back(p);
  }
}

std::string Usage() {
  return R"(Usage: pjsend [OPTION]... PORT... COMMAND...
Sends commands to NEC projectors over their control port, as pjconsole does,
and says what each projector answered. Each PORT is opened as the console
opens it (19200 baud, 8 data bits, one stop bit, exclusively); each COMMAND is
sent in turn and its answer awaited. Several ports are served side by side,
each output line tagged with its port; a summary line ends the output.

PORT      a COM name (COM1), a device (/dev/ttyUSB0), a name pinned in
          PJCONSOLE_PORT_DIR or ~/.config/pjconsole/ports, tcp://HOST:PORT
          or rfc2217://HOST:PORT
COMMAND   power-on, power-off, picture-mute-on, picture-mute-off,
          sound-mute-on, sound-mute-off, or a packet as hex bytes in one
          argument ("02 00 00 00 00 02"); ports come before commands

Options:
  --timeout SECONDS   wait this long for each answer (default 2)
  --json              one JSON object per line: each reply, each command
                      without an answer, each port not opened, the summary
  --ports-from FILE   ports from FILE, one a line ('#' starts a comment;
                      - reads standard input), after those given
  --jobs N            serve at most N ports at once (default 64)
  --help              show this help and exit

Each reply line reads "PORT: BYTES    MEANING", for example
  COM1: 22 00 01 60 00 83    taken POWER ON
  COM2: A2 12 01 60 02 02 0D 26    refused SOUND MUTE ON: the power is off

Exit status (the highest applies):
  0  every command was taken
  1  a command was refused
  2  usage error: nothing was sent
  3  a command got no answer that could be read in time, or a line was lost
  4  a port would not open
)";
}

}  // namespace pjsend
