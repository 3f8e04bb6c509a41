// The serial link on the kernel's own drivers: line settings taken and
// given back, exclusive open, packets and chunks, a close while the line
// holds output back, an adapter pulled out and put back, and how long bytes
// take to reach the host.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "guest.h"
#include "packet_text.h"
#include "port_names.h"

extern char** environ;

namespace {

using TClock = std::chrono::steady_clock;

const char* const kOpenFailed = "Ошибка открытия порта";

const char* const kPackets[] = {
    "02 12 00 00 00 14", "02 10 00 00 00 12", "02 11 00 00 00 13",
    "02 13 00 00 00 15", "02 00 00 00 00 02", "02 01 00 00 00 03",
};
const TBytes kSecondReply = {0x22, 0x01, 0x01, 0x60, 0x00, 0x84};

// A descriptor of the device beside the link's, to read back what the driver holds.
class TSecondOpener {
 public:
  explicit TSecondOpener(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    Expect(fd_ >= 0, "cannot open " + path + " beside the link");
  }
  ~TSecondOpener() { ::close(fd_); }
  termios Get() const {
    termios t;
    Expect(::tcgetattr(fd_, &t) == 0, "tcgetattr failed");
    return t;
  }
  void Set(const termios& t) const {
    Expect(::tcsetattr(fd_, TCSANOW, &t) == 0, "tcsetattr failed");
  }
  int OutputQueued() const {
    int n = 0;
    ::ioctl(fd_, TIOCOUTQ, &n);
    return n;
  }

 private:
  int fd_;
};

// Differences between two line settings, named; empty when the same.
std::string SettingsDiff(const termios& want, const termios& got) {
  std::string d;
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
  for (int i : {VMIN, VTIME, VINTR, VEOF, VSTART, VSTOP}) field("cc", want.c_cc[i], got.c_cc[i]);
  return d;
}

double ProcessCpuMs() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Ms(double ms) {
  std::ostringstream s;
  s.precision(ms < 10 ? 2 : 0);
  s << std::fixed << ms;
  return s.str();
}

}  // namespace

void CheckSettings(TCheckContext& c) {
  const std::string path = ResolvedPath(c.dev);
  TSecondOpener other(path);
  const termios original = other.Get();
  // Found settings unlike the link's, so that each one it takes shows and
  // each one it must leave (parity, RTS/CTS) is set.
  termios found = original;
  found.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  found.c_cflag |= CS7 | CSTOPB | PARENB | PARODD | CRTSCTS;
  found.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  found.c_iflag |= ICRNL | IXON;
  found.c_oflag |= OPOST | ONLCR;
  cfsetspeed(&found, B9600);
  other.Set(found);
  found = other.Get();  // as the driver took it

  TMainLoop loop;
  TProbe probe(loop, c.dev.com);
  probe.Open();
  const termios open = other.Get();
  std::string bad;
  if (cfgetospeed(&open) != B19200 || cfgetispeed(&open) != B19200) bad += " speed";
  if ((open.c_cflag & CSIZE) != CS8) bad += " size";
  if (open.c_cflag & CSTOPB) bad += " stop-bits";
  if ((open.c_cflag & (CREAD | CLOCAL)) != (CREAD | CLOCAL)) bad += " CREAD|CLOCAL";
  const tcflag_t kept = PARENB | PARODD | CRTSCTS;
  if ((open.c_cflag & kept) != (found.c_cflag & kept)) bad += " parity-or-RTS/CTS";
  if (open.c_lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN)) bad += " lflag";
  if (open.c_iflag &
      (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY))
    bad += " iflag";
  if (open.c_oflag & OPOST) bad += " OPOST";
  probe.link.ClosePort();
  const termios after = other.Get();
  other.Set(original);
  Expect(bad.empty(), "line while open differs in:" + bad);
  const std::string diff = SettingsDiff(found, after);
  Expect(diff.empty(), "settings after ClosePort are not those found:" + diff);
}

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

void CheckExclusive(TCheckContext& c) {
  ResolvedPath(c.dev);
  TMainLoop loop;
  TProbe holder(loop, c.dev.com);
  holder.Open();
  TProbe second(loop, c.dev.com);
  try {
    second.link.OpenPort();
    throw TCheckFailure("a second link in the same process opened the port");
  } catch (const ESerialError& e) {
    Expect(std::string(e.what()) == kOpenFailed,
           std::string("second opener refused with ") + e.what());
  }
  pid_t pid;
  const char* args[] = {"/proc/self/exe", "try-open", c.dev.com.c_str(), nullptr};
  Expect(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(args),
                       environ) == 0,
         "cannot start another process");
  int status = 0;
  ::waitpid(pid, &status, 0);
  Expect(WIFEXITED(status) && WEXITSTATUS(status) == 0,
         "another process: " + std::string(WIFEXITED(status) && WEXITSTATUS(status) == 1
                                               ? "opened the port"
                                               : "did not end as refused"));
  holder.link.ClosePort();
  second.Open();  // free again once the holder closed
}

void CheckPackets(TCheckContext& c) {
  ResolvedPath(c.dev);
  TMainLoop loop;
  TProbe probe(loop, c.dev.com);
  probe.Open();
  TBytes all;
  for (const char* text : kPackets) {
    const TBytes packet = BuildPacket(text);
    probe.Write(packet);
    all.insert(all.end(), packet.begin(), packet.end());
  }
  ExpectHostGets(c, all, "of the six packets");
  ExpectReplyAsOneChunk(c, probe, "alone");

  // Two replies 100 ms apart are two chunks; a machine stalled by its host
  // may run them together, so a few tries are allowed, not a merge every time.
  std::string tries;
  for (int attempt = 0; attempt < 3; ++attempt) {
    c.host.Call("send " + c.dev.name + " " + Hex(kReply) + " 100 " + Hex(kSecondReply));
    const auto chunks = probe.ChunksWithin(milliseconds(5000), 2, milliseconds(300));
    if (chunks == std::vector<TBytes>{kReply, kSecondReply}) return;
    tries += " [" + Describe(chunks) + "]";
  }
  throw TCheckFailure("two replies 100 ms apart came as" + tries);
}

void CheckCloseWithOutputHeld(TCheckContext& c) {
  const std::string path = ResolvedPath(c.dev);
  TMainLoop loop;
  TProbe probe(loop, c.dev.com);
  probe.Open();
  c.host.Call("hold " + c.dev.name + " 1");
  int queued = 0;
  {
    // Write until the tty's own queue holds bytes that no longer move. This
    // descriptor is closed before the link's, whose close is then the last
    // one, the one that would wait for the queue to drain.
    TSecondOpener other(path);
    const TBytes block(4096, 0x55);
    const auto end = TClock::now() + milliseconds(60000);
    for (;;) {
      Expect(TClock::now() < end, "the output never backed up into the tty");
      probe.Write(block);
      loop.RunFor(milliseconds(100));
      const int before = other.OutputQueued();
      loop.RunFor(milliseconds(300));
      queued = other.OutputQueued();
      if (queued > 0 && queued == before) break;
    }
  }
  const auto start = TClock::now();
  probe.link.ClosePort();
  const double took = MsSince(start);
  c.host.Say("@@info " + c.dev.name + ": close with " + std::to_string(queued) +
             " bytes held back took " + Ms(took) + " ms");
  c.host.Call("hold " + c.dev.name + " 0");
  c.host.Call("drain " + c.dev.name + " 500");
  Expect(took < 5000, "ClosePort with output held back took " + Ms(took) + " ms");

  probe.Open();
  const TBytes packet = BuildPacket(kPackets[4]);
  probe.Write(packet);
  ExpectHostGets(c, packet, "after the reopen");
}

void CheckTimes(TCheckContext& c) {
  ResolvedPath(c.dev);
  TMainLoop loop;
  TProbe probe(loop, c.dev.com);
  probe.Open();
  // The host's clock is not ours: a request's one-way time is taken as half
  // the round trip of a ping over the same control line.
  std::vector<double> pings;
  for (int i = 0; i < 10; ++i) {
    const auto t = TClock::now();
    c.host.Call("ping");
    pings.push_back(MsSince(t));
  }
  const double oneWay = Median(pings) / 2;
  std::string report = c.dev.name + ": control round trip " + Ms(Median(pings)) + " ms;";
  for (std::size_t size : {std::size_t{6}, std::size_t{2048}}) {
    std::vector<double> times;
    for (int i = 0; i < 8; ++i) {
      TBytes data(size);
      for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<std::uint8_t>(k * 7 + i);
      const auto t = TClock::now();
      probe.Write(data);
      const double sent = MsSince(t);
      std::istringstream got(
          c.host.Call("skip " + c.dev.name + " " + std::to_string(size) + " 10000"));
      std::size_t n = 0;
      double arrived = 0;
      got >> n >> arrived;
      Expect(n == size, "the host got " + std::to_string(n) + " of " + std::to_string(size));
      times.push_back(sent + oneWay + arrived);
    }
    report += " " + std::to_string(size) + " bytes reach the host in " + Ms(Median(times)) +
              " ms (median of 8, max " + Ms(*std::max_element(times.begin(), times.end())) + ");";
  }
  c.host.Say("@@info " + report);
}

void CheckUnplug(TCheckContext& c) {
  const std::string path = ResolvedPath(c.dev);
  TMainLoop loop;
  const int threadsBefore = ThreadCount();
  {
    TProbe probe(loop, c.dev.com);
    probe.Open();
    // Reads nothing before the pull: it only shows what a reader then gets.
    const int watcher = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    c.host.Call("stream " + c.dev.name + " 1");
    Expect(loop.RunUntil([&] { return probe.bytes >= 1024; }, milliseconds(10000)),
           "the stream did not arrive");
    const auto pulled = TClock::now();
    c.host.Call("unplug");
    c.host.Call("stream " + c.dev.name + " 0");
    Expect(loop.RunUntil([&] { return probe.hangups > 0; }, milliseconds(10000)),
           "no hang-up within 10 s of the pull");
    const double hangupMs = MsSince(pulled);
    const double cpuBefore = ProcessCpuMs();
    loop.RunFor(milliseconds(2000));
    const double cpu = ProcessCpuMs() - cpuBefore;
    std::string read = "no second descriptor";
    if (watcher >= 0) {
      char byte;
      const ssize_t n = ::read(watcher, &byte, 1);
      read = n == 0 ? "end of file" : n > 0 ? "a byte" : std::strerror(errno);
      ::close(watcher);
    }
    c.host.Say("@@info usb: hang-up " + Ms(hangupMs) + " ms after the pull was asked; CPU " +
               Ms(cpu) + " ms in the 2 s after; " + std::to_string(probe.bytes) +
               " bytes came before; a read after the pull gives " + read);
    Expect(cpu < 500, "the process used " + Ms(cpu) + " ms of CPU in the 2 s after the pull");
    // The writer still waits for packets; the reader must have ended.
    Expect(ThreadCount() == threadsBefore + 1,
           "the reader did not end: " + std::to_string(ThreadCount()) + " threads");
    Expect(probe.hangups == 1, "hang-up raised " + std::to_string(probe.hangups) + " times");
    Expect(!probe.hangupOffMain, "hang-up raised off the main thread");
    Expect(::access(c.dev.path.c_str(), F_OK) != 0, c.dev.path + " still there after the pull");
    const auto meanwhile = ResolvePortName(c.dev.com);
    c.host.Say("@@info usb: while out, " + c.dev.com + " names " +
               (meanwhile ? *meanwhile : std::string("no port")));
    probe.link.ClosePort();
  }
  const auto plugged = TClock::now();
  c.host.Call("plug");
  Expect(
      loop.RunUntil([&] { return ::access(c.dev.path.c_str(), F_OK) == 0; }, milliseconds(30000)),
      c.dev.path + " did not come back");
  c.host.Say("@@info usb: " + c.dev.path + " back " + Ms(MsSince(plugged)) +
             " ms after the plug was asked");
  ResolvedPath(c.dev);
  TProbe again(loop, c.dev.com);
  again.Open();
  const TBytes packet = BuildPacket(kPackets[0]);
  again.Write(packet);
  ExpectHostGets(c, packet, "after the plug");
  ExpectReplyAsOneChunk(c, again, "after the plug");
}
