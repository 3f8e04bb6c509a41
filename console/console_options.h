#pragma once
// What the user asks of the console beyond its defaults: meanings after the
// reply lines, and a record of the session. From the settings file
//   ${XDG_CONFIG_HOME:-~/.config}/pjconsole/pjconsole.conf
// (lines "key = value"; '#' starts a comment; keys explain, log, log-size)
// and the command line over it (--explain, --log FILE, --log-size BYTES,
// --help, --version). The command line is read by getopt_long_only, so Qt's
// own options (-platform NAME, -style NAME, ...: one dash or two) are read in
// the same pass and handed on to Qt; any other option is an error. Arguments
// that are not options are ignored, as they always were.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TConsoleOptions {
  static constexpr std::uint64_t kDefaultLogSize = 10 * 1024 * 1024;

  bool explain = false;                     // each reply line followed by its meaning
  std::string logPath;                      // empty: no record
  std::uint64_t logSize = kDefaultLogSize;  // bytes; past it FILE starts afresh
};

struct TOptionsRead {
  enum TAction { kRun, kHelp, kVersion } action = kRun;  // --help, --version: print, exit 0
  TConsoleOptions options;
  // Qt's options as given, in the form QApplication reads them ("-platform",
  // "offscreen"), for its argv after the program's name.
  std::vector<std::string> qtArgs;
  std::string error;                  // a bad command line, one line: the program stops (status 2)
  std::vector<std::string> warnings;  // bad settings lines: said and left out
};

// args without the program's name; home expands a leading "~/" in the
// settings file's log path. Long options may be shortened while they stay
// unambiguous; a value follows as the next argument or after '='. --help and
// --version end the reading where they stand; the first bad option sets
// error and ends it. Uses getopt's globals: one call at a time.
TOptionsRead ReadConsoleOptions(const std::vector<std::string>& args,
                                const std::string& settingsText, const std::string& home);

// What --help prints.
std::string ConsoleUsage();

// "4096", "64K", "10M", "1G" (K = 1024 bytes); none for zero or anything else.
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

// Where the settings file is, from $XDG_CONFIG_HOME and $HOME (either may be null).
std::string SettingsFilePath(const char* xdgConfigHome, const char* home);
