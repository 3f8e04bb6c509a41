#include "port_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

bool EntryExists(const std::string& path) {
  struct stat st;
  // lstat: a user's link to an unplugged adapter still counts as an
  // assignment, so it fails instead of silently falling through to another port.
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> NonEmpty(const TEnvLookup& getEnv, const char* var) {
  if (!getEnv) return std::nullopt;
  auto v = getEnv(var);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// "COMn" with n >= 1 written without leading zeros; 0 when name is not such a name.
std::size_t ComNumber(const std::string& name) {
  if (name.size() < 4) return 0;
  for (int i = 0; i < 3; ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != "COM"[i]) return 0;
  }
  if (name[3] < '1' || name[3] > '9') return 0;
  std::size_t n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return 0;
    if (n > 1000000) return 0;  // no machine has that many ports; avoids overflow
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

struct TTtyKey {
  int rank;            // 0 ttyUSB, 1 ttyACM, 2 others
  std::string prefix;  // name without its trailing digits
  std::string digits;  // trailing digits without leading zeros
  std::string name;

  bool operator<(const TTtyKey& o) const {
    if (rank != o.rank) return rank < o.rank;
    if (prefix != o.prefix) return prefix < o.prefix;
    // natural order: shorter number first, then digit by digit
    if (digits.size() != o.digits.size()) return digits.size() < o.digits.size();
    if (digits != o.digits) return digits < o.digits;
    return name < o.name;
  }
};

TTtyKey MakeKey(const std::string& name) {
  TTtyKey k;
  k.name = name;
  std::size_t end = name.size();
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
  k.prefix = name.substr(0, end);
  std::string d = name.substr(end);
  std::size_t nonZero = d.find_first_not_of('0');
  k.digits = nonZero == std::string::npos ? std::string() : d.substr(nonZero);
  k.rank = k.prefix == "ttyUSB" ? 0 : k.prefix == "ttyACM" ? 1 : 2;
  return k;
}

std::optional<std::string> NthSerialPort(std::size_t n, const std::string& sysfsRoot) {
  DIR* dir = ::opendir(sysfsRoot.c_str());
  if (!dir) return std::nullopt;
  std::vector<TTtyKey> ports;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Only ttys backed by a device; virtual consoles and ptys have no link.
    if (!EntryExists(sysfsRoot + "/" + name + "/device")) continue;
    ports.push_back(MakeKey(name));
  }
  ::closedir(dir);
  if (n > ports.size()) return std::nullopt;
  std::sort(ports.begin(), ports.end());
  return "/dev/" + ports[n - 1].name;
}

}  // namespace

std::optional<std::string> ResolvePortName(const std::string& name, const TEnvLookup& getEnv,
                                           const std::string& sysfsRoot) {
  // A NUL would cut the name short at the system call and open something else.
  if (name.find('\0') != std::string::npos) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  // Never the directory itself or its parent.
  if (name.empty() || name == "." || name == "..") return std::nullopt;

  if (auto dir = NonEmpty(getEnv, "PJCONSOLE_PORT_DIR")) return *dir + "/" + name;

  // A user's own assignment, if there is one.
  std::string config;
  if (auto xdg = NonEmpty(getEnv, "XDG_CONFIG_HOME"); xdg && xdg->front() == '/') {
    config = *xdg;  // relative values are ignored
  } else if (auto home = NonEmpty(getEnv, "HOME")) {
    config = *home + "/.config";
  }
  if (!config.empty()) {
    std::string entry = config + "/pjconsole/ports/" + name;
    if (EntryExists(entry)) return entry;
  }

  if (std::size_t n = ComNumber(name)) return NthSerialPort(n, sysfsRoot);
  return std::nullopt;
}

std::optional<std::string> ResolvePortName(const std::string& name) {
  return ResolvePortName(name, [](const char* var) -> std::optional<std::string> {
    const char* v = std::getenv(var);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}
