#include "sim_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "sim_log.h"

namespace pjsim {

namespace {

constexpr std::size_t kMaxPendingOutput = 64 * 1024;

}  // namespace

TSimulator::TSimulator(const TOptions& options, const TTerminal& terminal)
    : options_(options),
      projector_(options.projector),
      master_(terminal.master),
      slave_(terminal.slave),
      slavePath_(terminal.slavePath) {
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) Die("inotify: " + ErrnoText());
  watch_ = inotify_add_watch(inotify_, slavePath_.c_str(), IN_OPEN | IN_CLOSE);
  if (watch_ < 0) Die("cannot watch " + slavePath_ + ": " + ErrnoText());
}

void TSimulator::Schedule(const TBytes& reply, std::int64_t now) {
  // Replies leave in the order of their frames, whatever the timing options.
  const std::int64_t due = std::max(now + options_.replyDelayMs, lastDue_);
  if (options_.splitMs && reply.size() > 1) {
    const auto half = static_cast<std::ptrdiff_t>(reply.size() / 2);
    queue_.push_back({due, TBytes(reply.begin(), reply.begin() + half), *options_.splitMs});
    queue_.push_back({due + *options_.splitMs, TBytes(reply.begin() + half, reply.end())});
    lastDue_ = due + *options_.splitMs;
  } else {
    queue_.push_back({due, reply});
    lastDue_ = due;
  }
}

void TSimulator::Flush(std::int64_t now) {
  while (!out_.empty()) {
    const ssize_t n = write(master_, out_.data(), out_.size());
    if (n > 0) {
      out_.erase(out_.begin(), out_.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // wait for POLLOUT
    Log(now, "write failed (" + ErrnoText() + "), " + std::to_string(out_.size()) + " bytes lost");
    out_.clear();
  }
}

void TSimulator::AdvanceProjector(std::int64_t now) {
  if (projector_.Advance(now)) Log(now, std::string("state ") + Name(projector_.State()));
}

void TSimulator::OnTimers(std::int64_t now) {
  for (const TParseEvent& e : parser_.Expire(now))
    Log(now, "drop " + Hex(e.bytes) + " (incomplete frame)");
  AdvanceProjector(now);
  while (!queue_.empty() && queue_.front().due <= now) {
    TBytes& b = queue_.front().bytes;
    if (openers_ == 0) {
      Log(now, "tx " + Hex(b) + " (lost: the port is not open)");
    } else if (out_.size() + b.size() > kMaxPendingOutput) {
      Log(now, "tx " + Hex(b) + " (dropped: nobody reads the line)");
    } else {
      Log(now, "tx " + Hex(b));
      out_.insert(out_.end(), b.begin(), b.end());
    }
    const std::int64_t gap = queue_.front().gapToNext;
    queue_.pop_front();
    // The gap counts from when the first part really went out, even if it was late.
    if (gap >= 0 && !queue_.empty()) queue_.front().due = std::max(queue_.front().due, now + gap);
  }
  Flush(now);
}

void TSimulator::OnInput(std::int64_t now) {
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN, or EIO which the hang-up path handles
    now = MonoMs();
    for (const TParseEvent& e : parser_.Feed(buf, static_cast<std::size_t>(n), now)) {
      switch (e.kind) {
        case TParseEvent::kSkipped:
          Log(now, "skip " + Hex(e.bytes));
          break;
        case TParseEvent::kDropped:
          Log(now, "drop " + Hex(e.bytes) + " (incomplete frame)");
          break;
        case TParseEvent::kBadChecksum:
          Log(now, "rx " + Hex(e.bytes) + " (bad checksum, ignored)");
          break;
        case TParseEvent::kFrame: {
          AdvanceProjector(now);
          const TPowerState was = projector_.State();
          const auto reply = projector_.Handle(e.bytes[1], now);
          Log(now, "rx " + Hex(e.bytes) + (reply ? "" : " (busy, no reply)"));
          if (projector_.State() != was) Log(now, std::string("state ") + Name(projector_.State()));
          if (reply) Schedule(*reply, now);
          break;
        }
      }
    }
  }
}

void TSimulator::OnOpenClose(std::int64_t now) {
  alignas(inotify_event) char buf[4096];
  bool closed = false;
  std::vector<const char*> log;  // written once the line is settled
  for (;;) {
    const ssize_t n = read(inotify_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
      i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        openers_ = 1;  // count lost: rather deliver than drop
      } else if (ev->mask & IN_OPEN) {
        ++openers_;
        log.push_back("port opened");
      } else if (ev->mask & IN_CLOSE) {
        openers_ = std::max(0, openers_ - 1);
        closed = true;
        log.push_back("port closed");
        // TBytes sent after the last opener left must not greet the next one.
        if (openers_ == 0) tcflush(slave_, TCIFLUSH);
      }
    }
  }
  // A console that died holding the port left the terminal exclusive, and the
  // terminal lives on with us: without this no later console could open it.
  if (closed && openers_ == 0 && slave_ >= 0) ioctl(slave_, TIOCNXCL);
  for (const char* what : log) Log(now, what);
}

void TSimulator::ReopenSlave(std::int64_t now) {
  // Only a forced hang-up (vhangup) can get here, since we hold the slave.
  // Our own open is not one of the openers we count.
  if (watch_ >= 0) inotify_rm_watch(inotify_, watch_);
  if (slave_ >= 0) close(slave_);
  slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  OnOpenClose(now);
  watch_ = inotify_add_watch(inotify_, slavePath_.c_str(), IN_OPEN | IN_CLOSE);
  if (slave_ >= 0) {
    MakeRaw(slave_);
    Log(now, "line hung up; reopened");
  } else {
    masterPausedUntil_ = now + 200;
  }
}

int TSimulator::Timeout(std::int64_t now) const {
  std::int64_t next = -1;
  auto consider = [&](std::optional<std::int64_t> t) {
    if (t && (next < 0 || *t < next)) next = *t;
  };
  consider(parser_.Deadline());
  consider(projector_.Deadline());
  if (!queue_.empty()) consider(queue_.front().due);
  if (masterPausedUntil_ > now) consider(masterPausedUntil_);
  if (next < 0) return -1;
  return static_cast<int>(std::clamp<std::int64_t>(next - now, 0, 1000000));
}

int TSimulator::Run(int stopFd) {
  for (;;) {
    std::int64_t now = MonoMs();
    OnOpenClose(now);  // a console that just left gets no more bytes
    OnTimers(now);
    pollfd fds[3] = {{stopFd, POLLIN, 0}, {inotify_, POLLIN, 0}, {master_, POLLIN, 0}};
    if (!out_.empty()) fds[2].events |= POLLOUT;
    const nfds_t nfds = masterPausedUntil_ > now ? 2 : 3;
    const int r = poll(fds, nfds, Timeout(now));
    if (r < 0) {
      if (errno == EINTR) continue;
      Die("poll: " + ErrnoText());
    }
    now = MonoMs();
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      if (read(stopFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        Log(now, std::string("stopping on ") + sigdescr_np(static_cast<int>(si.ssi_signo)));
      }
      return 0;
    }
    // Opens and closes first: a frame read below was sent after them.
    if (fds[1].revents & POLLIN) OnOpenClose(now);
    if (nfds < 3) continue;
    if (fds[2].revents & POLLIN) OnInput(now);
    if (fds[2].revents & POLLOUT) Flush(now);
    if ((fds[2].revents & (POLLHUP | POLLERR)) && !(fds[2].revents & POLLIN)) ReopenSlave(now);
  }
}

}  // namespace pjsim
