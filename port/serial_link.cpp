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
//  - The reader waits in ppoll on the port and the stop eventfd (which also
//    carries the owner's kicks): with no time limit before a chunk's first
//    byte (so no wake-ups while idle), then until ReadInterval has passed
//    since the last byte, unless the owner holds chunks back (ChunksHeld).
//    When too many bytes are in flight it waits on TFlow's condition
//    variable instead.
//  - The writer waits on the session's condition variable for a packet, and
//    while the port takes no more in poll on the port and the stop eventfd,
//    so a peer that never reads cannot hold ClosePort.
//
// Chunks. Received bytes gather until ReadInterval ms pass with no further
// byte (measured on CLOCK_MONOTONIC) or 2048 bytes have come; then a copy is
// posted. A wait that ends early is only a wait: the clock, not the end of
// the wait, decides that the quiet was long enough, and no chunk is ever
// empty. While the owner holds chunks back, a chunk's end is found when the
// next byte comes later than ReadInterval after the last, or by the owner's
// thread when it ends the hold (ChunksHeld posts a chunk quiet long enough;
// one not yet quiet gets the reader kicked, to wait for its end as usual) or
// runs the held chunks and holds on (PostQuietChunk: the same post, no kick):
// the chunk being collected is shared with that thread under chunkM, and
// the reader reads into it with `reading` set, so it is never taken half
// read. When reading fails the partial chunk is still delivered, posted
// before the hang-up notice; when the link is closed it is dropped. Chunks
// may take a way of their own to the main thread (the second poster), so
// that the owner can hold them back while notices still run; they then keep
// their order among themselves only.
//
// Back-pressure. At most kMaxBytesInFlight (256 KiB) received bytes are on
// their way in chunks; before a chunk that could pass it the reader stops
// reading and the bytes wait in the tty and the device. The main thread may
// hold chunks back in turn (the console's delivery of lines to its pane
// does, on the chunks' own way, while it gathers or much text waits), so
// the bound reaches from the tty to the screen.
//
// Writes told. Each packet of WritePort's is reported once the writer is
// done with it (OnWriteDone, posted: written whole, or its write failed); one
// still queued, or cut short, when the port closes is handed back by
// ClosePort instead. The owner's Period tags chunks and reports alike.
//
// A close, in order: stop (flag, condition variables, the eventfd), drop
// what the port still holds (on a tty a flush both ways, else close may wait
// up to 30 s to drain unsent output), join both threads, then give the port
// back (a tty flushed again, since the writer may have written after the
// first flush, and its line settings and exclusive flag restored).
//
// The port (transport.h). The threads read, write and wait through one
// TTransport whatever the port is: a tty, a TCP socket (tcp://), or Telnet
// over a socket (rfc2217://), since poll and non-blocking reads and writes
// work alike on all of them. What the port sends first (Telnet's options)
// is queued for the writer at open; answers it owes its peer on reading go
// to the writer too; WritePort encodes a packet as it queues it. No write
// raises SIGPIPE. Exclusive access and the line settings are the port's.

#include "serial_link.h"

#include "fd_io.h"
#include "link_texts.h"
#include "serial_link_testing.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// A packet for the writer: its bytes as they go on the wire, and for one of
// WritePort's, the bytes as given, whose outcome is reported.
struct TOutPacket {
  std::vector<std::uint8_t> wire;
  std::vector<std::uint8_t> given;
  bool reported = false;
};

// One open period of the link: the port and what its threads share.
struct TSession {
  std::unique_ptr<TTransport> port;
  int fd = -1;  // port's descriptor, to wait on
  // A semaphore eventfd: a count for each time the owner kicks the reader
  // (its wait must change), and one that stays once ClosePort asks the
  // threads to stop (stopping set first). The reader takes a kick's count
  // only, so a stop stays readable for both threads.
  int stopFd = -1;
  std::atomic<bool> stopping{false};
  std::int64_t intervalNs = 0;
  std::uint64_t id = 0;
  std::uint64_t period = 0;  // the owner's tag (TSerialLink::Period)
  std::weak_ptr<TSerialLink*> alive;
  const TSerialLink::TPoster* poster = nullptr;
  const TSerialLink::TPoster* chunkPoster = nullptr;  // the chunks' way, maybe the same

  std::mutex m;
  std::condition_variable cv;
  std::deque<TOutPacket> queue;  // packets not yet handed to the writer, or handed back
  bool stop = false;
  bool writeFailed = false;
  std::atomic<bool> hangupRaised{false};
  std::shared_ptr<TFlow> flow;

  // The chunk being collected, shared with the owner's thread (ChunksHeld).
  std::mutex chunkM;
  std::uint8_t chunk[kMaxChunk];
  std::size_t len = 0;
  std::int64_t last = 0;  // when its last byte came (NowNs)
  bool reading = false;   // the reader adds to it outside chunkM
  bool held = false;      // the owner holds posted chunks back
  bool lost = false;      // the owner's hand-over failed: reading ends

  std::thread reader, writer;
};

}  // namespace

struct TSerialLink::Impl {
  TPoster poster;
  TPoster chunkPoster;  // empty: chunks go through poster
  // Posted tasks hold a weak reference, so a task that outlives its link does nothing.
  std::shared_ptr<TSerialLink*> alive;
  std::shared_ptr<TFlow> flow = std::make_shared<TFlow>();
  std::unique_ptr<TSession> session;  // set while open
  bool chunksHeld = false;            // ChunksHeld's last word
  std::uint64_t openId = 0;           // id of the open session, 0 when closed
  std::uint64_t lastId = 0;
  std::optional<std::uint64_t> receiving;  // the Period of the chunk being raised

  // Marks the period of the chunk being raised; a modal box inside a handler
  // may raise another within, so the outer one's is put back after.
  class TReceiving {
   public:
    TReceiving(Impl& impl, std::uint64_t period)
        : impl_(impl), saved_(std::exchange(impl.receiving, period)) {}
    ~TReceiving() { impl_.receiving = saved_; }
    TReceiving(const TReceiving&) = delete;
    TReceiving& operator=(const TReceiving&) = delete;

   private:
    Impl& impl_;
    std::optional<std::uint64_t> saved_;
  };

  static bool Post(TSession& s, std::function<void()> task) {
    try {
      (*s.poster)(std::move(task));
      return true;
    } catch (...) {
      return false;
    }
  }
  static bool PostChunk(TSession& s, std::function<void()> task) {
    try {
      (*s.chunkPoster)(std::move(task));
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
      return PostChunk(
          s, [w = s.alive, period = s.period, copy = std::move(copy), credit = std::move(credit)] {
            auto p = w.lock();
            if (!p) return;
            TSerialLink* l = *p;
            auto handler = l->OnReceiveData;  // a handler may replace itself
            TReceiving receiving(*l->impl_, period);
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

  // Reads what the port has; answers it owes its peer go to the writer.
  static std::ptrdiff_t Read(TSession& s, std::uint8_t* data, std::size_t len) {
    TTransportBytes reply;
    const std::ptrdiff_t n = s.port->Read(data, len, reply);
    if (!reply.empty()) {
      try {
        std::lock_guard<std::mutex> lock(s.m);
        if (!s.writeFailed) s.queue.push_back({std::move(reply), {}, false});
      } catch (...) {
        // no memory for the answer: the peer goes without it
      }
      s.cv.notify_one();
    }
    return n;
  }

  // Waits until a whole chunk more fits in flight; false when stopping.
  static bool WaitForRoom(TSession& s) {
    std::unique_lock<std::mutex> lock(s.flow->m);
    s.flow->cv.wait(
        lock, [&] { return s.flow->stop || s.flow->inFlight + kMaxChunk <= kMaxBytesInFlight; });
    return !s.flow->stop;
  }

  // Posts the chunk collected; chunkM held. False when the hand-over failed:
  // the chunk is lost.
  static bool DeliverChunk(TSession& s) {
    const bool ok = Deliver(s, s.chunk, s.len);
    s.len = 0;
    return ok;
  }

  // The owner's thread, chunkM held, a chunk collected and not being read
  // into: posts it if it has been quiet for the interval. False when the
  // hand-over failed (the chunk is lost, and so is the link's reading).
  static bool PostIfQuiet(TSession& s) {
    if (NowNs() - s.last < s.intervalNs || DeliverChunk(s)) return true;
    s.lost = true;
    return false;
  }

  // Makes the reader wait afresh: one count on the eventfd.
  static void Kick(TSession& s) {
    std::uint64_t one = 1;
    (void)WriteFd(s.stopFd, &one, sizeof one);
  }

  static void ReadLoop(TSession& s) {
    for (;;) {
      bool timed = false;      // the wait ends when the chunk's quiet does
      bool unwatched = false;  // a chunk waits but its quiet is not watched
      timespec ts;
      {
        std::lock_guard<std::mutex> lock(s.chunkM);
        if (s.lost) break;
        unwatched = s.len > 0 && s.held;
        timed = s.len > 0 && !s.held;
        if (timed) {
          std::int64_t left = s.last + s.intervalNs - NowNs();
          if (left < 0) left = 0;
          ts.tv_sec = static_cast<time_t>(left / 1000000000);
          ts.tv_nsec = static_cast<long>(left % 1000000000);
        }
      }
      // Two descriptors, not more: each one polled costs every wait.
      pollfd p[2] = {{s.fd, POLLIN, 0}, {s.stopFd, POLLIN, 0}};
      int r = readerPoll.load(std::memory_order_relaxed)(p, 2, timed ? &ts : nullptr, nullptr);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) {
        if (s.stopping) return;  // a chunk still being collected is dropped
        std::uint64_t count;
        (void)ReadFd(s.stopFd, &count, sizeof count);  // a kick: one count
      }
      if (r == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
        // Only real quiet ends a chunk: a wait may end before its time.
        bool delivered = false;
        {
          std::lock_guard<std::mutex> lock(s.chunkM);
          if (s.len > 0 && NowNs() - s.last >= s.intervalNs) {
            if (!DeliverChunk(s)) break;  // the chunk whose hand-over failed is lost
            delivered = true;
          }
        }
        if (delivered && !WaitForRoom(s)) return;
        continue;
      }
      short ev = p[0].revents;
      if (ev & POLLNVAL) break;
      if (ev & POLLIN) {
        std::size_t off;
        {
          std::lock_guard<std::mutex> lock(s.chunkM);
          s.reading = true;
          off = s.len;
        }
        // A new chunk starts only when a whole one more fits in flight.
        if (off == 0 && !WaitForRoom(s)) return;
        const std::ptrdiff_t n = Read(s, s.chunk + off, kMaxChunk - off);
        bool delivered = false;
        {
          std::lock_guard<std::mutex> lock(s.chunkM);
          s.reading = false;
          if (n > 0) {
            const std::int64_t now = NowNs();
            if (off > 0 && unwatched && now - s.last >= s.intervalNs) {
              // The quiet that ended the chunk before passed unwatched.
              if (!DeliverChunk(s)) break;
              std::memmove(s.chunk, s.chunk + off, static_cast<std::size_t>(n));
              delivered = true;
              off = 0;
            }
            s.len = off + static_cast<std::size_t>(n);
            s.last = now;
            if (s.len == kMaxChunk) {
              if (!DeliverChunk(s)) break;
              delivered = true;
            }
          }
        }
        if (delivered && !WaitForRoom(s)) return;
        if (n >= 0) continue;  // 0: nothing for the device this time
        break;                 // end of file, hang-up, or another read error
      }
      if (ev & (POLLHUP | POLLERR)) break;
    }
    // Reading failed: what was already received still reaches the program.
    {
      std::lock_guard<std::mutex> lock(s.chunkM);
      s.reading = false;
      if (s.len > 0) DeliverChunk(s);
    }
    RaiseHangup(s);
  }

  // Reports what became of a packet of WritePort's to the main thread.
  static void Report(TSession& s, TOutPacket& out, bool written, const std::string& failure) {
    if (!out.reported) return;
    try {
      TSerialLink::TWriteOutcome outcome{s.period, std::move(out.given), written, failure};
      Post(s, [w = s.alive, outcome = std::move(outcome)] {
        auto p = w.lock();
        if (!p) return;
        TSerialLink* l = *p;
        auto handler = l->OnWriteDone;
        if (handler) handler(l, outcome);
      });
    } catch (...) {
      // no memory for the report: the packet's outcome goes untold
    }
  }

  // Writes one packet whole; false when the port failed (failure says why),
  // and when stopping.
  static bool WriteAll(TSession& s, const std::vector<std::uint8_t>& packet, bool& stopping,
                       std::string& failure) {
    std::size_t off = 0;
    while (off < packet.size()) {
      const std::ptrdiff_t n = s.port->Write(packet.data() + off, packet.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        // Wait for room, or for ClosePort: a peer that never reads cannot hold us.
        pollfd p[2] = {{s.fd, POLLOUT, 0}, {s.stopFd, POLLIN, 0}};
        if (PollFds(p, 2, -1) < 0) {
          failure = std::strerror(errno);
          return false;
        }
        if (p[1].revents) {
          stopping = true;
          return false;
        }
        if (p[0].revents & POLLOUT) continue;
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          failure = "the line hung up";
          return false;
        }
        continue;
      }
      failure = std::strerror(errno);
      return false;
    }
    return true;
  }

  static void WriteLoop(TSession& s) {
    for (;;) {
      TOutPacket packet;
      {
        std::unique_lock<std::mutex> lock(s.m);
        s.cv.wait(lock, [&] { return s.stop || !s.queue.empty(); });
        if (s.stop) return;
        packet = std::move(s.queue.front());
        s.queue.pop_front();
      }
      bool stopping = false;
      std::string failure;
      if (WriteAll(s, packet.wire, stopping, failure)) {
        Report(s, packet, true, {});
        continue;
      }
      if (stopping) {
        // Not gone out whole: ClosePort hands it back with the rest.
        std::lock_guard<std::mutex> lock(s.m);
        try {
          s.queue.push_front(std::move(packet));
        } catch (...) {
        }
        return;
      }
      std::deque<TOutPacket> behind;
      {
        std::lock_guard<std::mutex> lock(s.m);
        s.writeFailed = true;  // WritePort refuses from now on
        behind.swap(s.queue);
      }
      Report(s, packet, false, failure);
      for (TOutPacket& p : behind) Report(s, p, false, failure);
      RaiseHangup(s);
      return;
    }
  }

  // Stops and joins whatever threads run, then releases the port; appends
  // WritePort's packets not gone out whole to unsent, if given. Never throws.
  static void Shutdown(TSession& s, TSerialLink::TPackets* unsent = nullptr) {
    {
      std::lock_guard<std::mutex> lock(s.m);
      s.stop = true;  // the writer takes no further packet
    }
    s.cv.notify_all();
    if (s.flow) {
      {
        std::lock_guard<std::mutex> lock(s.flow->m);
        s.flow->stop = true;
      }
      s.flow->cv.notify_all();
    }
    s.stopping = true;
    if (s.stopFd >= 0) {
      std::uint64_t one = 1;
      (void)WriteFd(s.stopFd, &one, sizeof one);
    }
    if (s.port) s.port->DropUnsent();
    try {
      if (s.reader.joinable()) s.reader.join();
      if (s.writer.joinable()) s.writer.join();
    } catch (...) {
    }
    for (TOutPacket& p : s.queue) {  // unsent output is dropped
      if (!p.reported || !unsent) continue;
      try {
        unsent->push_back(std::move(p.given));
      } catch (...) {
      }
    }
    s.queue.clear();
    s.port.reset();  // gives it back; a tty flushed again, as the writer may have written since
    CloseFd(s.stopFd);
  }
};

TSerialLink::TSerialLink(TPoster postToMainThread, TPoster postChunks)
    : impl_(std::make_unique<Impl>()) {
  impl_->poster = std::move(postToMainThread);
  impl_->chunkPoster = std::move(postChunks);
  impl_->alive = std::make_shared<TSerialLink*>(this);
}

TSerialLink::~TSerialLink() { ClosePort(); }

bool TSerialLink::OpenPort() {
  if (impl_->session) throw ESerialError(kAlreadyOpen);
  return OpenPort(OpenTransport(CommPort, BaudRate, Bits));
}

bool TSerialLink::OpenPort(std::unique_ptr<TTransport> port) {
  if (impl_->session) throw ESerialError(kAlreadyOpen);
  if (!port) return false;

  std::unique_ptr<TSession> s;
  try {
    s = std::make_unique<TSession>();
    s->fd = port->Fd();
    TTransportBytes opening = port->Opening();
    if (!opening.empty()) s->queue.push_back({std::move(opening), {}, false});
  } catch (...) {
    return false;  // no memory: the port is given back as it goes
  }
  s->port = std::move(port);

  s->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (s->stopFd < 0) return false;  // the session gives the port back
  s->held = impl_->chunksHeld;
  std::int64_t interval = ReadInterval < 0 ? 0 : ReadInterval;
  s->intervalNs = interval * 1000000;
  s->id = ++impl_->lastId;
  s->period = Period;
  s->alive = impl_->alive;
  s->poster = &impl_->poster;
  s->chunkPoster = impl_->chunkPoster ? &impl_->chunkPoster : &impl_->poster;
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
  TPackets unsent;
  ClosePort(unsent);
}

void TSerialLink::ClosePort(TPackets& unsent) {
  if (!impl_->session) return;
  std::unique_ptr<TSession> s = std::move(impl_->session);
  impl_->openId = 0;
  const std::int64_t asked = NowNs();
  Impl::Shutdown(*s, &unsent);
  // A chunk already quiet when the close was asked is a chunk received, as
  // the reader would have posted it had it been watching (chunks held back).
  // The threads have ended: the chunk is this thread's alone.
  if (s->len > 0 && asked - s->last >= s->intervalNs) Impl::DeliverChunk(*s);
}

std::uint64_t TSerialLink::ReceivedPeriod() const {
  if (impl_->receiving) return *impl_->receiving;
  return impl_->session ? impl_->session->period : 0;
}

bool TSerialLink::WritePort(const void* Buffer, std::uint16_t Count) {
  try {
    TSession* s = impl_->session.get();
    if (!s) return false;
    TOutPacket packet;
    if (Count > 0) {
      if (!Buffer) return false;
      const auto* bytes = static_cast<const std::uint8_t*>(Buffer);
      s->port->Encode(bytes, Count, packet.wire);
      packet.given.assign(bytes, bytes + Count);
      packet.reported = true;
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

void TSerialLink::ChunksHeld(bool held) {
  impl_->chunksHeld = held;
  TSession* s = impl_->session.get();
  if (!s) return;
  bool kick = false;
  {
    std::lock_guard<std::mutex> lock(s->chunkM);
    s->held = held;
    if (!held && s->len > 0 && !s->reading) {
      Impl::PostIfQuiet(*s);
      // A chunk left waits for its quiet with no end to the reader's wait;
      // a loss ends reading.
      kick = s->len > 0 || s->lost;
    }
  }
  if (kick) Impl::Kick(*s);
}

void TSerialLink::PostQuietChunk() {
  TSession* s = impl_->session.get();
  if (!s) return;
  bool lost = false;
  {
    std::lock_guard<std::mutex> lock(s->chunkM);
    if (s->len > 0 && !s->reading) lost = !Impl::PostIfQuiet(*s);
  }
  if (lost) Impl::Kick(*s);  // reading ends
}

void SetReaderPoll(TReaderPoll poll) { readerPoll = poll ? poll : &::ppoll; }
