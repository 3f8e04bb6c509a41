// pjsim: a simulated projector on a pseudo-terminal.
// One thread, one poll loop; timers are poll time-outs, so an idle
// simulator never wakes up.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "sim_options.h"
#include "sim_protocol.h"

namespace {

using namespace pjsim;

constexpr std::size_t kMaxPendingOutput = 64 * 1024;

std::int64_t MonoMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t g_start_ms = 0;

void Log(std::int64_t now_ms, const std::string& what) {
  const std::int64_t t = now_ms - g_start_ms;
  std::printf("%" PRId64 ".%03" PRId64 " %s\n", t / 1000, t % 1000, what.c_str());
  std::fflush(stdout);
}

// Raw, byte-transparent line at 19200 8N1, as a projector's port would be.
void MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B19200);
  cfsetospeed(&t, B19200);
  tcsetattr(fd, TCSANOW, &t);
}

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "pjsim: %s\n", msg.c_str());
  std::exit(1);
}

std::string Errno() { return std::strerror(errno); }

struct Pending {
  std::int64_t due;
  Bytes bytes;
  std::int64_t gap_to_next =
      -1;  // first part of a split reply: the second waits this long after it
};

class Simulator {
 public:
  Simulator(const Options& o, int master, std::string slave_path)
      : opt_(o), projector_(o.projector), master_(master), slave_path_(std::move(slave_path)) {}

  // Holds the slave open (and starts watching who else opens it).
  void HoldSlave(int fd);
  int Run(int sigfd);

 private:
  void OnInput(std::int64_t now);
  void OnTimers(std::int64_t now);
  void Schedule(const Bytes& reply, std::int64_t now);
  void Flush(std::int64_t now);
  void ReopenSlave(std::int64_t now);
  void OnOpenClose(std::int64_t now);
  void AdvanceProjector(std::int64_t now);
  int Timeout(std::int64_t now) const;

  Options opt_;
  FrameParser parser_;
  Projector projector_;
  int master_;
  int slave_ = -1;  // held open so the master survives every close by a console
  std::string slave_path_;
  // Openers of the slave other than us, from open/close notifications: what
  // the projector sends while nobody has the port open is lost, as on a real
  // line, instead of waiting in the terminal for the next opener.
  int inotify_ = -1;
  int watch_ = -1;
  int openers_ = 0;
  std::deque<Pending> queue_;
  Bytes out_;  // due bytes not yet accepted by the terminal
  std::int64_t last_due_ = 0;
  std::int64_t master_paused_until_ = 0;  // after a hang-up that could not be undone at once
};

void Simulator::Schedule(const Bytes& reply, std::int64_t now) {
  // Replies leave in the order of their frames, whatever the timing options.
  const std::int64_t due = std::max(now + opt_.reply_delay_ms, last_due_);
  if (opt_.split_ms && reply.size() > 1) {
    const auto half = static_cast<std::ptrdiff_t>(reply.size() / 2);
    queue_.push_back({due, Bytes(reply.begin(), reply.begin() + half), *opt_.split_ms});
    queue_.push_back({due + *opt_.split_ms, Bytes(reply.begin() + half, reply.end())});
    last_due_ = due + *opt_.split_ms;
  } else {
    queue_.push_back({due, reply});
    last_due_ = due;
  }
}

void Simulator::Flush(std::int64_t now) {
  while (!out_.empty()) {
    const ssize_t n = write(master_, out_.data(), out_.size());
    if (n > 0) {
      out_.erase(out_.begin(), out_.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // wait for POLLOUT
    Log(now, "write failed (" + Errno() + "), " + std::to_string(out_.size()) + " bytes lost");
    out_.clear();
  }
}

void Simulator::AdvanceProjector(std::int64_t now) {
  if (projector_.Advance(now)) Log(now, std::string("state ") + Name(projector_.State()));
}

void Simulator::OnTimers(std::int64_t now) {
  for (const ParseEvent& e : parser_.Expire(now))
    Log(now, "drop " + Hex(e.bytes) + " (incomplete frame)");
  AdvanceProjector(now);
  while (!queue_.empty() && queue_.front().due <= now) {
    Bytes& b = queue_.front().bytes;
    if (openers_ == 0) {
      Log(now, "tx " + Hex(b) + " (lost: the port is not open)");
    } else if (out_.size() + b.size() > kMaxPendingOutput) {
      Log(now, "tx " + Hex(b) + " (dropped: nobody reads the line)");
    } else {
      Log(now, "tx " + Hex(b));
      out_.insert(out_.end(), b.begin(), b.end());
    }
    const std::int64_t gap = queue_.front().gap_to_next;
    queue_.pop_front();
    // The gap counts from when the first part really went out, even if it was late.
    if (gap >= 0 && !queue_.empty()) queue_.front().due = std::max(queue_.front().due, now + gap);
  }
  Flush(now);
}

void Simulator::OnInput(std::int64_t now) {
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN, or EIO which the hang-up path handles
    now = MonoMs();
    for (const ParseEvent& e : parser_.Feed(buf, static_cast<std::size_t>(n), now)) {
      switch (e.kind) {
        case ParseEvent::Skipped:
          Log(now, "skip " + Hex(e.bytes));
          break;
        case ParseEvent::Dropped:
          Log(now, "drop " + Hex(e.bytes) + " (incomplete frame)");
          break;
        case ParseEvent::BadChecksum:
          Log(now, "rx " + Hex(e.bytes) + " (bad checksum, ignored)");
          break;
        case ParseEvent::Frame: {
          AdvanceProjector(now);
          const PowerState was = projector_.State();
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

void Simulator::HoldSlave(int fd) {
  slave_ = fd;
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) Die("inotify: " + Errno());
  watch_ = inotify_add_watch(inotify_, slave_path_.c_str(), IN_OPEN | IN_CLOSE);
  if (watch_ < 0) Die("cannot watch " + slave_path_ + ": " + Errno());
}

void Simulator::OnOpenClose(std::int64_t now) {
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
        // Bytes sent after the last opener left must not greet the next one.
        if (openers_ == 0) tcflush(slave_, TCIFLUSH);
      }
    }
  }
  // A console that died holding the port left the terminal exclusive, and the
  // terminal lives on with us: without this no later console could open it.
  if (closed && openers_ == 0 && slave_ >= 0) ioctl(slave_, TIOCNXCL);
  for (const char* what : log) Log(now, what);
}

void Simulator::ReopenSlave(std::int64_t now) {
  // Only a forced hang-up (vhangup) can get here, since we hold the slave.
  // Our own open is not one of the openers we count.
  if (watch_ >= 0) inotify_rm_watch(inotify_, watch_);
  if (slave_ >= 0) close(slave_);
  slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  OnOpenClose(now);
  watch_ = inotify_add_watch(inotify_, slave_path_.c_str(), IN_OPEN | IN_CLOSE);
  if (slave_ >= 0) {
    MakeRaw(slave_);
    Log(now, "line hung up; reopened");
  } else {
    master_paused_until_ = now + 200;
  }
}

int Simulator::Timeout(std::int64_t now) const {
  std::int64_t next = -1;
  auto consider = [&](std::optional<std::int64_t> t) {
    if (t && (next < 0 || *t < next)) next = *t;
  };
  consider(parser_.Deadline());
  consider(projector_.Deadline());
  if (!queue_.empty()) consider(queue_.front().due);
  if (master_paused_until_ > now) consider(master_paused_until_);
  if (next < 0) return -1;
  return static_cast<int>(std::clamp<std::int64_t>(next - now, 0, 1000000));
}

int Simulator::Run(int sigfd) {
  for (;;) {
    std::int64_t now = MonoMs();
    OnOpenClose(now);  // a console that just left gets no more bytes
    OnTimers(now);
    pollfd fds[3] = {{sigfd, POLLIN, 0}, {inotify_, POLLIN, 0}, {master_, POLLIN, 0}};
    if (!out_.empty()) fds[2].events |= POLLOUT;
    const nfds_t nfds = master_paused_until_ > now ? 2 : 3;
    const int r = poll(fds, nfds, Timeout(now));
    if (r < 0) {
      if (errno == EINTR) continue;
      Die("poll: " + Errno());
    }
    now = MonoMs();
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      if (read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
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

std::string PortDirTemplate() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  return base + "/pjsim.XXXXXX";
}

}  // namespace

int main(int argc, char** argv) {
  const ParsedOptions parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.what == ParsedOptions::Error) {
    std::fprintf(stderr, "pjsim: %s (see pjsim --help)\n", parsed.error.c_str());
    return 2;
  }
  if (parsed.what == ParsedOptions::Help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  const Options& opt = parsed.options;
  g_start_ms = MonoMs();
  signal(SIGPIPE, SIG_IGN);  // a closed log reader must not kill the projector

  // A shell starts background jobs with SIGINT ignored; the demo stops us
  // with it, so take it back. An ignored SIGHUP (nohup) is respected.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // A blocked signal is queued even when ignored, so leave SIGHUP out then.
  struct sigaction hup {};
  if (sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) sigaddset(&stop, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int sigfd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) Die("signalfd: " + Errno());

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) Die("cannot create a pseudo-terminal: " + Errno());
  if (grantpt(master) != 0 || unlockpt(master) != 0)
    Die("cannot unlock the pseudo-terminal: " + Errno());
  char pts[128];
  if (ptsname_r(master, pts, sizeof pts) != 0) Die("ptsname: " + Errno());
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  MakeRaw(master);

  Simulator sim(opt, master, pts);
  const int slave = open(pts, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) Die(std::string("cannot open ") + pts + ": " + Errno());
  MakeRaw(slave);  // so the first opener already finds a clean line
  sim.HoldSlave(slave);

  std::string dir = opt.port_dir;
  bool made_dir = false;
  if (dir.empty()) {
    std::string tmpl = PortDirTemplate();
    if (!mkdtemp(tmpl.data())) Die("cannot create a port directory: " + Errno());
    dir = tmpl;
    made_dir = true;
  }
  const std::string link = dir + "/" + opt.name;
  auto cleanup_dir = [&] {
    if (made_dir) rmdir(dir.c_str());
  };

  struct stat st {};
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      cleanup_dir();
      Die("refusing to replace " + link + ": it is not a symbolic link");
    }
    // A stale link from an earlier run: replace it in one step.
    const std::string tmp = dir + "/." + opt.name + ".pjsim-" + std::to_string(getpid());
    unlink(tmp.c_str());
    if (symlink(pts, tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
      const std::string e = Errno();
      unlink(tmp.c_str());
      Die("cannot link " + link + ": " + e);
    }
  } else if (symlink(pts, link.c_str()) != 0) {
    const std::string e = Errno();
    cleanup_dir();
    Die("cannot link " + link + ": " + e);
  }

  std::printf("%s\n", dir.c_str());
  std::fflush(stdout);
  Log(g_start_ms, opt.name + " -> " + pts + ", projector in standby");

  const int rc = sim.Run(sigfd);

  // Remove the link only while it is still ours.
  char target[256];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n >= 0) {
    target[n] = '\0';
    if (std::strcmp(target, pts) == 0) unlink(link.c_str());
  }
  cleanup_dir();
  return rc;
}
