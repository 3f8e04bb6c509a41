// Holders of a port that the link must see: a flock, the tty's exclusive
// flag, a UUCP lock file of a live process. A refused open holds nothing and
// leaves the holder as it was.

#include "link_fixture.h"
#include "link_texts.h"
#include "uucp_lock.h"

#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using namespace link_texts;

// The table test plants its lock files in this system directory because OpenPort is given no
// directory to search, whereas HeldByUucpLock takes a list and can be pointed at a temporary one.
const char* const kLockDir = "/run/lock";
// Used both as user id and as group id when a child gives up root.
constexpr uid_t kNobody = 65534;

// The message OpenPort raised, "" when it returned true, "false" when false.
std::string OpenResult(TSerialLink& link) {
  try {
    return link.OpenPort() ? "" : "false";
  } catch (const ESerialError& e) {
    return e.what();
  }
}

// The flag belongs to the tty, not to a descriptor, so the test's own slave descriptor shows a
// flag set through any other one. A failed ioctl reads as "not exclusive".
bool IsExclusive(int fd) {
  int exclusive = 0;
  return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// A file that cannot be opened gives "". WriteLock never reports success with empty content, so a
// lock file that was removed shows up as a mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What a child process does with the port before it reports ready.
enum class TChildRole {
  kNone,
  kSleep,                  // holds nothing; only its pid matters
  kFlock,                  // opens the port and takes a flock
  kExclusive,              // opens the port and sets the exclusive flag, as root
  kExclusiveUnprivileged,  // the same after dropping to an unprivileged user
};

// A child process that stays until the test lets it go. Only async-signal-safe
// calls in the child, and a bounded wait, so nothing can hang.
class THolderProcess {
 public:
  // Blocks until the child has reported, so a flock or flag is already in place when the
  // constructor returns. If a pipe or the fork fails, pid_ stays negative and ready_ false, and
  // Leave has no child to wait for.
  THolderProcess(TChildRole role, const std::string& path) {
    int ready[2], quit[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(quit, O_CLOEXEC) != 0) {
      ::close(ready[0]), ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    // The child must drop its own copy of quit's write end, or it would never see the hangup that
    // tells it to go.
    if (pid_ == 0) {
      ::close(quit[1]);
      ::close(ready[0]);
      char ok = RunChild(role, path.c_str()) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // Nothing is ever written to this pipe: the poll ends when the parent closes its end or
      // dies, or after 30 s. Then _exit skips the exit handlers and stream buffers copied from the
      // test program.
      pollfd p{quit[0], POLLIN, 0};
      ::poll(&p, 1, 30000);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(quit[0]);
    quit_ = quit[1];
    char ok = 0;
    // The parent has closed its write end of ready, so a child that dies before reporting gives a
    // read of 0 and ready_ stays false, instead of a wait without end.
    if (pid_ > 0 && ::read(ready[0], &ok, 1) == 1) ready_ = ok == 'y';
    ::close(ready[0]);
  }
  ~THolderProcess() { Leave(); }
  THolderProcess(const THolderProcess&) = delete;
  THolderProcess& operator=(const THolderProcess&) = delete;

  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }

  // The close has to come first, since it is what ends the child; waiting first would last the
  // full 30 s. Once waitpid returns, the child's descriptors are closed and its flock is released.
  // A second call does nothing.
  void Leave() {
    if (quit_ >= 0) ::close(quit_);
    quit_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static bool RunChild(TChildRole role, const char* path) {
    if (role == TChildRole::kSleep) return true;
    // The descriptor is deliberately left open on return: a flock lasts only as long as its open
    // file description, so it must live until the child exits.
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    switch (role) {
      case TChildRole::kFlock:
        return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      case TChildRole::kExclusiveUnprivileged:
        // The port is already open, so its permissions no longer matter after the drop. Groups go
        // first and the user id last, because without root the process could not change its groups
        // any more. A caller that is not root is used as it is.
        if (::getuid() == 0) {
          gid_t none[1] = {kNobody};
          if (::setgroups(1, none) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
              ::setresuid(kNobody, kNobody, kNobody) != 0 || ::geteuid() != kNobody) {
            return false;
          }
        }
        return ::ioctl(fd, TIOCEXCL) == 0;
      case TChildRole::kExclusive:
        return ::ioctl(fd, TIOCEXCL) == 0;
      default:
        return false;
    }
  }

  pid_t pid_ = -1;
  int quit_ = -1;
  bool ready_ = false;
};

// The pid of a process that has ended and been reaped.
pid_t DeadPid() {
  // The wait matters: an ended child that is not reaped keeps its pid, and a liveness check by
  // signal would still find it.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The kinds vary three things: whose pid is written, text or four raw bytes, and whether the name
// holds the whole device path or only its last part.
enum class TLockFile { kNone, kAsciiLive, kBinaryLive, kLastComponentLive, kAsciiDead, kOwnPid };

struct THolderCase {
  const char* name;
  TChildRole child;
  TLockFile lock;
  bool flagHere;  // the test sets the exclusive flag on its own descriptor
  bool needsRoot;
  bool refused;
};

// Without this, a failing case would be printed as raw bytes of the struct.
void PrintTo(const THolderCase& c, std::ostream* os) { *os << c.name; }

class Holders : public ::testing::TestWithParam<THolderCase> {
 protected:
  TMainQueue main_;
  // The slave end stays open for the whole test, so the flag can be read, set and cleared even
  // while new opens are refused.
  TPty pty_{TSlaveEnd::kKeptOpen};
  TSerialLink link_{main_.Poster()};
  // Set only once WriteLock has created the file itself, so TearDown cannot remove a lock that was
  // there before.
  std::string lockPath_;

  void SetUp() override {
    ASSERT_GE(pty_.Master(), 0) << "no pseudo-terminal";
    link_.CommPort = pty_.SlavePath();
  }
  void TearDown() override {
    link_.ClosePort();
    if (!lockPath_.empty()) ::unlink(lockPath_.c_str());
  }

  // Writes a lock file for the pty as another program would; "" when the
  // lock directory takes no files here.
  std::string WriteLock(TLockFile kind, pid_t livePid) {
    std::string device = pty_.SlavePath().substr(std::strlen("/dev/"));  // "pts/N"
    // For /dev/pts/3 the device is "pts/3", which gives LCK..pts_3, or LCK..3 for
    // kLastComponentLive.
    std::string name = device;
    std::replace(name.begin(), name.end(), '/', '_');
    if (kind == TLockFile::kLastComponentLive) name = device.substr(device.rfind('/') + 1);
    pid_t pid = kind == TLockFile::kAsciiDead ? DeadPid()
                : kind == TLockFile::kOwnPid  ? ::getpid()
                                              : livePid;
    std::string content;
    if (kind == TLockFile::kBinaryLive) {
      std::int32_t binary = pid;
      content.assign(reinterpret_cast<const char*>(&binary), sizeof binary);
    } else {
      char text[16];
      // Pid 1234 becomes six spaces, the digits and a newline: 11 characters, which fit with the
      // terminating null.
      std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
      content = text;
    }
    std::string path = std::string(kLockDir) + "/LCK.." + name;
    // O_EXCL makes an existing lock file an error, so another program's lock is neither
    // overwritten nor, with lockPath_ still empty, deleted later.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return "";
    lockPath_ = path;
    bool whole =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return whole ? content : "";
  }
};

// The last two rows are the ones that must open: a lock naming a dead process or this very one is
// no obstacle.
INSTANTIATE_TEST_SUITE_P(
    Table, Holders,
    ::testing::Values(
        THolderCase{"Flock", TChildRole::kFlock, TLockFile::kNone, false, false, true},
        THolderCase{"ExclusiveFlagOfAnUnprivilegedUser", TChildRole::kExclusiveUnprivileged,
                    TLockFile::kNone, false, false, true},
        THolderCase{"ExclusiveFlagOfRoot", TChildRole::kExclusive, TLockFile::kNone, false, true,
                    true},
        THolderCase{"ExclusiveFlagInThisProcess", TChildRole::kNone, TLockFile::kNone, true, false,
                    true},
        THolderCase{"LockFileAscii", TChildRole::kSleep, TLockFile::kAsciiLive, false, false, true},
        THolderCase{"LockFileBinary", TChildRole::kSleep, TLockFile::kBinaryLive, false, false,
                    true},
        THolderCase{"LockFileByLastComponent", TChildRole::kSleep, TLockFile::kLastComponentLive,
                    false, false, true},
        THolderCase{"StaleLockFile", TChildRole::kNone, TLockFile::kAsciiDead, false, false, false},
        THolderCase{"LockFileOfThisProcess", TChildRole::kNone, TLockFile::kOwnPid, false, false,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(Holders, RefusedOpenHoldsNothingAndLeavesTheHolderAsItWas) {
  const THolderCase& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "the holder must run as root";

  // The child has to open the port before the test sets its own flag below, as an exclusive tty
  // refuses further opens by unprivileged processes.
  THolderProcess holder(c.child, pty_.SlavePath());
  if (c.child != TChildRole::kNone) {
    ASSERT_TRUE(holder.Ready()) << "the holder did not start";
  }
  if (c.flagHere) {
    ASSERT_EQ(::ioctl(pty_.Slave(), TIOCEXCL), 0);
  }
  std::string lockContent;
  if (c.lock != TLockFile::kNone) {
    lockContent = WriteLock(c.lock, holder.Pid());
    if (lockContent.empty()) GTEST_SKIP() << kLockDir << " takes no lock files here";
  }
  const bool flagBefore = IsExclusive(pty_.Slave());

  // Counted after the holder's pipe exists, so that only descriptors left by the refused open can
  // change the number.
  int fds = OpenFdCount();
  std::string result = OpenResult(link_);
  if (!c.refused) {
    EXPECT_EQ(result, "");
    link_.ClosePort();
    EXPECT_EQ(ReadFile(lockPath_), lockContent) << "a stale lock stays as found";
    return;
  }
  EXPECT_EQ(result, kOpenFailed);
  EXPECT_EQ(OpenFdCount(), fds) << "nothing held";

  // The holder is as it was.
  EXPECT_EQ(IsExclusive(pty_.Slave()), flagBefore);
  if (c.child == TChildRole::kFlock) {
    // A flock conflicts between separate open file descriptions, so a fresh open is needed to find
    // out whether the child's lock still stands.
    int probe = ::open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the holder's flock is gone";
    ::close(probe);
  }
  if (!lockPath_.empty()) {
    EXPECT_EQ(ReadFile(lockPath_), lockContent);
  }

  // Once the holder lets go, the port opens.
  if (c.flagHere || c.child == TChildRole::kExclusive ||
      c.child == TChildRole::kExclusiveUnprivileged) {
    ASSERT_EQ(::ioctl(pty_.Slave(), TIOCNXCL), 0);  // the flag outlives its setter's descriptor
  }
  holder.Leave();
  if (!lockPath_.empty()) ::unlink(lockPath_.c_str());
  // The same link object is used again, which also shows that a refusal leaves it able to open.
  EXPECT_EQ(OpenResult(link_), "");
}

TEST(ExclusiveFlag, OursIsClearedOnCloseAndAnothersIsNeverTouched) {
  TMainQueue main;
  TPty pty{TSlaveEnd::kKeptOpen};
  ASSERT_GE(pty.Master(), 0);
  TSerialLink link(main.Poster()), other(main.Poster());
  link.CommPort = other.CommPort = pty.SlavePath();

  ASSERT_EQ(OpenResult(link), "");
  EXPECT_TRUE(IsExclusive(pty.Slave()));
  // A refused link must not clear the flag of the link that holds the port.
  EXPECT_EQ(OpenResult(other), kOpenFailed);
  EXPECT_TRUE(IsExclusive(pty.Slave()));
  link.ClosePort();
  // The test's slave descriptor has kept the tty alive, so the flag is gone because the link
  // cleared it, not because the last close reset the tty.
  EXPECT_FALSE(IsExclusive(pty.Slave()));
}

// ---- lock file names and contents -------------------------------------------

TEST(UucpLock, NamesForADevice) {
  using TNames = std::vector<std::string>;
  EXPECT_EQ(UucpLockNames("/dev/ttyUSB0"), TNames{"LCK..ttyUSB0"});
  // A device in a subdirectory of /dev has two possible names, and a lock under either one counts.
  EXPECT_EQ(UucpLockNames("/dev/pts/3"), (TNames{"LCK..pts_3", "LCK..3"}));
  EXPECT_EQ(UucpLockNames("/tmp/ports/COM1"), TNames{"LCK..COM1"});
}

// A result of 0 stands for "no usable pid". Length alone cannot tell the formats apart: "1234" is
// four bytes, like a binary pid, yet must be read as digits.
TEST(UucpLock, PidFromContent) {
  const std::int32_t binary = 4321;
  const struct {
    const char* name;
    std::string content;
    pid_t pid;
  } rows[] = {
      {"hdb", "      1234\n", 1234},
      {"bare digits", "1234", 1234},
      {"no newline, padded", "  77  ", 77},
      {"binary", std::string(reinterpret_cast<const char*>(&binary), 4), 4321},
      {"empty", "", 0},
      {"zero", "         0\n", 0},
      {"negative", "-5\n", 0},
      {"text after the pid", "1234 tio\n", 0},
      {"too large", "99999999999\n", 0},
      {"binary negative", std::string("\xff\xff\xff\xff", 4), 0},
      {"garbage", "hello world", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(UucpLockPid(row.content), row.pid);
  }
}

TEST(UucpLock, OnlyALiveOtherProcessHolds) {
  TTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  // The path can be empty because a kSleep child never opens it.
  THolderProcess live(TChildRole::kSleep, "");
  ASSERT_TRUE(live.Ready());
  // Each call replaces the whole file, and the temporary stream is closed at the end of the
  // statement, so the content is on disk before HeldByUucpLock reads it.
  auto write = [&](const std::string& content) {
    std::ofstream(dir.Path() + "/LCK..ttyUSB7", std::ios::binary | std::ios::trunc) << content;
  };
  const struct {
    const char* name;
    std::string content;
    bool held;
  } rows[] = {
      {"live", std::to_string(live.Pid()) + "\n", true},
      {"dead", std::to_string(DeadPid()) + "\n", false},
      {"this process", std::to_string(::getpid()) + "\n", false},
      {"init, alive and another user's to a non-root caller", "1\n", true},
      {"empty", "", false},
      {"garbled", "locked\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write(row.content);
    EXPECT_EQ(HeldByUucpLock("/dev/ttyUSB7", {dir.Path()}), row.held);
  }
  ::unlink((dir.Path() + "/LCK..ttyUSB7").c_str());
  EXPECT_FALSE(HeldByUucpLock("/dev/ttyUSB7", {dir.Path()})) << "no lock file";
}

}  // namespace
