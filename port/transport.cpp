// The ports below the link. A tty: opened exclusively (UUCP lock file,
// flock, the exclusive flag asked first), its line set raw, given back with
// the settings and flag it had. A TCP socket: written with MSG_NOSIGNAL, so
// a peer that has closed or reset makes a write fail instead of ending the
// program, and closed without waiting on the peer. Telnet (RFC 2217) sits on
// a socket: its options go first, packets are escaped, and only the device's
// bytes are read out; Telnet's answers go back through the writer.

#include "transport.h"

#include "fd_io.h"
#include "link_texts.h"
#include "net_port.h"
#include "port_names.h"
#include "telnet.h"
#include "uucp_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace link_texts;

// Standard termios speeds. Other rates leave the port's speed as it was,
// like any setting the device does not take.
bool SpeedFor(std::uint32_t baud, speed_t& out) {
  static const struct {
    std::uint32_t baud;
    speed_t code;
  } table[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& e : table) {
    if (e.baud == baud) {
      out = e.code;
      return true;
    }
  }
  return false;
}

// Byte-transparent raw line: nothing translated, echoed, or taken as a
// signal or flow-control character. Parity and RTS/CTS stay as they were.
// Returns the settings found, to be given back when the port is released.
std::optional<termios> ConfigureLine(int fd, std::uint32_t baudRate, std::uint32_t bits) {
  termios t;
  if (::tcgetattr(fd, &t) != 0) return std::nullopt;  // not a tty: nothing to set
  const termios found = t;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IUCLC | IXON | IXOFF | IXANY | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);  // always one stop bit
  t.c_cflag |= CREAD | CLOCAL;
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  if (bits >= 5 && bits <= 8) {
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    t.c_cflag |= sizes[bits - 5];
  }
  speed_t speed;
  if (SpeedFor(baudRate, speed)) {
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
  }
  // Reads are non-blocking and timed by the reader itself.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  (void)::tcsetattr(fd, TCSANOW, &t);  // a port that rejects it still counts as opened
  return found;
}

// Releases a port descriptor that this process holds exclusively, with the
// line settings it had when opened: a terminal typed in by mistake (such as
// /dev/tty) must not stay raw.
void ReleasePort(int& fd, const std::optional<termios>& found, bool clearExclusive) {
  if (fd < 0) return;
  ::tcflush(fd, TCIOFLUSH);  // else close on a tty may wait to drain
  if (found) (void)::tcsetattr(fd, TCSANOW, &*found);
  // The flag outlives our descriptor; one that another opener set is theirs.
  if (clearExclusive) ::ioctl(fd, TIOCNXCL);
  CloseFd(fd);
}

// A tty (or another character device) held exclusively.
class TTtyPort : public TTransport {
 public:
  TTtyPort(int fd, std::optional<termios> found, bool setExclusive)
      : fd_(fd), found_(found), setExclusive_(setExclusive) {}
  ~TTtyPort() override { ReleasePort(fd_, found_, setExclusive_); }

  int Fd() const override { return fd_; }

  std::ptrdiff_t Read(std::uint8_t* buf, std::size_t len, TTransportBytes&) override {
    const ssize_t n = ReadFd(fd_, buf, len);
    if (n > 0) return n;
    if (n < 0 && errno == EAGAIN) return 0;
    return -1;  // end of file, EIO (hung up), another error
  }

  std::ptrdiff_t Write(const std::uint8_t* data, std::size_t len) override {
    const ssize_t n = WriteFd(fd_, data, len);
    if (n >= 0) return n;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }

  void DropUnsent() override { ::tcflush(fd_, TCIOFLUSH); }

 private:
  int fd_;
  std::optional<termios> found_;  // the line settings before ours
  bool setExclusive_;             // this link set the tty's exclusive flag
};

// A connected TCP socket: a raw byte stream.
class TSocketPort : public TTransport {
 public:
  explicit TSocketPort(int fd) : fd_(fd) {}
  ~TSocketPort() override { CloseNetSocket(fd_); }

  int Fd() const override { return fd_; }

  std::ptrdiff_t Read(std::uint8_t* buf, std::size_t len, TTransportBytes&) override {
    const ssize_t n = RetryOnEintr([&] { return ::recv(fd_, buf, len, 0); });
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;  // the peer closed, or reset
  }

  std::ptrdiff_t Write(const std::uint8_t* data, std::size_t len) override {
    // MSG_NOSIGNAL: a peer gone makes this fail with EPIPE, not SIGPIPE.
    const ssize_t n = RetryOnEintr([&] { return ::send(fd_, data, len, MSG_NOSIGNAL); });
    if (n >= 0) return n;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }

 private:
  int fd_;
};

// Telnet with COM Port Control over a socket.
class TTelnetPort : public TSocketPort {
 public:
  TTelnetPort(int fd, std::uint32_t baudRate, std::uint32_t bits)
      : TSocketPort(fd), telnet_(baudRate, bits) {}

  TTransportBytes Opening() override { return telnet_.Greeting(); }

  std::ptrdiff_t Read(std::uint8_t* buf, std::size_t len, TTransportBytes& reply) override {
    const std::ptrdiff_t n = TSocketPort::Read(buf, len, reply);
    if (n <= 0) return n;
    try {
      return static_cast<std::ptrdiff_t>(telnet_.Receive(buf, static_cast<std::size_t>(n), reply));
    } catch (...) {
      return 0;  // no memory even for an answer: what this read brought is lost
    }
  }

  void Encode(const std::uint8_t* data, std::size_t len, TTransportBytes& out) const override {
    telnet_.Escape(data, len, out);
  }

 private:
  TTelnetClient telnet_;
};

// Opens a tty (or another character device) exclusively and sets its line
// up. Throws as OpenPort tells, holding nothing.
std::unique_ptr<TTransport> OpenDevice(const std::string& path, std::uint32_t baudRate,
                                       std::uint32_t bits) {
  // Checked before the open, so a port another program has claimed is not even opened.
  if (HeldByUucpLock(path)) throw ESerialError(kOpenFailed, "held by a live process's lock file");

  int fd = RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) throw ESerialError(kOpenFailed, path + ": " + std::strerror(errno));

  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    CloseFd(fd);
    throw ESerialError(kNotCharDevice, path + " is not a character device");
  }

  // One opener at a time, in this process or any other. Any failure refuses:
  // unlocked, a second opener could share the line unnoticed.
  const int locked = RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
  if (locked != 0) {
    const std::string why = std::strerror(errno);
    CloseFd(fd);  // refusals only close: the holder's line stays as it is
    throw ESerialError(kOpenFailed, "held by another opener (" + why + ")");
  }
  // The exclusive flag also keeps out openers that do not lock, but root
  // passes it; so ask first: a flag another opener set refuses us, root too.
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    CloseFd(fd);
    throw ESerialError(kOpenFailed, "held by another opener (its exclusive flag is set)");
  }
  const bool setExclusive = ::ioctl(fd, TIOCEXCL) == 0;  // not every device takes it

  const std::optional<termios> found = ConfigureLine(fd, baudRate, bits);
  try {
    return std::make_unique<TTtyPort>(fd, found, setExclusive);
  } catch (...) {
    ReleasePort(fd, found, setExclusive);
    throw ESerialError(kOpenFailed);
  }
}

}  // namespace

std::unique_ptr<TTransport> NetTransport(const TNetTarget& target, int fd, std::uint32_t baudRate,
                                         std::uint32_t bits) {
  try {
    if (target.kind == TNetTarget::kRfc2217)
      return std::make_unique<TTelnetPort>(fd, baudRate, bits);
    return std::make_unique<TSocketPort>(fd);
  } catch (...) {
    CloseNetSocket(fd);
    throw ESerialError(kOpenFailed);
  }
}

std::unique_ptr<TTransport> OpenTransport(const std::string& name, std::uint32_t baudRate,
                                          std::uint32_t bits) {
  const std::optional<std::string> path = ResolvePortName(name);
  if (!path) throw ESerialError(kOpenFailed);
  return OpenTransportAt(*path, baudRate, bits);
}

std::unique_ptr<TTransport> OpenTransportAt(const std::string& path, std::uint32_t baudRate,
                                            std::uint32_t bits) {
  if (const std::optional<TNetTarget> target = NetTargetAt(path)) {
    // A socket has no line settings, exclusive flag or flock: one connection
    // per open is all this side can promise.
    const int fd = ConnectNetTarget(*target);
    if (fd < 0) throw ESerialError(kOpenFailed, "no connection within the connect limit");
    return NetTransport(*target, fd, baudRate, bits);
  }
  return OpenDevice(path, baudRate, bits);
}
