#pragma once
// What the user asks of the console beyond its defaults: meanings after the
// reply lines, and a record of the session. From the settings file
//   ${XDG_CONFIG_HOME:-~/.config}/pjconsole/pjconsole.conf
// (lines "key = value"; '#' starts a comment; keys explain, log, log-size)
// and the command line over it (--explain, --log FILE, --log-size BYTES).
// Arguments the console does not know are left alone, as they always were.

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
  TConsoleOptions options;
  std::string error;                  // a bad command line: the program stops (status 2)
  std::vector<std::string> warnings;  // bad settings lines: said and left out
};

// args without the program's name; home expands a leading "~/" in the
// settings file's log path.
TOptionsRead ReadConsoleOptions(const std::vector<std::string>& args,
                                const std::string& settingsText, const std::string& home);

// "4096", "64K", "10M", "1G" (K = 1024 bytes); none for zero or anything else.
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

// Where the settings file is, from $XDG_CONFIG_HOME and $HOME (either may be null).
std::string SettingsFilePath(const char* xdgConfigHome, const char* home);
