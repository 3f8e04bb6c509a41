#include "sim_server.h"

#include "fd_io.h"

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

// What may wait for a line, scheduled or due and unsent: replies beyond it
// are dropped and said so, whether the reader is slow or the sender fast
// (with --split-ms each reply holds the next one back, so a client that
// sends faster than that would otherwise grow the schedule without end).
constexpr std::size_t kMaxPendingOutput = 64 * 1024;

}  // namespace

TSimulator::TSimulator(const TOptions& options, const TTerminal& terminal, const TTcpPort& tcp)
    : options_(options),
      projector_(options.projector),
      listener_(tcp.listener),
      slave_(terminal.slave),
      slavePath_(terminal.slavePath) {
  lines_[kPty].fd = terminal.master;
  lines_[kTcp].tag = " (tcp)";
  if (terminal.master < 0) return;
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) Die("inotify: " + ErrnoText());
  watch_ = inotify_add_watch(inotify_, slavePath_.c_str(), IN_OPEN | IN_CLOSE);
  if (watch_ < 0) Die("cannot watch " + slavePath_ + ": " + ErrnoText());
}

void TSimulator::Schedule(int line, const TBytes& reply, std::int64_t now) {
  TLine& l = lines_[line];
  if (l.queued + l.out.size() + reply.size() > kMaxPendingOutput) {
    Log(now, "tx " + Hex(reply) + " (dropped: 64 KiB of replies wait already)" + l.tag);
    return;
  }
  l.queued += reply.size();
  // Replies leave in the order of their frames, whatever the timing options.
  const std::int64_t due = std::max(now + options_.replyDelayMs, lastDue_);
  if (options_.splitMs && reply.size() > 1) {
    const auto half = static_cast<std::ptrdiff_t>(reply.size() / 2);
    queue_.push_back({line, due, TBytes(reply.begin(), reply.begin() + half), *options_.splitMs});
    queue_.push_back({line, due + *options_.splitMs, TBytes(reply.begin() + half, reply.end())});
    lastDue_ = due + *options_.splitMs;
  } else {
    queue_.push_back({line, due, reply});
    lastDue_ = due;
  }
}

void TSimulator::Flush(int line, std::int64_t now) {
  TLine& l = lines_[line];
  while (!l.out.empty()) {
    const ssize_t n = WriteFd(l.fd, l.out.data(), l.out.size());  // SIGPIPE is ignored
    if (n > 0) {
      l.out.erase(l.out.begin(), l.out.begin() + n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // wait for POLLOUT
    Log(now, "write failed (" + ErrnoText() + "), " + std::to_string(l.out.size()) + " bytes lost" +
                 l.tag);
    l.out.clear();
  }
}

// Whether anyone hears what is sent on the line.
bool TSimulator::Hears(int line) const {
  return line == kPty ? openers_ > 0 : lines_[kTcp].fd >= 0;
}

void TSimulator::OnAccept(std::int64_t now) {
  for (;;) {
    const int fd = AcceptClient(listener_);
    if (fd < 0) return;
    // One client at a time, as a projector's LAN port takes: another is
    // accepted and closed at once, so it reads the end of the stream rather
    // than waiting unanswered in the backlog.
    if (lines_[kTcp].fd >= 0) {
      close(fd);
      Log(now, "tcp client refused: one at a time");
      continue;
    }
    lines_[kTcp].fd = fd;
    Log(now, "tcp client connected");
  }
}

void TSimulator::DropClient(std::int64_t now, const std::string& why) {
  TLine& l = lines_[kTcp];
  if (l.fd < 0) return;
  close(l.fd);
  l.fd = -1;
  l.out.clear();
  l.queued = 0;
  l.parser = TFrameParser();
  Log(now, "tcp client " + why);
  // Replies still due to this client leave with it: the next client asked
  // for none of them.
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->line != kTcp) {
      ++it;
      continue;
    }
    Log(now, "tx " + Hex(it->bytes) + " (lost: the client left)" + l.tag);
    it = queue_.erase(it);
  }
}

void TSimulator::AdvanceProjector(std::int64_t now) {
  if (projector_.Advance(now)) Log(now, std::string("state ") + Name(projector_.State()));
}

void TSimulator::OnTimers(std::int64_t now) {
  for (TLine& l : lines_) {
    for (const TParseEvent& e : l.parser.Expire(now))
      Log(now, "drop " + Hex(e.bytes) + " (incomplete frame)" + l.tag);
  }
  AdvanceProjector(now);
  while (!queue_.empty() && queue_.front().due <= now) {
    TBytes& b = queue_.front().bytes;
    TLine& l = lines_[queue_.front().line];
    l.queued -= b.size();
    if (!Hears(queue_.front().line)) {
      Log(now, "tx " + Hex(b) + " (lost: the port is not open)" + l.tag);
    } else if (l.out.size() + b.size() > kMaxPendingOutput) {
      Log(now, "tx " + Hex(b) + " (dropped: nobody reads the line)" + l.tag);
    } else {
      Log(now, "tx " + Hex(b) + l.tag);
      l.out.insert(l.out.end(), b.begin(), b.end());
    }
    const std::int64_t gap = queue_.front().gapToNext;
    queue_.pop_front();
    // The gap counts from when the first part really went out, even if it was late.
    if (gap >= 0 && !queue_.empty()) queue_.front().due = std::max(queue_.front().due, now + gap);
  }
  if (lines_[kPty].fd >= 0) Flush(kPty, now);
  if (lines_[kTcp].fd >= 0) Flush(kTcp, now);
}

void TSimulator::OnInput(int line, std::int64_t now) {
  std::uint8_t buf[4096];
  TLine& l = lines_[line];
  for (;;) {
    const ssize_t n = ReadFd(l.fd, buf, sizeof buf);
    if (line == kTcp && (n == 0 || (n < 0 && errno != EAGAIN))) {
      DropClient(now, n == 0 ? "left" : "lost (" + ErrnoText() + ")");
      return;
    }
    if (n <= 0) return;  // EAGAIN, or EIO which the hang-up path handles
    now = MonoMs();
    for (const TParseEvent& e : l.parser.Feed(buf, static_cast<std::size_t>(n), now)) {
      switch (e.kind) {
        case TParseEvent::kSkipped:
          Log(now, "skip " + Hex(e.bytes) + l.tag);
          break;
        case TParseEvent::kDropped:
          Log(now, "drop " + Hex(e.bytes) + " (incomplete frame)" + l.tag);
          break;
        case TParseEvent::kBadChecksum:
          Log(now, "rx " + Hex(e.bytes) + " (bad checksum, ignored)" + l.tag);
          break;
        case TParseEvent::kFrame: {
          AdvanceProjector(now);
          const TPowerState was = projector_.State();
          const auto reply = projector_.Handle(e.bytes, now);
          Log(now, "rx " + Hex(e.bytes) + (reply ? "" : " (busy, no reply)") + l.tag);
          if (projector_.State() != was) Log(now, std::string("state ") + Name(projector_.State()));
          if (reply) Schedule(line, *reply, now);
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
  for (const TLine& l : lines_) consider(l.parser.Deadline());
  consider(projector_.Deadline());
  if (!queue_.empty()) consider(queue_.front().due);
  if (masterPausedUntil_ > now) consider(masterPausedUntil_);
  if (next < 0) return -1;
  return static_cast<int>(std::clamp<std::int64_t>(next - now, 0, 1000000));
}

int TSimulator::Run(int stopFd) {
  const int master = lines_[kPty].fd;
  for (;;) {
    std::int64_t now = MonoMs();
    if (master >= 0) OnOpenClose(now);  // a console that just left gets no more bytes
    OnTimers(now);
    TLine& tcp = lines_[kTcp];
    // Entries with fd -1 are left out by poll.
    pollfd fds[6] = {{stopFd, POLLIN, 0},
                     {inotify_, POLLIN, 0},
                     {masterPausedUntil_ > now ? -1 : master, POLLIN, 0},
                     {listener_, POLLIN, 0},
                     {tcp.fd, POLLIN, 0}};
    if (!lines_[kPty].out.empty()) fds[2].events |= POLLOUT;
    if (!tcp.out.empty()) fds[4].events |= POLLOUT;
    if (PollFds(fds, 5, Timeout(now)) < 0) Die("poll: " + ErrnoText());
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
    if (fds[2].revents & POLLIN) OnInput(kPty, now);
    if (fds[2].revents & POLLOUT) Flush(kPty, now);
    if ((fds[2].revents & (POLLHUP | POLLERR)) && !(fds[2].revents & POLLIN)) ReopenSlave(now);
    if (fds[4].revents & (POLLIN | POLLHUP | POLLERR)) OnInput(kTcp, now);
    if (tcp.fd >= 0 && (fds[4].revents & POLLOUT)) Flush(kTcp, now);
    if (fds[3].revents & POLLIN) OnAccept(now);
  }
}

}  // namespace pjsim
