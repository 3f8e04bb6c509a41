#include "serial_link.h"

#include "port_names.h"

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
// Chunks handed to the main thread and not yet handled. A 19200-baud line
// makes at most some 40 chunks a second, so it reaches this only when the
// window has stalled for over 100 s; a device that never pauses (/dev/zero)
// reaches it at once, and then the reader waits instead of queueing without
// bound. Bytes wait in the system meanwhile.
constexpr std::size_t kMaxChunksInFlight = 4096;

const char* const kOpenFailed = "Ошибка открытия порта";
const char* const kNotCharDevice = "Неверный указатель. ";
const char* const kAlreadyOpen = "Порт уже открыт";
const char* const kNoReadThread = "Unable to create Read thread";
const char* const kNoWriteThread = "Unable to create Write thread";

std::int64_t NowNs() {
  timespec Ts;
  ::clock_gettime(CLOCK_MONOTONIC, &Ts);
  return static_cast<std::int64_t>(Ts.tv_sec) * 1000000000 + Ts.tv_nsec;
}

// Standard termios speeds. Other rates leave the port's speed as it was,
// like any setting the device does not take.
bool SpeedFor(std::uint32_t Baud, speed_t& Out) {
  static const struct {
    std::uint32_t Baud;
    speed_t Code;
  } Table[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& E : Table) {
    if (E.Baud == Baud) {
      Out = E.Code;
      return true;
    }
  }
  return false;
}

// Byte-transparent raw line: nothing translated, echoed, or taken as a
// signal or flow-control character. Parity and RTS/CTS stay as they were.
// Returns the settings found, to be given back when the port is released.
std::optional<termios> ConfigureLine(int Fd, std::uint32_t BaudRate, std::uint32_t Bits) {
  termios T;
  if (::tcgetattr(Fd, &T) != 0) return std::nullopt;  // not a tty: nothing to set
  const termios Found = T;
  T.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IUCLC | IXON | IXOFF | IXANY | IMAXBEL);
  T.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  T.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  T.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);  // always one stop bit
  T.c_cflag |= CREAD | CLOCAL;
  static const tcflag_t Sizes[] = {CS5, CS6, CS7, CS8};
  if (Bits >= 5 && Bits <= 8) {
    T.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    T.c_cflag |= Sizes[Bits - 5];
  }
  speed_t Speed;
  if (SpeedFor(BaudRate, Speed)) {
    ::cfsetispeed(&T, Speed);
    ::cfsetospeed(&T, Speed);
  }
  // Reads are non-blocking and timed by the reader itself.
  T.c_cc[VMIN] = 1;
  T.c_cc[VTIME] = 0;
  (void)::tcsetattr(Fd, TCSANOW, &T);  // a port that rejects it still counts as opened
  return Found;
}

void CloseFd(int& Fd) {
  if (Fd >= 0) ::close(Fd);  // Linux releases the descriptor even on EINTR: never retry
  Fd = -1;
}

// Releases a port descriptor that this process holds exclusively, with the
// line settings it had when opened: a terminal typed in by mistake (such as
// /dev/tty) must not stay raw.
void ReleasePort(int& Fd, const std::optional<termios>& Found) {
  if (Fd < 0) return;
  ::tcflush(Fd, TCIOFLUSH);  // else close on a tty may wait to drain
  if (Found) (void)::tcsetattr(Fd, TCSANOW, &*Found);
  ::ioctl(Fd, TIOCNXCL);  // the exclusive flag can outlive our descriptor
  CloseFd(Fd);
}

// Counts a link's chunks on their way to the main thread, those of earlier
// open periods included. Shared with the posted tasks, which may outlive the link.
struct TFlow {
  std::mutex M;
  std::condition_variable Cv;
  std::size_t InFlight = 0;
  bool Stop = false;  // the open period's reader is asked to stop
};

// Held by a posted chunk; gives its place back when the task has run or was dropped.
class TFlowCredit {
 public:
  explicit TFlowCredit(std::shared_ptr<TFlow> F) : F_(std::move(F)) {
    std::lock_guard<std::mutex> Lock(F_->M);
    ++F_->InFlight;
  }
  ~TFlowCredit() {
    {
      std::lock_guard<std::mutex> Lock(F_->M);
      --F_->InFlight;
    }
    F_->Cv.notify_all();
  }
  TFlowCredit(const TFlowCredit&) = delete;
  TFlowCredit& operator=(const TFlowCredit&) = delete;

 private:
  std::shared_ptr<TFlow> F_;
};

// One open period of the link: the port and what its threads share.
struct TSession {
  int Fd = -1;
  std::optional<termios> Found;  // the line settings before ours
  int StopFd = -1;               // eventfd, readable once ClosePort asks the threads to stop
  std::int64_t IntervalNs = 0;
  std::uint64_t Id = 0;
  std::weak_ptr<TSerialLink*> Alive;
  const TSerialLink::TPoster* Poster = nullptr;

  std::mutex M;
  std::condition_variable Cv;
  std::deque<std::vector<std::uint8_t>> Queue;  // packets not yet handed to the writer
  bool Stop = false;
  bool WriteFailed = false;
  std::atomic<bool> HangupRaised{false};
  std::shared_ptr<TFlow> Flow;

  std::thread Reader, Writer;
};

}  // namespace

struct TSerialLink::Impl {
  TPoster Poster;
  // Posted tasks hold a weak reference, so a task that outlives its link does nothing.
  std::shared_ptr<TSerialLink*> Alive;
  std::shared_ptr<TFlow> Flow = std::make_shared<TFlow>();
  std::unique_ptr<TSession> S;  // set while open
  std::uint64_t OpenId = 0;     // Id of the open session, 0 when closed
  std::uint64_t LastId = 0;

  static bool Post(TSession& S, std::function<void()> Task) {
    try {
      (*S.Poster)(std::move(Task));
      return true;
    } catch (...) {
      return false;
    }
  }

  // Hands a copy of the chunk to the main thread.
  static bool Deliver(TSession& S, const std::uint8_t* Data, std::size_t Len) {
    try {
      std::vector<std::uint8_t> Copy(Data, Data + Len);
      auto Credit = std::make_shared<TFlowCredit>(S.Flow);
      return Post(S, [W = S.Alive, Copy = std::move(Copy), Credit = std::move(Credit)] {
        auto P = W.lock();
        if (!P) return;
        TSerialLink* L = *P;
        auto Handler = L->OnReceiveData;  // a handler may replace itself
        if (Handler) Handler(L, Copy.data(), static_cast<std::uint16_t>(Copy.size()));
      });
    } catch (...) {
      return false;
    }
  }

  // Raised once per open period; a notice that arrives after its period ended is dropped,
  // so it cannot act on a port opened since.
  static void RaiseHangup(TSession& S) {
    if (S.HangupRaised.exchange(true)) return;
    try {
      Post(S, [W = S.Alive, Id = S.Id] {
        auto P = W.lock();
        if (!P) return;
        TSerialLink* L = *P;
        if (L->impl_->OpenId != Id) return;
        auto Handler = L->OnRequestHangup;
        if (Handler) Handler(L);
      });
    } catch (...) {
    }
  }

  // Waits while too many chunks are on their way; false when stopping.
  static bool WaitForRoom(TSession& S) {
    std::unique_lock<std::mutex> Lock(S.Flow->M);
    S.Flow->Cv.wait(Lock, [&] { return S.Flow->Stop || S.Flow->InFlight < kMaxChunksInFlight; });
    return !S.Flow->Stop;
  }

  static void ReadLoop(TSession& S) {
    std::uint8_t Buf[kMaxChunk];
    std::size_t Len = 0;
    std::int64_t Last = 0;
    for (;;) {
      pollfd P[2] = {{S.Fd, POLLIN, 0}, {S.StopFd, POLLIN, 0}};
      timespec Ts;
      timespec* Timeout = nullptr;  // no limit while waiting for a chunk's first byte
      if (Len > 0) {
        std::int64_t Left = Last + S.IntervalNs - NowNs();
        if (Left < 0) Left = 0;
        Ts.tv_sec = static_cast<time_t>(Left / 1000000000);
        Ts.tv_nsec = static_cast<long>(Left % 1000000000);
        Timeout = &Ts;
      }
      int R = ::ppoll(P, 2, Timeout, nullptr);
      if (R < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (P[1].revents) return;  // stopping: a chunk still being collected is dropped
      if (R == 0) {              // the line was quiet for the whole interval
        bool Ok = Deliver(S, Buf, Len);
        Len = 0;
        if (!Ok) break;  // the chunk whose hand-over failed is lost
        if (!WaitForRoom(S)) return;
        continue;
      }
      short Ev = P[0].revents;
      if (Ev & POLLNVAL) break;
      if (Ev & POLLIN) {
        ssize_t N = ::read(S.Fd, Buf + Len, kMaxChunk - Len);
        if (N > 0) {
          Len += static_cast<std::size_t>(N);
          Last = NowNs();
          if (Len == kMaxChunk) {
            bool Ok = Deliver(S, Buf, Len);
            Len = 0;
            if (!Ok) break;
            if (!WaitForRoom(S)) return;
          }
          continue;
        }
        if (N < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;  // end of file, EIO, or another read error
      }
      if (Ev & (POLLHUP | POLLERR)) break;
    }
    // Reading failed: what was already received still reaches the program.
    if (Len > 0) Deliver(S, Buf, Len);
    RaiseHangup(S);
  }

  // Writes one packet whole; false when the port failed, and when stopping.
  static bool WriteAll(TSession& S, const std::vector<std::uint8_t>& Packet, bool& Stopping) {
    std::size_t Off = 0;
    while (Off < Packet.size()) {
      ssize_t N = ::write(S.Fd, Packet.data() + Off, Packet.size() - Off);
      if (N > 0) {
        Off += static_cast<std::size_t>(N);
        continue;
      }
      if (N < 0 && errno == EINTR) continue;
      if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Wait for room, or for ClosePort: a peer that never reads cannot hold us.
        pollfd P[2] = {{S.Fd, POLLOUT, 0}, {S.StopFd, POLLIN, 0}};
        int R = ::poll(P, 2, -1);
        if (R < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        if (P[1].revents) {
          Stopping = true;
          return false;
        }
        if (P[0].revents & POLLOUT) continue;
        if (P[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  static void WriteLoop(TSession& S) {
    for (;;) {
      std::vector<std::uint8_t> Packet;
      {
        std::unique_lock<std::mutex> Lock(S.M);
        S.Cv.wait(Lock, [&] { return S.Stop || !S.Queue.empty(); });
        if (S.Stop) return;
        Packet = std::move(S.Queue.front());
        S.Queue.pop_front();
      }
      bool Stopping = false;
      if (WriteAll(S, Packet, Stopping)) continue;
      if (Stopping) return;
      {
        std::lock_guard<std::mutex> Lock(S.M);
        S.WriteFailed = true;  // WritePort refuses from now on
        S.Queue.clear();
      }
      RaiseHangup(S);
      return;
    }
  }

  // Stops and joins whatever threads run, then releases the port. Never throws.
  static void Shutdown(TSession& S) {
    {
      std::lock_guard<std::mutex> Lock(S.M);
      S.Stop = true;
      S.Queue.clear();  // unsent output is dropped
    }
    S.Cv.notify_all();
    if (S.Flow) {
      {
        std::lock_guard<std::mutex> Lock(S.Flow->M);
        S.Flow->Stop = true;
      }
      S.Flow->Cv.notify_all();
    }
    if (S.StopFd >= 0) {
      std::uint64_t One = 1;
      while (::write(S.StopFd, &One, sizeof One) < 0 && errno == EINTR) {
      }
    }
    if (S.Fd >= 0) ::tcflush(S.Fd, TCIOFLUSH);
    try {
      if (S.Reader.joinable()) S.Reader.join();
      if (S.Writer.joinable()) S.Writer.join();
    } catch (...) {
    }
    ReleasePort(S.Fd, S.Found);  // flushes again: the writer may have written after the first flush
    CloseFd(S.StopFd);
  }
};

TSerialLink::TSerialLink(TPoster PostToMainThread) : impl_(std::make_unique<Impl>()) {
  impl_->Poster = std::move(PostToMainThread);
  impl_->Alive = std::make_shared<TSerialLink*>(this);
}

TSerialLink::~TSerialLink() { ClosePort(); }

bool TSerialLink::OpenPort() {
  if (impl_->S) throw ESerialError(kAlreadyOpen);

  auto S = std::make_unique<TSession>();  // before the port, so a failure here holds nothing

  std::optional<std::string> Path = ResolvePortName(CommPort);
  if (!Path) throw ESerialError(kOpenFailed);

  int Fd;
  do {
    Fd = ::open(Path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (Fd < 0 && errno == EINTR);
  if (Fd < 0) throw ESerialError(kOpenFailed);

  struct stat St;
  if (::fstat(Fd, &St) != 0 || !S_ISCHR(St.st_mode)) {
    CloseFd(Fd);
    throw ESerialError(kNotCharDevice);
  }

  // One opener at a time, in this process or any other.
  if (::flock(Fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    CloseFd(Fd);
    throw ESerialError(kOpenFailed);
  }
  ::ioctl(Fd, TIOCEXCL);  // also keeps out openers that do not lock; not every device takes it

  S->Found = ConfigureLine(Fd, BaudRate, Bits);

  S->Fd = Fd;
  S->StopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (S->StopFd < 0) {
    ReleasePort(S->Fd, S->Found);
    return false;
  }
  std::int64_t Interval = ReadInterval < 0 ? 0 : ReadInterval;
  S->IntervalNs = Interval * 1000000;
  S->Id = ++impl_->LastId;
  S->Alive = impl_->Alive;
  S->Poster = &impl_->Poster;
  S->Flow = impl_->Flow;
  {
    std::lock_guard<std::mutex> Lock(S->Flow->M);
    S->Flow->Stop = false;  // no reader runs now
  }

  try {
    S->Reader = std::thread(&Impl::ReadLoop, std::ref(*S));
  } catch (...) {
    Impl::Shutdown(*S);
    throw ESerialError(kNoReadThread);
  }
  try {
    S->Writer = std::thread(&Impl::WriteLoop, std::ref(*S));
  } catch (...) {
    Impl::Shutdown(*S);
    throw ESerialError(kNoWriteThread);
  }

  impl_->OpenId = S->Id;
  impl_->S = std::move(S);
  return true;
}

void TSerialLink::ClosePort() {
  if (!impl_->S) return;
  std::unique_ptr<TSession> S = std::move(impl_->S);
  impl_->OpenId = 0;
  Impl::Shutdown(*S);
}

bool TSerialLink::WritePort(const void* Buffer, std::uint16_t Count) {
  try {
    TSession* S = impl_->S.get();
    if (!S) return false;
    std::vector<std::uint8_t> Packet;
    if (Count > 0) {
      if (!Buffer) return false;
      const auto* B = static_cast<const std::uint8_t*>(Buffer);
      Packet.assign(B, B + Count);
    }
    {
      std::lock_guard<std::mutex> Lock(S->M);
      if (S->WriteFailed) return false;
      if (Count == 0) return true;  // accepted, nothing to send
      S->Queue.push_back(std::move(Packet));
    }
    S->Cv.notify_one();
    return true;
  } catch (...) {
    return false;
  }
}
