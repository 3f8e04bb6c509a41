// The program the virtual machine runs as its init's last step: every check
// in kChecks on each device it applies to, each reported to the host.
//   vm_guest CONTROL_TTY        run the checks (pj.only=a,b on the kernel
//                               command line keeps those named)
//   vm_guest try-open COM       see TryOpen

#include <fcntl.h>
#include <sys/klog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "fd_io.h"
#include "guest.h"

namespace {

// Each check runs on the devices of its row, in this order, each alone: a
// check begins with every far end reading and quiet. A new check is a
// function (guest.h) and a row here; a new request of the host is one more
// branch in vm_test.py's Host.do.
const TCheckRow kChecks[] = {
    {"settings", kOnBoth, CheckSettings},               // taken, read back, given back
    {"exclusive", kOnBoth, CheckExclusive},             // same process, another process
    {"packets", kOnBoth, CheckPackets},                 // six packets out, replies in as chunks
    {"close-held", kOnUart, CheckCloseWithOutputHeld},  // only the UART's far end may stop
    {"times", kOnBoth, CheckTimes},                     // reported, never judged
    {"unplug", kOnUsb, CheckUnplug},                    // leaves the adapter plugged in
    {"replug", kOnUsb, CheckReplug},                    // taken back by its identity
};

// COM1 is the adapter: USB ports come first in the console's numbering;
// COM2 is its twin (the same serial number), never opened by the checks.
const TDevice kUsb{"usb", "COM1", "/dev/ttyUSB0"};
const TDevice kUart{"uart", "COM3", "/dev/ttyS0"};
const char* const kTwinPath = "/dev/ttyUSB1";

std::set<std::string> OnlyChecks() {
  std::ifstream in("/proc/cmdline");
  std::string word;
  std::set<std::string> only;
  while (in >> word) {
    if (word.rfind("pj.only=", 0) != 0) continue;
    std::stringstream names(word.substr(8));
    std::string name;
    while (std::getline(names, name, ',')) only.insert(name);
  }
  return only;
}

bool WaitForFile(const std::string& path, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::usleep(20000);
  }
  return true;
}

}  // namespace

void Expect(bool ok, const std::string& what) {
  if (!ok) throw TCheckFailure(what);
}

std::string Hex(const TBytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

TBytes FromHex(const std::string& hex) {
  TBytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

double MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

THost::THost(const char* path) : fd_(::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error(std::string("cannot open ") + path);
  termios t;
  ::tcgetattr(fd_, &t);
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B115200);
  ::tcsetattr(fd_, TCSANOW, &t);
}

THost::~THost() { ::close(fd_); }

void THost::Say(const std::string& line) {
  const std::string text = line + "\n";
  if (!WriteAllFd(fd_, text.data(), text.size())) throw std::runtime_error("control line lost");
}

std::string THost::ReadLine() {
  for (;;) {
    std::size_t eol = buffer_.find('\n');
    if (eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      return line;
    }
    char buf[256];
    const ssize_t n = ReadFd(fd_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("control line lost");
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string THost::Call(const std::string& request) {
  const std::string id = std::to_string(next_++);
  Say("@@host " + id + " " + request);
  const std::string ok = "@@re " + id + " ok";
  const std::string err = "@@re " + id + " err";
  for (;;) {
    std::string line = ReadLine();
    if (line.rfind(ok, 0) == 0) return line.size() > ok.size() ? line.substr(ok.size() + 1) : "";
    if (line.rfind(err, 0) == 0)
      throw TCheckFailure("host: " + request + ": " + line.substr(err.size()));
  }
}

TMainLoop::TMainLoop()
    : queue_([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
        cv_.notify_one();
      }) {}

TSerialLink::TPoster TMainLoop::Poster() {
  return [this](std::function<void()> task) { queue_.Post(std::move(task)); };
}

bool TMainLoop::RunUntil(const std::function<bool()>& pred, milliseconds limit, milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    bool run;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto until = std::min(end, std::chrono::steady_clock::now() + poll);
      run = cv_.wait_until(lock, until, [this] { return woken_; });
      woken_ = false;
    }
    if (run) queue_.Drain();
  }
}

void TMainLoop::RunFor(milliseconds d) {
  RunUntil([] { return false; }, d, d);
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "try-open") == 0) return TryOpen(argv[2]);
  if (argc != 2) return 2;
  // Kernel messages on the console would cut into the control lines.
  ::klogctl(8 /* SYSLOG_ACTION_CONSOLE_LEVEL */, nullptr, 1);
  try {
    THost host(argv[1]);
    host.Say("@@ready");
    // The adapter enumerates after its modules load.
    if (!WaitForFile(kUsb.path, milliseconds(60000))) host.Say("@@info no " + kUsb.path);
    if (!WaitForFile(kTwinPath, milliseconds(20000)))
      host.Say(std::string("@@info no ") + kTwinPath);
    std::ifstream uptime("/proc/uptime");
    double up = 0;
    uptime >> up;
    host.Say("@@info devices ready " + std::to_string(static_cast<int>(up * 1000)) +
             " ms after the kernel started");
    // Who the adapter is to the system: what a lookup of the same device finds again.
    std::ifstream serial("/sys/class/tty/ttyUSB0/device/../../serial");
    std::string number = "none";
    serial >> number;
    host.Say("@@info usb: adapter's serial number " + number);
    const std::set<std::string> only = OnlyChecks();
    int passed = 0, failed = 0;
    for (const TCheckRow& row : kChecks) {
      if (!only.empty() && !only.count(row.name)) continue;
      for (const TDevice* dev : {&kUsb, &kUart}) {
        if (row.on != kOnBoth && row.on != (dev == &kUsb ? kOnUsb : kOnUart)) continue;
        const std::string label = std::string(row.name) + " " + dev->name;
        host.Call("check " + label);
        const auto start = std::chrono::steady_clock::now();
        try {
          TCheckContext context{host, *dev};
          row.run(context);
          host.Say("@@pass " + label + " " + std::to_string(static_cast<int>(MsSince(start))));
          ++passed;
        } catch (const std::exception& e) {
          host.Say("@@fail " + label + " " + e.what());
          ++failed;
        }
      }
    }
    host.Say("@@done " + std::to_string(passed) + " " + std::to_string(failed));
  } catch (const std::exception& e) {
    ::dprintf(2, "@@fatal %s\n", e.what());
    return 1;
  }
  return 0;
}
