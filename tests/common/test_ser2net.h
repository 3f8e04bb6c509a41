#pragma once
// A real serial device server for a test: Debian's ser2net, in the
// foreground with a private configuration and pid file, serving one device
// (a pseudo-terminal's slave whose master the test holds) on a loopback
// port, in raw mode or with Telnet COM Port Control (RFC 2217). Stopped with
// the object. No test framework.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "test_net.h"

extern char** environ;

class TSer2net {
 public:
  enum TMode { kRaw, kRfc2217 };

  // `line` is ser2net's setting of the device when a client connects, e.g.
  // "9600o82" (9600 baud, odd parity, 8 data bits, 2 stop bits).
  TSer2net(TMode mode, const std::string& device, const std::string& line) : mode_(mode) {
    if (dir_.Path().empty()) return;
    port_ = FreePort();
    const std::string config = dir_.Path() + "/ser2net.yaml";
    std::ofstream(config) << "connection: &projector\n"
                          << "  accepter: " << (mode == kRfc2217 ? "telnet(rfc2217)," : "")
                          << "tcp,127.0.0.1," << port_ << "\n"
                          << "  connector: serialdev," << device << "," << line << ",local\n"
                          << "  options:\n    kickolduser: false\n";
    const std::string pidFile = dir_.Path() + "/ser2net.pid";
    const std::string log = dir_.Path() + "/ser2net.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // -n -d: foreground, log to stdout; -u: no UUCP lock files.
    const char* argv[] = {"ser2net",       "-n",   "-d", "-u", "-c", config.c_str(), "-P",
                          pidFile.c_str(), nullptr};
    // A user's PATH on Debian leaves out /usr/sbin, where ser2net lives.
    const char* program =
        ::access("/usr/sbin/ser2net", X_OK) == 0 ? "/usr/sbin/ser2net" : "ser2net";
    if (::posix_spawnp(&pid_, program, &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ > 0) WaitUntilListening();
  }
  ~TSer2net() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  TSer2net(const TSer2net&) = delete;
  TSer2net& operator=(const TSer2net&) = delete;

  // False when ser2net did not start or never listened.
  bool Ready() const { return ready_; }
  std::string Url() const {
    return std::string(mode_ == kRfc2217 ? "rfc2217" : "tcp") +
           "://127.0.0.1:" + std::to_string(port_);
  }
  std::string Log() const {
    std::ifstream f(dir_.Path() + "/ser2net.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  // Up to 10 s. Read from /proc, not by connecting: ser2net takes one client
  // at a time, and a trial connection could still hold the device.
  void WaitUntilListening() {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port_);
    for (int i = 0; i < 200 && !ready_; ++i) {
      std::ifstream tcp("/proc/net/tcp");
      std::string line;
      while (std::getline(tcp, line)) {
        // "  sl  local_address rem_address   st ...": 0A is LISTEN
        if (line.find(std::string(local) + " 00000000:0000 0A") != std::string::npos) ready_ = true;
      }
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  TTempDir dir_;
  TMode mode_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};
