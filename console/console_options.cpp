#include "console_options.h"

#include <cctype>
#include <limits>

namespace {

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

void ReadSettings(const std::string& text, const std::string& home, TOptionsRead& out) {
  std::size_t lineNo = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++lineNo;
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    line = Trim(line);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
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

}  // namespace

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
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0 || n > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  return n * unit;
}

std::string SettingsFilePath(const char* xdgConfigHome, const char* home) {
  std::string base;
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
  ReadSettings(settingsText, home, out);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "--log FILE" or "--log=FILE"; the value is taken as it stands.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (arg == name) {
        if (i + 1 >= args.size()) {
          out.error = std::string(name) + " needs a value";
          return std::nullopt;
        }
        return args[++i];
      }
      return arg.substr(name.size() + 1);
    };
    auto is = [&](std::string_view name) {
      return arg == name || (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
                             arg[name.size()] == '=');
    };
    if (arg == "--explain") {
      out.options.explain = true;
    } else if (is("--log")) {
      const auto v = value("--log");
      if (!v) return out;
      if (v->empty()) {
        out.error = "--log needs a file name";
        return out;
      }
      out.options.logPath = *v;
    } else if (is("--log-size")) {
      const auto v = value("--log-size");
      if (!v) return out;
      const auto size = ParseByteSize(*v);
      if (!size) {
        out.error = "--log-size takes a number of bytes (4096, 64K, 10M), not \"" + *v + "\"";
        return out;
      }
      out.options.logSize = *size;
    }
  }
  return out;
}
