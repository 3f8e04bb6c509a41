// What the checks share: a link set up as the console sets it up, what the
// host must get or give on a device's far end, and what the driver holds.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "guest.h"
#include "link_texts.h"
#include "port_names.h"

// POSIX leaves this declaration to the program; ExpectOthersRefused passes it on so that the child
// process gets the same environment.
extern char** environ;

namespace {

using namespace link_texts;

}  // namespace

// The last byte is the sum of the five before it: 22 + 00 + 01 + 60 + 00 = 83 in hex.
const TBytes kReply = {0x22, 0x00, 0x01, 0x60, 0x00, 0x83};

// Construct it on the thread that runs the loop, since that thread's id is what a hang-up is
// compared with. The loop must outlive the probe, because the poster given to the link points back
// into it.
TProbe::TProbe(TMainLoop& l, const std::string& com) : loop(l), link(l.Poster()) {
  link.CommPort = com;
  link.BaudRate = 19200;
  link.Bits = 8;
  link.StopBits = 1;
  const std::thread::id main = std::this_thread::get_id();
  // Each call becomes its own entry, copied out of the link's buffer, so the checks can tell one
  // chunk of six bytes from two of three.
  link.OnReceiveData = [this](TSerialLink*, const void* buffer, std::uint16_t length) {
    const auto* b = static_cast<const std::uint8_t*>(buffer);
    chunks.emplace_back(b, b + length);
    bytes += length;
  };
  link.OnRequestHangup = [this, main](TSerialLink*) {
    ++hangups;
    if (std::this_thread::get_id() != main) hangupOffMain = true;
  };
}

void TProbe::Open() {
  try {
    Expect(link.OpenPort(), "OpenPort returned false");
  } catch (const ESerialError& e) {
    throw TCheckFailure(std::string("OpenPort: ") + e.what());
  }
}

void TProbe::Write(const TBytes& data) {
  Expect(link.WritePort(data.data(), static_cast<std::uint16_t>(data.size())), "WritePort refused");
}

// Waits for the wanted number of chunks, then always listens for the quiet time too, so that a
// surplus or split chunk shows up. With 1 wanted, a limit of 5000 and a quiet of 300, a chunk at
// 20 ms returns at about 320 ms, and silence returns an empty list after about 5300. Too few
// chunks is not an error here; the caller judges. The swap leaves the probe empty for the next
// call.
std::vector<TBytes> TProbe::ChunksWithin(milliseconds limit, std::size_t want, milliseconds quiet) {
  loop.RunUntil([&] { return chunks.size() >= want; }, limit);
  loop.RunFor(quiet);
  std::vector<TBytes> got;
  got.swap(chunks);
  return got;
}

std::string Describe(const std::vector<TBytes>& chunks) {
  std::string s = std::to_string(chunks.size()) + " chunk(s)";
  for (const TBytes& c : chunks) s += " " + Hex(c);
  return s;
}

std::string ResolvedPath(const TDevice& dev) {
  const auto path = ResolvePortName(dev.com);
  // The message is built even when the check passes, hence the test of path inside it; past this
  // call path is known to hold a value.
  Expect(
      path && *path == dev.path,
      dev.com + " resolves to " + (path ? *path : std::string("nothing")) + ", want " + dev.path);
  return *path;
}

void ExpectHostGets(TCheckContext& c, const TBytes& want, const std::string& when) {
  std::istringstream got(
      c.host.Call("take " + c.dev.name + " " + std::to_string(want.size()) + " 10000"));
  // Stays empty if the host answers with nothing, which then fails the comparison. Hex writes
  // capitals, so the host must too.
  std::string hex;
  got >> hex;
  Expect(hex == Hex(want), when + " the host got " + hex + ", want " + Hex(want));
}

// Chunks left untaken from earlier would count against the reply, so the probe must be empty on
// entry.
void ExpectReplyAsOneChunk(TCheckContext& c, TProbe& probe, const std::string& when) {
  c.host.Call("send " + c.dev.name + " " + Hex(kReply));
  const auto chunks = probe.ChunksWithin(milliseconds(5000), 1, milliseconds(300));
  Expect(chunks == std::vector<TBytes>{kReply}, when + " a reply came as " + Describe(chunks));
}

TSecondOpener::TSecondOpener(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
  // A throw here skips the destructor, but there is then no descriptor to close.
  Expect(fd_ >= 0, "cannot open " + path + " beside the link");
}

TSecondOpener::~TSecondOpener() { ::close(fd_); }

termios TSecondOpener::Get() const {
  termios t;
  Expect(::tcgetattr(fd_, &t) == 0, "tcgetattr failed");
  return t;
}

// TCSANOW applies the change without waiting for output to drain. tcsetattr succeeds if even part
// of the request was taken, so a caller that needs the real result reads it back with Get.
void TSecondOpener::Set(const termios& t) const {
  Expect(::tcsetattr(fd_, TCSANOW, &t) == 0, "tcsetattr failed");
}

int TSecondOpener::OutputQueued() const {
  // Remains 0 if the ioctl fails, which reads as nothing queued.
  int n = 0;
  ::ioctl(fd_, TIOCOUTQ, &n);
  return n;
}

std::string LineNotAsOpened(const termios& found, const termios& open) {
  std::string bad;
  if (cfgetospeed(&open) != B19200 || cfgetispeed(&open) != B19200) bad += " speed";
  if ((open.c_cflag & CSIZE) != CS8) bad += " size";
  if (open.c_cflag & CSTOPB) bad += " stop-bits";
  if ((open.c_cflag & (CREAD | CLOCAL)) != (CREAD | CLOCAL)) bad += " CREAD|CLOCAL";
  // These bits are compared with the settings found before the open, not with fixed values: the
  // link has to leave them as they were.
  const tcflag_t kept = PARENB | PARODD | CRTSCTS;
  if ((open.c_cflag & kept) != (found.c_cflag & kept)) bad += " parity-or-RTS/CTS";
  if (open.c_lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN)) bad += " lflag";
  if (open.c_iflag &
      (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY))
    bad += " iflag";
  if (open.c_oflag & OPOST) bad += " OPOST";
  return bad;
}

// Differences between two line settings, named; empty when the same.
std::string SettingsDiff(const termios& want, const termios& got) {
  std::string d;
  // Here a is the wanted value and b the one read. A wanted iflag of 0x500 read back as 0x100 adds
  // " iflag 100 want 500".
  auto field = [&](const char* name, unsigned long a, unsigned long b) {
    if (a != b) {
      std::ostringstream s;
      s << " " << name << " " << std::hex << b << " want " << a;
      d += s.str();
    }
  };
  field("iflag", want.c_iflag, got.c_iflag);
  field("oflag", want.c_oflag, got.c_oflag);
  field("cflag", want.c_cflag, got.c_cflag);
  field("lflag", want.c_lflag, got.c_lflag);
  field("ispeed", cfgetispeed(&want), cfgetispeed(&got));
  field("ospeed", cfgetospeed(&want), cfgetospeed(&got));
  // Only these six control characters are compared, and a difference in one of them is reported
  // just as "cc".
  for (int i : {VMIN, VTIME, VINTR, VEOF, VSTART, VSTOP}) field("cc", want.c_cc[i], got.c_cc[i]);
  return d;
}

// The result is the exit status of the try-open process, with refusal as success: 0 when the open
// fails with kOpenFailed, 1 when the port opened, 2 for anything else.
int TryOpen(const std::string& com) {
  TMainLoop loop;
  TSerialLink link(loop.Poster());
  link.CommPort = com;
  try {
    return link.OpenPort() ? 1 : 2;
  } catch (const ESerialError& e) {
    return std::string(e.what()) == kOpenFailed ? 0 : 2;
  }
}

// The caller must already hold the port open through another link. The port is tried first from
// this process, then from a child.
void ExpectOthersRefused(TMainLoop& loop, const std::string& com) {
  TProbe second(loop, com);
  try {
    second.link.OpenPort();
    throw TCheckFailure("a second link in the same process opened the port");
  } catch (const ESerialError& e) {
    Expect(std::string(e.what()) == kOpenFailed,
           std::string("second opener refused with ") + e.what());
  }
  pid_t pid;
  // Runs this same program again; its main sees three arguments and goes to TryOpen.
  const char* args[] = {"/proc/self/exe", "try-open", com.c_str(), nullptr};
  Expect(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(args),
                       environ) == 0,
         "cannot start another process");
  int status = 0;
  ::waitpid(pid, &status, 0);
  Expect(WIFEXITED(status) && WEXITSTATUS(status) == 0,
         "another process: " + std::string(WIFEXITED(status) && WEXITSTATUS(status) == 1
                                               ? "opened the port"
                                               : "did not end as refused"));
}

double PullWhileStreaming(TCheckContext& c, TProbe& probe) {
  // A probe may live through several pulls, so a new hang-up is recognised by the count rising,
  // not by its value.
  const int hangupsBefore = probe.hangups;
  c.host.Call("stream " + c.dev.name + " 1");
  Expect(probe.loop.RunUntil([&] { return probe.bytes >= 1024; }, milliseconds(10000)),
         "the stream did not arrive");
  // The clock starts before the request, and tasks posted to the loop wait until RunUntil below,
  // so the result includes the round trips of both host calls. The stream is stopped only after
  // the unplug, so that the pull happens while data flows.
  const auto pulled = std::chrono::steady_clock::now();
  c.host.Call("unplug");
  c.host.Call("stream " + c.dev.name + " 0");
  Expect(probe.loop.RunUntil([&] { return probe.hangups > hangupsBefore; }, milliseconds(10000)),
         "no hang-up within 10 s of the pull");
  return MsSince(pulled);
}

// User and system time of all threads together, since the process started; callers subtract two
// readings. 1.25 s user and 0.5 s system give 1750.
double ProcessCpuMs() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

namespace {
// The kernel lists one numeric entry per thread; the names skipped are "." and "..". Gives 0 if
// the directory cannot be opened.
int CountTasks() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
}  // namespace

// A thread just joined may stay listed a moment while it finishes exiting:
// read until two reads a few milliseconds apart agree.
int ThreadCount() {
  int n = CountTasks();
  // Gives up after 100 rounds, at least 300 ms, and returns the latest count even if it is still
  // changing.
  for (int i = 0; i < 100; ++i) {
    ::usleep(3000);
    const int again = CountTasks();
    if (again == n) break;
    n = again;
  }
  return n;
}

// Sorts its own copy, so the caller's order is kept. The list must not be empty; with an even
// count the upper middle value is taken, so 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Ms(double ms) {
  std::ostringstream s;
  // Short times keep two decimals and the rest none: 3.14159 becomes "3.14" and 12.6 becomes "13".
  s.precision(ms < 10 ? 2 : 0);
  s << std::fixed << ms;
  return s.str();
}
