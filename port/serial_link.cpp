// How it works
//
// Objects and how long they live. A TSerialLink owns its Impl for its whole
// life. Each OpenPort makes one TSession (the port descriptor, the line
// settings found, an eventfd to stop the threads, the writer's queue, the
// reader and writer threads); ClosePort ends and frees it, so nothing of one
// open period reaches the next. Impl also keeps one TFlow for the life of
// the link: the bytes of chunks posted to the main thread and not yet run.
// Every posted chunk holds a TFlowCredit on it and a weak reference to the
// link, so a task may outlive the period and even the link: it then does
// nothing but give its credit back.
//
// What each thread blocks on.
//  - The main thread (the owner) blocks only in ClosePort, while the two
//    threads end; they are woken at once, so that is short.
//  - The reader waits in ppoll on the port and the stop eventfd: with no time
//    limit before a chunk's first byte (so no wake-ups while idle), then
//    until ReadInterval has passed since the last byte. When too many bytes
//    are in flight it waits on TFlow's condition variable instead.
//  - The writer waits on the session's condition variable for a packet, and
//    while the port takes no more in poll on the port and the stop eventfd,
//    so a peer that never reads cannot hold ClosePort.
//
// Chunks. Received bytes gather until ReadInterval ms pass with no further
// byte (measured on CLOCK_MONOTONIC) or 2048 bytes have come; then a copy is
// posted. A wait that ends early is only a wait: the clock, not the end of
// the wait, decides that the quiet was long enough, and no chunk is ever
// empty. When reading fails the partial chunk is still delivered, before
// the hang-up notice; when the link is closed it is dropped.
//
// Back-pressure. At most kMaxBytesInFlight (256 KiB) received bytes are on
// their way in chunks; before a chunk that could pass it the reader stops
// reading and the bytes wait in the tty and the device. The main thread may
// hold chunks back in turn (the reply pane does while its waiting text is
// long), so the bound reaches from the tty to the screen.
//
// A close, in order: stop (flag, condition variables, the eventfd), flush the
// tty both ways (else close may wait up to 30 s to drain unsent output), join
// both threads, flush again (the writer may have written after the first
// flush), restore the line settings found, release.
//
// Release gives back the line settings found at open, the exclusive flag if
// this link set it (one set by another opener refused the open), the flock
// (with the descriptor), the port descriptor and the eventfd.
//
// Network ports (net_port.h). A name that leads to tcp://HOST:PORT or
// rfc2217://HOST:PORT opens a connected socket instead of a tty, within a
// bounded connect; the threads, the chunk rule and the back-pressure are the
// same, since poll and non-blocking reads and writes work alike on both. For
// RFC 2217 a Telnet filter (telnet.h) sits between the socket and the chunks:
// the reader leaves only the device's bytes and queues Telnet's answers for
// the writer; WritePort escapes the packet as it queues it. A socket has no
// line settings, flush or locks; its release never waits on the peer.
//
// Exclusive means against any holder the system can see: a UUCP lock file of
// a live process (checked before the open), a flock, the tty's exclusive flag
// (asked with TIOCGEXCL, so root is refused too). A refused open only closes
// its descriptor: no flush, no settings, the holder's flag and lock as they were.

#include "serial_link.h"

#include "link_texts.h"
#include "net_port.h"
#include "port_names.h"
#include "serial_link_testing.h"
#include "telnet.h"
#include "uucp_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMaxChunk = 2048;
// Received bytes handed to the main thread in chunks not yet handled. A
// 19200-baud line brings under 2 KB a second, so it reaches this only when
// the window has stalled for over two minutes; a device that never pauses
// (/dev/zero) reaches it at once, and then the reader waits instead of
// queueing without bound. Bytes wait in the system meanwhile. Counted in
// bytes, not chunks: a chunk's line costs the main thread by its length.
constexpr std::size_t kMaxBytesInFlight = 256 * 1024;

using namespace link_texts;

std::int64_t NowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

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

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);  // Linux releases the descriptor even on EINTR: never retry
  fd = -1;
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

// The reader's wait; a test may put another in its place.
std::atomic<TReaderPoll> readerPoll{&::ppoll};

// Counts the bytes of a link's chunks on their way to the main thread, those
// of earlier open periods included. Shared with the posted tasks, which may
// outlive the link.
struct TFlow {
  std::mutex m;
  std::condition_variable cv;
  std::size_t inFlight = 0;  // bytes
  bool stop = false;         // the open period's reader is asked to stop
};

// Held by a posted chunk; gives its place back when the task has run or was dropped.
class TFlowCredit {
 public:
  TFlowCredit(std::shared_ptr<TFlow> flow, std::size_t bytes)
      : flow_(std::move(flow)), bytes_(bytes) {
    std::lock_guard<std::mutex> lock(flow_->m);
    flow_->inFlight += bytes_;
  }
  ~TFlowCredit() {
    {
      std::lock_guard<std::mutex> lock(flow_->m);
      flow_->inFlight -= bytes_;
    }
    flow_->cv.notify_all();
  }
  TFlowCredit(const TFlowCredit&) = delete;
  TFlowCredit& operator=(const TFlowCredit&) = delete;

 private:
  std::shared_ptr<TFlow> flow_;
  std::size_t bytes_;
};

// One open period of the link: the port and what its threads share.
struct TSession {
  int fd = -1;
  std::optional<termios> found;           // the line settings before ours
  bool setExclusive = false;              // this link set the tty's exclusive flag
  bool network = false;                   // fd is a connected socket, not a tty
  std::unique_ptr<TTelnetClient> telnet;  // for RFC 2217: between the socket and the chunks
  int stopFd = -1;  // eventfd, readable once ClosePort asks the threads to stop
  std::int64_t intervalNs = 0;
  std::uint64_t id = 0;
  std::weak_ptr<TSerialLink*> alive;
  const TSerialLink::TPoster* poster = nullptr;

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> queue;  // packets not yet handed to the writer
  bool stop = false;
  bool writeFailed = false;
  std::atomic<bool> hangupRaised{false};
  std::shared_ptr<TFlow> flow;

  std::thread reader, writer;
};

// Opens a tty (or another character device) exclusively and sets its line
// up; on success s holds it. Throws as OpenPort tells, holding nothing.
void OpenDevice(const std::string& path, TSession& s, std::uint32_t baudRate, std::uint32_t bits) {
  // Checked before the open, so a port another program has claimed is not even opened.
  if (HeldByUucpLock(path)) throw ESerialError(kOpenFailed);

  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw ESerialError(kOpenFailed);

  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    CloseFd(fd);
    throw ESerialError(kNotCharDevice);
  }

  // One opener at a time, in this process or any other. Any failure refuses:
  // unlocked, a second opener could share the line unnoticed.
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    CloseFd(fd);  // refusals only close: the holder's line stays as it is
    throw ESerialError(kOpenFailed);
  }
  // The exclusive flag also keeps out openers that do not lock, but root
  // passes it; so ask first: a flag another opener set refuses us, root too.
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    CloseFd(fd);
    throw ESerialError(kOpenFailed);
  }
  s.setExclusive = ::ioctl(fd, TIOCEXCL) == 0;  // not every device takes it

  s.found = ConfigureLine(fd, baudRate, bits);
  s.fd = fd;
}

// Gives back the port of a session: a socket without waiting on its peer.
void Release(TSession& s) {
  if (s.network)
    CloseNetSocket(s.fd);
  else
    ReleasePort(s.fd, s.found, s.setExclusive);
}

// Connects to a network port; on success s holds the socket, and for
// RFC 2217 the Telnet filter with its opening queued for the writer. A
// socket has no line settings, exclusive flag or flock: one connection per
// open is all this side can promise.
void OpenNetwork(const TNetTarget& target, TSession& s, std::uint32_t baudRate,
                 std::uint32_t bits) {
  s.fd = ConnectNetTarget(target);
  if (s.fd < 0) throw ESerialError(kOpenFailed);
  s.network = true;
  if (target.kind == TNetTarget::kRfc2217) {
    try {
      s.telnet = std::make_unique<TTelnetClient>(baudRate, bits);
      s.queue.push_back(s.telnet->Greeting());
    } catch (...) {
      CloseNetSocket(s.fd);
      throw ESerialError(kOpenFailed);
    }
  }
}

}  // namespace

struct TSerialLink::Impl {
  TPoster poster;
  // Posted tasks hold a weak reference, so a task that outlives its link does nothing.
  std::shared_ptr<TSerialLink*> alive;
  std::shared_ptr<TFlow> flow = std::make_shared<TFlow>();
  std::unique_ptr<TSession> session;  // set while open
  std::uint64_t openId = 0;           // id of the open session, 0 when closed
  std::uint64_t lastId = 0;

  static bool Post(TSession& s, std::function<void()> task) {
    try {
      (*s.poster)(std::move(task));
      return true;
    } catch (...) {
      return false;
    }
  }

  // Hands a copy of the chunk to the main thread.
  static bool Deliver(TSession& s, const std::uint8_t* data, std::size_t len) {
    try {
      std::vector<std::uint8_t> copy(data, data + len);
      auto credit = std::make_shared<TFlowCredit>(s.flow, len);
      return Post(s, [w = s.alive, copy = std::move(copy), credit = std::move(credit)] {
        auto p = w.lock();
        if (!p) return;
        TSerialLink* l = *p;
        auto handler = l->OnReceiveData;  // a handler may replace itself
        if (handler) handler(l, copy.data(), static_cast<std::uint16_t>(copy.size()));
      });
    } catch (...) {
      return false;
    }
  }

  // Raised once per open period; a notice that arrives after its period ended is dropped,
  // so it cannot act on a port opened since.
  static void RaiseHangup(TSession& s) {
    if (s.hangupRaised.exchange(true)) return;
    try {
      Post(s, [w = s.alive, id = s.id] {
        auto p = w.lock();
        if (!p) return;
        TSerialLink* l = *p;
        if (l->impl_->openId != id) return;
        auto handler = l->OnRequestHangup;
        if (handler) handler(l);
      });
    } catch (...) {
    }
  }

  // Leaves the device's bytes of what a Telnet peer sent at the start of
  // data and returns their count; its answers to the peer go to the writer.
  static std::size_t Unwrap(TSession& s, std::uint8_t* data, std::size_t len) {
    TTelnetBytes reply;
    try {
      len = s.telnet->Receive(data, len, reply);
      if (!reply.empty()) {
        std::lock_guard<std::mutex> lock(s.m);
        if (!s.writeFailed) s.queue.push_back(std::move(reply));
      }
    } catch (...) {
      return 0;  // no memory even for an answer: what this read brought is lost
    }
    s.cv.notify_one();
    return len;
  }

  // Waits until a whole chunk more fits in flight; false when stopping.
  static bool WaitForRoom(TSession& s) {
    std::unique_lock<std::mutex> lock(s.flow->m);
    s.flow->cv.wait(
        lock, [&] { return s.flow->stop || s.flow->inFlight + kMaxChunk <= kMaxBytesInFlight; });
    return !s.flow->stop;
  }

  static void ReadLoop(TSession& s) {
    std::uint8_t buf[kMaxChunk];
    std::size_t len = 0;
    std::int64_t last = 0;
    for (;;) {
      pollfd p[2] = {{s.fd, POLLIN, 0}, {s.stopFd, POLLIN, 0}};
      timespec ts;
      timespec* timeout = nullptr;  // no limit while waiting for a chunk's first byte
      if (len > 0) {
        std::int64_t left = last + s.intervalNs - NowNs();
        if (left < 0) left = 0;
        ts.tv_sec = static_cast<time_t>(left / 1000000000);
        ts.tv_nsec = static_cast<long>(left % 1000000000);
        timeout = &ts;
      }
      int r = readerPoll.load(std::memory_order_relaxed)(p, 2, timeout, nullptr);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) return;  // stopping: a chunk still being collected is dropped
      if (r == 0) {
        // Only real quiet ends a chunk: a wait may end before its time.
        if (len == 0 || NowNs() - last < s.intervalNs) continue;
        bool ok = Deliver(s, buf, len);
        len = 0;
        if (!ok) break;  // the chunk whose hand-over failed is lost
        if (!WaitForRoom(s)) return;
        continue;
      }
      short ev = p[0].revents;
      if (ev & POLLNVAL) break;
      if (ev & POLLIN) {
        ssize_t n = ::read(s.fd, buf + len, kMaxChunk - len);
        if (n > 0 && s.telnet) {
          n = static_cast<ssize_t>(Unwrap(s, buf + len, static_cast<std::size_t>(n)));
          if (n == 0) continue;  // Telnet's own bytes only: not a byte of the device
        }
        if (n > 0) {
          len += static_cast<std::size_t>(n);
          last = NowNs();
          if (len == kMaxChunk) {
            bool ok = Deliver(s, buf, len);
            len = 0;
            if (!ok) break;
            if (!WaitForRoom(s)) return;
          }
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;  // end of file, EIO, or another read error
      }
      if (ev & (POLLHUP | POLLERR)) break;
    }
    // Reading failed: what was already received still reaches the program.
    if (len > 0) Deliver(s, buf, len);
    RaiseHangup(s);
  }

  // Writes one packet whole; false when the port failed, and when stopping.
  static bool WriteAll(TSession& s, const std::vector<std::uint8_t>& packet, bool& stopping) {
    std::size_t off = 0;
    while (off < packet.size()) {
      ssize_t n = ::write(s.fd, packet.data() + off, packet.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Wait for room, or for ClosePort: a peer that never reads cannot hold us.
        pollfd p[2] = {{s.fd, POLLOUT, 0}, {s.stopFd, POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        if (p[1].revents) {
          stopping = true;
          return false;
        }
        if (p[0].revents & POLLOUT) continue;
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  static void WriteLoop(TSession& s) {
    for (;;) {
      std::vector<std::uint8_t> packet;
      {
        std::unique_lock<std::mutex> lock(s.m);
        s.cv.wait(lock, [&] { return s.stop || !s.queue.empty(); });
        if (s.stop) return;
        packet = std::move(s.queue.front());
        s.queue.pop_front();
      }
      bool stopping = false;
      if (WriteAll(s, packet, stopping)) continue;
      if (stopping) return;
      {
        std::lock_guard<std::mutex> lock(s.m);
        s.writeFailed = true;  // WritePort refuses from now on
        s.queue.clear();
      }
      RaiseHangup(s);
      return;
    }
  }

  // Stops and joins whatever threads run, then releases the port. Never throws.
  static void Shutdown(TSession& s) {
    {
      std::lock_guard<std::mutex> lock(s.m);
      s.stop = true;
      s.queue.clear();  // unsent output is dropped
    }
    s.cv.notify_all();
    if (s.flow) {
      {
        std::lock_guard<std::mutex> lock(s.flow->m);
        s.flow->stop = true;
      }
      s.flow->cv.notify_all();
    }
    if (s.stopFd >= 0) {
      std::uint64_t one = 1;
      while (::write(s.stopFd, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
    if (s.fd >= 0 && !s.network) ::tcflush(s.fd, TCIOFLUSH);
    try {
      if (s.reader.joinable()) s.reader.join();
      if (s.writer.joinable()) s.writer.join();
    } catch (...) {
    }
    Release(s);  // flushes again: the writer may have written after the first flush
    CloseFd(s.stopFd);
  }
};

TSerialLink::TSerialLink(TPoster postToMainThread) : impl_(std::make_unique<Impl>()) {
  impl_->poster = std::move(postToMainThread);
  impl_->alive = std::make_shared<TSerialLink*>(this);
}

TSerialLink::~TSerialLink() { ClosePort(); }

bool TSerialLink::OpenPort() {
  if (impl_->session) throw ESerialError(kAlreadyOpen);

  auto s = std::make_unique<TSession>();  // before the port, so a failure here holds nothing

  std::optional<std::string> path = ResolvePortName(CommPort);
  if (!path) throw ESerialError(kOpenFailed);
  if (std::optional<TNetTarget> target = NetTargetAt(*path)) {
    OpenNetwork(*target, *s, BaudRate, Bits);
  } else {
    OpenDevice(*path, *s, BaudRate, Bits);
  }

  s->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->stopFd < 0) {
    Release(*s);
    return false;
  }
  std::int64_t interval = ReadInterval < 0 ? 0 : ReadInterval;
  s->intervalNs = interval * 1000000;
  s->id = ++impl_->lastId;
  s->alive = impl_->alive;
  s->poster = &impl_->poster;
  s->flow = impl_->flow;
  {
    std::lock_guard<std::mutex> lock(s->flow->m);
    s->flow->stop = false;  // no reader runs now
  }

  try {
    s->reader = std::thread(&Impl::ReadLoop, std::ref(*s));
  } catch (...) {
    Impl::Shutdown(*s);
    throw ESerialError(kNoReadThread);
  }
  try {
    s->writer = std::thread(&Impl::WriteLoop, std::ref(*s));
  } catch (...) {
    Impl::Shutdown(*s);
    throw ESerialError(kNoWriteThread);
  }

  impl_->openId = s->id;
  impl_->session = std::move(s);
  return true;
}

void TSerialLink::ClosePort() {
  if (!impl_->session) return;
  std::unique_ptr<TSession> s = std::move(impl_->session);
  impl_->openId = 0;
  Impl::Shutdown(*s);
}

bool TSerialLink::WritePort(const void* Buffer, std::uint16_t Count) {
  try {
    TSession* s = impl_->session.get();
    if (!s) return false;
    std::vector<std::uint8_t> packet;
    if (Count > 0) {
      if (!Buffer) return false;
      const auto* b = static_cast<const std::uint8_t*>(Buffer);
      if (s->telnet)
        s->telnet->Escape(b, Count, packet);
      else
        packet.assign(b, b + Count);
    }
    {
      std::lock_guard<std::mutex> lock(s->m);
      if (s->writeFailed) return false;
      if (Count == 0) return true;  // accepted, nothing to send
      s->queue.push_back(std::move(packet));
    }
    s->cv.notify_one();
    return true;
  } catch (...) {
    return false;
  }
}

void SetReaderPoll(TReaderPoll poll) { readerPoll = poll ? poll : &::ppoll; }
