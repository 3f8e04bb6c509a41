#include "uucp_lock.h"

#include "fd_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kDevPrefix[] = "/dev/";
constexpr std::size_t kMaxLockSize = 64;  // an HDB lock is 11 bytes; more is not a lock

void AddNamesFor(const std::string& path, std::vector<std::string>& names) {
  auto add = [&names](const std::string& device) {
    if (device.empty()) return;
    std::string name = "LCK.." + device;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  std::size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (path.rfind(kDevPrefix, 0) == 0) {
    std::string rest = path.substr(sizeof kDevPrefix - 1);
    std::replace(rest.begin(), rest.end(), '/', '_');
    add(rest);
  }
  add(last);
}

// The file's content, or "" when it is not a regular file or cannot be read.
std::string ReadSmallFile(const std::string& path) {
  // O_NONBLOCK: a FIFO planted under a lock name must not hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string content;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[kMaxLockSize + 1];
    content.assign(buf, ReadUpTo(fd, buf, sizeof buf));
  }
  ::close(fd);
  return content;
}

bool IsLive(pid_t pid) {
  if (pid == ::getpid()) return false;  // ours is never in the way
  // EPERM: the process exists but belongs to another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::vector<std::string> UucpLockNames(const std::string& devicePath) {
  std::vector<std::string> names;
  AddNamesFor(devicePath, names);
  return names;
}

pid_t UucpLockPid(const std::string& content) {
  if (content.empty() || content.size() > kMaxLockSize) return 0;
  std::size_t i = 0;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
  std::size_t digitsStart = i;
  long long value = 0;
  while (i < content.size() && content[i] >= '0' && content[i] <= '9' && value <= INT_MAX) {
    value = value * 10 + (content[i] - '0');
    ++i;
  }
  bool ascii = i > digitsStart;
  while (ascii && i < content.size()) {
    char c = content[i++];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') ascii = false;
  }
  if (ascii) return value > 0 && value <= INT_MAX ? static_cast<pid_t>(value) : 0;
  // No real pid's binary form reads as digits: pids stay below 2^22.
  if (content.size() == sizeof(std::int32_t)) {
    std::int32_t binary;
    std::memcpy(&binary, content.data(), sizeof binary);
    return binary > 0 ? static_cast<pid_t>(binary) : 0;
  }
  return 0;
}

bool HeldByUucpLock(const std::string& devicePath, const std::vector<std::string>& lockDirs) {
  std::vector<std::string> names;
  // The path as given counts only under /dev/ (a by-id link, say); a port
  // directory's "COM3" is no device name.
  if (devicePath.rfind(kDevPrefix, 0) == 0) AddNamesFor(devicePath, names);
  if (char* resolved = ::realpath(devicePath.c_str(), nullptr)) {
    AddNamesFor(resolved, names);
    std::free(resolved);
  }
  for (const std::string& dir : lockDirs) {
    for (const std::string& name : names) {
      pid_t pid = UucpLockPid(ReadSmallFile(dir + "/" + name));
      if (pid > 0 && IsLive(pid)) return true;
    }
  }
  return false;
}
