#pragma once
// Where users run the console, for a test: a private X server (Xvfb, for
// the xcb platform) and an AT-SPI client that listens to text changes as a
// screen reader does, which turns Qt's accessibility bridge on. Each is a
// child process stopped with its object, and with the test if that dies
// first. Start() says why it failed, so a machine without the programs
// fails loudly instead of skipping. No test framework and no Qt here.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <string>
#include <vector>

namespace display_detail {

// Runs argv with its standard output (or, with outFd 3, descriptor 3) on a
// pipe; returns the child and the pipe's read end, or -1.
inline pid_t Spawn(const std::vector<const char*>& argv, int outFd, int& readEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(fds[1], outFd);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    std::vector<char*> args;
    for (const char* a : argv) args.push_back(const_cast<char*>(a));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  readEnd = fds[0];
  return pid;
}

// The first line the child writes; "" if it ends first.
inline std::string FirstLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

inline void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Why the child ended before its first line.
inline std::string Failed(pid_t& pid, const std::string& program, const std::string& package) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    return program + " is not installed (package " + package + "; scripts/lib.sh installs it)";
  }
  return program + " did not start";
}

}  // namespace display_detail

// Xvfb on a display number it picks itself; Start() sets DISPLAY.
class TXvfb {
 public:
  TXvfb() = default;
  ~TXvfb() { display_detail::Stop(pid_); }
  TXvfb(const TXvfb&) = delete;
  TXvfb& operator=(const TXvfb&) = delete;

  // Returns "" once the server listens, else what went wrong.
  std::string Start() {
    int fd = -1;
    // -displayfd: the number is written once the server listens.
    pid_ = display_detail::Spawn(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, 3, fd);
    if (pid_ < 0) return "no fork";
    const std::string number = display_detail::FirstLine(fd);
    ::close(fd);
    if (number.empty()) return display_detail::Failed(pid_, "Xvfb", "xvfb");
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return "";
  }

 private:
  pid_t pid_ = -1;
};

// The accessibility bus of the session (at-spi-bus-launcher) and a client
// registered for "object:text-changed", counting them. Needs a session bus
// (run the test under dbus-run-session).
class TAtspiListener {
 public:
  TAtspiListener() = default;
  ~TAtspiListener() {
    display_detail::Stop(client_);
    display_detail::Stop(bus_);
  }
  TAtspiListener(const TAtspiListener&) = delete;
  TAtspiListener& operator=(const TAtspiListener&) = delete;

  // Returns "" once the client listens, else what went wrong.
  std::string Start() {
    if (::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return "no session bus";
    int fd = -1;
    bus_ =
        display_detail::Spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, 1, fd);
    if (bus_ < 0) return "no fork";
    ::close(fd);
    // The client reaches the bus through the launcher, which it waits for.
    static const char* const kClient =
        "import gi\n"
        "gi.require_version('Atspi', '2.0')\n"
        "from gi.repository import Atspi\n"
        "listener = Atspi.EventListener.new(lambda event: None)\n"
        "listener.register('object:text-changed')\n"
        "print('listening', flush=True)\n"
        "Atspi.event_main()\n";
    client_ = display_detail::Spawn({"/usr/bin/python3", "-c", kClient}, 1, fd);
    if (client_ < 0) return "no fork";
    const std::string line = display_detail::FirstLine(fd);
    ::close(fd);
    if (line != "listening") {
      return display_detail::Failed(client_, "an AT-SPI client (python3-gi, gir1.2-atspi-2.0)",
                                    "at-spi2-core");
    }
    return "";
  }

 private:
  pid_t bus_ = -1;
  pid_t client_ = -1;
};
