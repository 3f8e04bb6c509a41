/*
 * Builds the console's options from the settings text first and the command line second, so the
 * command line wins. Both passes fill one TOptionsRead: a bad settings line adds a warning and
 * reading goes on, while the first bad argument sets error and ends it. getopt scans the program's
 * options and Qt's from a single table, and Qt's are rebuilt for handing on. No file is opened and
 * nothing printed here: the caller supplies the text and acts on the result.
 */
#include "console_options.h"

#include <getopt.h>

#include <cctype>
#include <iterator>
#include <limits>

namespace {

// The casts matter because isspace is undefined for negative char values, which bytes above 0x7F
// can be. A '\r' goes too, so files with CRLF line ends read alike.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<bool> ParseYesNo(std::string_view v) {
  if (v == "yes" || v == "true" || v == "on" || v == "1") return true;
  if (v == "no" || v == "false" || v == "off" || v == "0") return false;
  return std::nullopt;
}

// Each valid line overwrites what an earlier one set, so the last of several equal keys counts. A
// line that cannot be used changes no option.
void ReadSettings(const std::string& text, const std::string& home, TOptionsRead& out) {
  std::size_t lineNo = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    // A last line without a newline gives npos: substr then takes all that is left and rest
    // becomes empty, which ends the loop.
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++lineNo;
    // There is no quoting or escape, so a log path given in the settings cannot contain '#'.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    line = Trim(line);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    // Without an '=' this is the whole line, which the first branch below reports. Only the first
    // '=' splits, so a value may hold more of them.
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : Trim(line.substr(eq + 1));
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    if (eq == std::string_view::npos) {
      out.warnings.push_back(where + "no '=' in \"" + std::string(line) + "\"");
    } else if (key == "explain") {
      if (const auto on = ParseYesNo(value)) {
        out.options.explain = *on;
      } else {
        out.warnings.push_back(where + "explain takes yes or no");
      }
    } else if (key == "log") {
      // With home "/home/u", "~/s.log" loses its '~' and becomes "/home/u/s.log"; with no home it
      // stays as written. An empty value means no record.
      if (value.substr(0, 2) == "~/" && !home.empty()) {
        out.options.logPath = home + std::string(value.substr(1));
      } else {
        out.options.logPath = std::string(value);
      }
    } else if (key == "log-size") {
      if (const auto size = ParseByteSize(value)) {
        out.options.logSize = *size;
      } else {
        out.warnings.push_back(where + "log-size takes a number of bytes (4096, 64K, 10M)");
      }
    } else {
      out.warnings.push_back(where + "unknown key \"" + std::string(key) + "\"");
    }
  }
}

// Qt's command-line options as QGuiApplication and QApplication (and the xcb
// platform) document them, and how each takes its value.
struct TQtOption {
  const char* name;
  enum TValue { kNone, kNext, kJoined } value;  // kJoined: Qt reads only "-name=VALUE"
};
// An entry's position is part of its getopt code: "style" at index 17 has code 529, and the scan
// subtracts kQtOption to find it again.
constexpr TQtOption kQtOptions[] = {
    {"platform", TQtOption::kNext},
    {"platformpluginpath", TQtOption::kNext},
    {"platformtheme", TQtOption::kNext},
    {"plugin", TQtOption::kNext},
    {"qwindowgeometry", TQtOption::kNext},
    {"qwindowicon", TQtOption::kNext},
    {"qwindowtitle", TQtOption::kNext},
    {"reverse", TQtOption::kNone},
    {"session", TQtOption::kNext},
    {"display", TQtOption::kNext},
    {"geometry", TQtOption::kNext},
    {"title", TQtOption::kNext},
    {"icon", TQtOption::kNext},
    {"name", TQtOption::kNext},
    {"nograb", TQtOption::kNone},
    {"dograb", TQtOption::kNone},
    {"sync", TQtOption::kNone},
    {"style", TQtOption::kNext},
    {"stylesheet", TQtOption::kNext},
    {"widgetcount", TQtOption::kNone},
    {"testability", TQtOption::kNone},
    {"qmljsdebugger", TQtOption::kJoined},
};

// getopt's codes of our long options; Qt's are kQtOption + their index.
enum : int { kExplain = 256, kLog, kLogSize, kQtOption = 512 };

std::vector<option> LongOptions() {
  std::vector<option> o = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"explain", no_argument, nullptr, kExplain},
      {"log", required_argument, nullptr, kLog},
      {"log-size", required_argument, nullptr, kLogSize},
  };
  for (std::size_t i = 0; i < std::size(kQtOptions); ++i) {
    // kJoined counts as taking a value: getopt accepts it after '=' or as the next argument, and
    // the scan writes it back joined.
    o.push_back({kQtOptions[i].name,
                 kQtOptions[i].value == TQtOption::kNone ? no_argument : required_argument, nullptr,
                 kQtOption + static_cast<int>(i)});
  }
  // getopt finds the table's end by this all-zero entry; without it the search would run past the
  // vector.
  o.push_back({nullptr, 0, nullptr, 0});
  return o;
}

// An option's name by getopt's code, for messages.
std::string NameOf(int code) {
  switch (code) {
    case 'h':
      return "--help";
    case 'V':
      return "--version";
    case kExplain:
      return "--explain";
    case kLog:
      return "--log";
    case kLogSize:
      return "--log-size";
    default:
      if (code >= kQtOption && code < kQtOption + static_cast<int>(std::size(kQtOptions)))
        return std::string("-") + kQtOptions[code - kQtOption].name;
      return "-" + std::string(1, static_cast<char>(code));
  }
}

// Whether the argument shortens more than one option ("-s": -session, -style, ...).
bool Ambiguous(const std::vector<option>& options, std::string arg) {
  arg = arg.substr(arg.find_first_not_of('-') == std::string::npos ? arg.size()
                                                                   : arg.find_first_not_of('-'));
  arg = arg.substr(0, arg.find('='));
  if (arg.empty()) return false;
  int matches = 0;
  // "-s" begins session, sync, style and stylesheet, so it counts 4. An exact "log" would count 2
  // with log-size, but getopt accepts exact names before this is asked.
  for (const option& o : options) {
    if (o.name != nullptr && std::string_view(o.name).substr(0, arg.size()) == arg) ++matches;
  }
  return matches > 1;
}

// Control characters shown as '?', so a message stays on one line.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return s;
}

}  // namespace

// For "64K" the unit is 1024 and the digits "64", giving 65536. A bare "K", a sign or a space
// gives none.
std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t unit = 1;
  switch (text.back()) {
    case 'K':
    case 'k':
      unit = 1ULL << 10;
      break;
    case 'M':
    case 'm':
      unit = 1ULL << 20;
      break;
    case 'G':
    case 'g':
      unit = 1ULL << 30;
      break;
    default:
      break;
  }
  if (unit != 1) text.remove_suffix(1);
  // At most 18 digits keep n below 10^18, so the loop cannot overflow 64 bits.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Dividing the limit keeps the test itself from overflowing: with G the largest n is
  // 17179869183, as one more would make exactly 2^64.
  if (n == 0 || n > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  return n * unit;
}

std::string SettingsFilePath(const char* xdgConfigHome, const char* home) {
  std::string base;
  // A relative or empty XDG_CONFIG_HOME counts as unset and $HOME/.config serves instead. With
  // neither usable the path is empty.
  if (xdgConfigHome != nullptr && *xdgConfigHome == '/') {
    base = xdgConfigHome;
  } else if (home != nullptr && *home != '\0') {
    base = std::string(home) + "/.config";
  } else {
    return std::string();
  }
  return base + "/pjconsole/pjconsole.conf";
}

TOptionsRead ReadConsoleOptions(const std::vector<std::string>& args,
                                const std::string& settingsText, const std::string& home) {
  TOptionsRead out;
  // Must come before the scan, which overwrites these values. The command line can only turn
  // explain on, not undo a "yes" from the settings.
  ReadSettings(settingsText, home, out);

  // getopt reorders the pointers it is given, never the strings: copies.
  std::vector<std::string> copies{"pjconsole"};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once copies is complete, since growing the vector could move its
  // strings and leave them dangling.
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());

  const std::vector<option> longOptions = LongOptions();
  opterr = 0;  // messages are ours, on one line
  optind = 0;  // a fresh start of the scan, also on a second call
  for (;;) {
    // The leading ':' makes a missing value return ':' instead of '?', so the two errors can be
    // told apart. Arguments that are not options are moved behind the rest, so options after them
    // are still read.
    const int c = getopt_long_only(argc, argv.data(), ":hV", longOptions.data(), nullptr);
    if (c == -1) break;
    // The argument getopt has just read, as the user wrote it (argv as getopt
    // has reordered it).
    const std::string given = OneLine(optind > 0 && optind <= argc ? argv[optind - 1] : "");
    if (c == '?') {
      if (optopt != 0) {  // a known option, given a value it does not take
        out.error = "option " + NameOf(optopt) + " takes no value";
      } else {
        out.error = (Ambiguous(longOptions, given) ? "ambiguous option '" : "unknown option '") +
                    given + "'";
      }
      return out;
    }
    if (c == ':') {
      out.error = "option " + NameOf(optopt) + " needs a value";
      return out;
    }
    // "--help --bogus" therefore shows the help, while "--bogus --help" is an error.
    if (c == 'h' || c == 'V') {
      out.action = c == 'h' ? TOptionsRead::kHelp : TOptionsRead::kVersion;
      return out;
    }
    // Rebuilt from the table, so a shortened name goes on in full: "--disp=:1" becomes "-display"
    // and ":1".
    if (c >= kQtOption) {
      const TQtOption& qt = kQtOptions[c - kQtOption];
      if (qt.value == TQtOption::kJoined) {
        out.qtArgs.push_back(std::string("-") + qt.name + "=" + optarg);
      } else {
        out.qtArgs.push_back(std::string("-") + qt.name);
        if (qt.value == TQtOption::kNext) out.qtArgs.push_back(optarg);
      }
      continue;
    }
    switch (c) {
      case kExplain:
        out.options.explain = true;
        break;
      case kLog:
        if (*optarg == '\0') {
          out.error = "--log needs a file name";
          return out;
        }
        out.options.logPath = optarg;  // taken as it stands
        break;
      case kLogSize: {
        const auto size = ParseByteSize(optarg);
        if (!size) {
          out.error = "--log-size takes a number of bytes (4096, 64K, 10M), not \"" +
                      OneLine(optarg) + "\"";
          return out;
        }
        out.options.logSize = *size;
        break;
      }
      default:
        break;
    }
  }
  return out;
}

std::string ConsoleUsage() {
  // Raw string: line breaks and "${...}" are printed as they stand. A change to kQtOptions or
  // kDefaultLogSize must be repeated here by hand.
  return R"(Usage: pjconsole [OPTION]... [QT-OPTION]...
A console for testing NEC projectors over their RS-232 control port: six
control packets, each answered chunk shown as a line of hex, the port's state
in the status bar.

Options:
      --explain         follow each reply line with its meaning
      --log FILE        record the session in FILE (appended; one line per
                        event, fields split by tabs)
      --log-size BYTES  past this size FILE is kept as FILE.1 and started
                        afresh (default 10M; 4096, 64K, 10M, 1G)
  -h, --help            show this help and exit
  -V, --version         show the version and exit

Settings for every start, under the command line:
${XDG_CONFIG_HOME:-~/.config}/pjconsole/pjconsole.conf, lines "explain = yes",
"log = FILE", "log-size = BYTES".

Qt's own options are taken too, with one dash or two, and passed to Qt:
  -platform NAME[:OPTIONS], -platformpluginpath PATH, -platformtheme NAME,
  -plugin NAME, -qwindowgeometry GEOMETRY, -qwindowicon ICON,
  -qwindowtitle TITLE, -reverse, -session ID, -display HOST:SCREEN,
  -geometry GEOMETRY, -title TITLE, -icon ICON, -name NAME, -nograb,
  -dograb, -sync, -style NAME, -stylesheet FILE, -widgetcount,
  -testability, -qmljsdebugger=VALUE
(see the Qt documentation of QGuiApplication and QApplication).

Environment: PJCONSOLE_PORT_DIR, a directory whose entries are the ports by
name (COM1 -> /dev/ttyUSB0); QT_QPA_PLATFORM as Qt reads it.

Exit status: 0 when the window is closed, 2 on a bad option.
)";
}
