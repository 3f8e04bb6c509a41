#pragma once
// Runs the real pjsim program for a test and talks to it through its
// pseudo-terminal. Every wait has an upper bound; a test fails instead of
// hanging. Header-only so the end-to-end tests can use it too.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_protocol.h"
#include "test_pty.h"  // SendTo, ReceiveFrom, DrainFrom on the port's descriptor

extern char** environ;

namespace simtest {

using Bytes = pjsim::TBytes;
using pjsim::Hex;  // "22 00 01": upper-case bytes separated by blanks

inline std::int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline Bytes FromHex(const std::string& hex) {
  Bytes b;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    b.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// Opens a port path (following the symlink) as a raw, non-blocking terminal.
inline int OpenRawPort(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

class TSimProcess {
 public:
  explicit TSimProcess(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_s{PJSIM_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, PJSIM_PATH, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }

  ~TSimProcess() {
    if (pid_ > 0 && !exited_) {
      // Let it remove its link and directory; kill it only if it does not stop.
      kill(pid_, SIGTERM);
      if (Wait(10000) < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  TSimProcess(const TSimProcess&) = delete;
  TSimProcess& operator=(const TSimProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The next complete line of stdout, or nothing after timeout_ms.
  std::optional<std::string> NextLine(int timeout_ms = 15000) {
    const std::int64_t end = NowMs() + timeout_ms;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        log_ += line + "\n";
        return line;
      }
      const std::int64_t left = end - NowMs();
      if (left <= 0 || !Pump(out_, buf_, static_cast<int>(left))) return std::nullopt;
    }
  }

  // Reads lines until one contains `text`; true when found in time.
  bool WaitFor(const std::string& text, int timeout_ms = 15000) {
    const std::int64_t end = NowMs() + timeout_ms;
    while (auto line = NextLine(static_cast<int>(std::max<std::int64_t>(0, end - NowMs())))) {
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The port directory that pjsim prints first.
  std::string PortDir() {
    if (!dir_) dir_ = NextLine().value_or("");
    return *dir_;
  }

  // Everything read from stdout so far (for failure messages).
  const std::string& Log() const { return log_; }

  void Signal(int sig) { kill(pid_, sig); }

  // Exit status (or 128 + signal), or -1 if it has not ended within timeout_ms.
  int Wait(int timeout_ms = 15000) {
    const std::int64_t end = NowMs() + timeout_ms;
    while (!exited_) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (NowMs() >= end) return -1;
      usleep(10000);
    }
    return status_;
  }

  // All of stdout / stderr after the process has ended.
  std::string RestOfStdout() {
    while (Pump(out_, buf_, 2000)) {
    }
    log_ += buf_;
    std::string s = std::move(buf_);
    buf_.clear();
    return s;
  }
  std::string Stderr() {
    while (Pump(err_, errbuf_, 2000)) {
    }
    return errbuf_;
  }

 private:
  // Waits for data on fd and appends it; false on EOF or time-out.
  static bool Pump(int fd, std::string& into, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char b[4096];
    const ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    into.append(b, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string buf_, errbuf_, log_;
  std::optional<std::string> dir_;
};

}  // namespace simtest
