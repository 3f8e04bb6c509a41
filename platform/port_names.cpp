#include "port_names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

bool EntryExists(const std::string& Path) {
  struct stat St;
  // lstat: a user's link to an unplugged adapter still counts as an
  // assignment, so it fails instead of silently falling through to another port.
  return ::lstat(Path.c_str(), &St) == 0;
}

std::optional<std::string> NonEmpty(const TEnvLookup& GetEnv, const char* Var) {
  if (!GetEnv) return std::nullopt;
  auto V = GetEnv(Var);
  if (V && V->empty()) return std::nullopt;
  return V;
}

// "COMn" with n >= 1 written without leading zeros; 0 when Name is not such a name.
std::size_t ComNumber(const std::string& Name) {
  if (Name.size() < 4) return 0;
  for (int i = 0; i < 3; ++i) {
    char c = Name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != "COM"[i]) return 0;
  }
  if (Name[3] < '1' || Name[3] > '9') return 0;
  std::size_t N = 0;
  for (std::size_t i = 3; i < Name.size(); ++i) {
    char c = Name[i];
    if (c < '0' || c > '9') return 0;
    if (N > 1000000) return 0;  // no machine has that many ports; avoids overflow
    N = N * 10 + static_cast<std::size_t>(c - '0');
  }
  return N;
}

struct TTtyKey {
  int Rank;            // 0 ttyUSB, 1 ttyACM, 2 others
  std::string Prefix;  // name without its trailing digits
  std::string Digits;  // trailing digits without leading zeros
  std::string Name;

  bool operator<(const TTtyKey& O) const {
    if (Rank != O.Rank) return Rank < O.Rank;
    if (Prefix != O.Prefix) return Prefix < O.Prefix;
    // natural order: shorter number first, then digit by digit
    if (Digits.size() != O.Digits.size()) return Digits.size() < O.Digits.size();
    if (Digits != O.Digits) return Digits < O.Digits;
    return Name < O.Name;
  }
};

TTtyKey MakeKey(const std::string& Name) {
  TTtyKey K;
  K.Name = Name;
  std::size_t End = Name.size();
  while (End > 0 && Name[End - 1] >= '0' && Name[End - 1] <= '9') --End;
  K.Prefix = Name.substr(0, End);
  std::string D = Name.substr(End);
  std::size_t NZ = D.find_first_not_of('0');
  K.Digits = NZ == std::string::npos ? std::string() : D.substr(NZ);
  K.Rank = K.Prefix == "ttyUSB" ? 0 : K.Prefix == "ttyACM" ? 1 : 2;
  return K;
}

std::optional<std::string> NthSerialPort(std::size_t N, const std::string& SysfsRoot) {
  DIR* Dir = ::opendir(SysfsRoot.c_str());
  if (!Dir) return std::nullopt;
  std::vector<TTtyKey> Ports;
  while (dirent* E = ::readdir(Dir)) {
    std::string Name = E->d_name;
    if (Name == "." || Name == "..") continue;
    // Only ttys backed by a device; virtual consoles and ptys have no link.
    if (!EntryExists(SysfsRoot + "/" + Name + "/device")) continue;
    Ports.push_back(MakeKey(Name));
  }
  ::closedir(Dir);
  if (N > Ports.size()) return std::nullopt;
  std::sort(Ports.begin(), Ports.end());
  return "/dev/" + Ports[N - 1].Name;
}

}  // namespace

std::optional<std::string> ResolvePortName(const std::string& Name, const TEnvLookup& GetEnv,
                                           const std::string& SysfsRoot) {
  // A NUL would cut the name short at the system call and open something else.
  if (Name.find('\0') != std::string::npos) return std::nullopt;
  if (Name.find('/') != std::string::npos) return Name;
  // Never the directory itself or its parent.
  if (Name.empty() || Name == "." || Name == "..") return std::nullopt;

  if (auto Dir = NonEmpty(GetEnv, "PJCONSOLE_PORT_DIR")) return *Dir + "/" + Name;

  // A user's own assignment, if there is one.
  std::string Config;
  if (auto Xdg = NonEmpty(GetEnv, "XDG_CONFIG_HOME"); Xdg && Xdg->front() == '/') {
    Config = *Xdg;  // relative values are ignored
  } else if (auto Home = NonEmpty(GetEnv, "HOME")) {
    Config = *Home + "/.config";
  }
  if (!Config.empty()) {
    std::string Entry = Config + "/pjconsole/ports/" + Name;
    if (EntryExists(Entry)) return Entry;
  }

  if (std::size_t N = ComNumber(Name)) return NthSerialPort(N, SysfsRoot);
  return std::nullopt;
}

std::optional<std::string> ResolvePortName(const std::string& Name) {
  return ResolvePortName(Name, [](const char* Var) -> std::optional<std::string> {
    const char* V = std::getenv(Var);
    if (!V) return std::nullopt;
    return std::string(V);
  });
}
