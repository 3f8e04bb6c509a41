// The session record's writer: its lines, its size bound and kept file, a
// queue that fills, files that cannot be written, and the file's life beside
// a clean-up, logrotate, a second console and links.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fd_io.h"
#include "session_log.h"
#include "session_record.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Failures as the writer reports them.
struct TFailures {
  std::mutex mutex;
  std::vector<std::string> messages;
  TSessionLog::TFailure Sink() {
    return [this](const std::string& m) {
      std::lock_guard lock(mutex);
      messages.push_back(m);
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

TSessionEvent Received(int n) {
  TSessionEvent e;
  e.time = std::chrono::system_clock::now();
  e.port = "COM1";
  e.what = "received";
  e.bytes = {0x22, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  e.meaning = "event " + std::to_string(n);
  return e;
}

// Events whose lines all have one length: "event 000042".
TSessionEvent Numbered(int n) {
  TSessionEvent e = Received(n);
  char meaning[32];
  std::snprintf(meaning, sizeof meaning, "event %06d", n);
  e.meaning = meaning;
  return e;
}

// The number of a line Numbered() made; -1 for any other line.
int NumberOf(const TRecordLine& line) {
  if (line.size() != kRecordFields || line[kMeaning].rfind("event ", 0) != 0) return -1;
  return std::atoi(line[kMeaning].c_str() + 6);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The numbers of a file's event lines, in order.
std::vector<int> Numbers(const std::vector<TRecordLine>& lines) {
  std::vector<int> out;
  for (const auto& l : lines) {
    if (NumberOf(l) >= 0) out.push_back(NumberOf(l));
  }
  return out;
}

// first, first + 1, ..., last
bool IsRun(const std::vector<int>& numbers, int first, int last) {
  if (static_cast<int>(numbers.size()) != last - first + 1) return false;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] != first + static_cast<int>(i)) return false;
  }
  return true;
}

TEST(SessionLog, LineIsTabSplitLocalTimeToTheMillisecondPidPeriodPortWhatHexMeaning) {
  const std::string pid = std::to_string(::getpid());
  TSessionEvent e;
  e.time = std::chrono::system_clock::from_time_t(0) + 1234567ms;
  e.period = 7;
  e.port = "COM1";
  e.what = "received";
  e.bytes = {0xA2, 0x12, 0x01, 0x60, 0x02, 0x02, 0x0D, 0x26};
  e.meaning = "refused SOUND MUTE ON:\tthe power\nis off";
  const std::string line = SessionLogLine(e);
  ASSERT_EQ(line.back(), '\n');
  const std::string tail = line.substr(23);
  EXPECT_EQ(tail,
            "\t" + pid +
                "\t7\tCOM1\treceived\tA2 12 01 60 02 02 0D 26\trefused SOUND MUTE ON: the power "
                "is off\n");
  EXPECT_TRUE(IsRecordTime(line.substr(0, 23))) << line;
  EXPECT_EQ(line.substr(19, 4), ".567");

  // An event without a period, bytes or meaning keeps its seven fields.
  TSessionEvent opened{e.time, 0, "COM3", "opened", {}, {}};
  EXPECT_EQ(SessionLogLine(opened).substr(23), "\t" + pid + "\t\tCOM3\topened\t\t\n");
}

TEST(SessionLog, PastTheBoundTheFileStartsAfreshAndThePreviousIsKept) {
  TTempDir dir;
  const std::string path = dir.Path() + "/session.log";
  const std::uint64_t bound = 1000;
  const std::size_t lineSize = SessionLogLine(Received(0)).size();
  TFailures failures;
  {
    TSessionLog log(path, bound, failures.Sink());
    for (int i = 0; i < 100; ++i) {
      log.Record(Received(i));
      if (i % 7 == 0) {
        ASSERT_TRUE(log.Drain());  // bounds met inside and across batches
      }
    }
    ASSERT_TRUE(log.Drain());
  }
  EXPECT_EQ(failures.Count(), 0u);
  ASSERT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_LE(std::filesystem::file_size(path), bound);
  EXPECT_LE(std::filesystem::file_size(path + ".1"), bound);
  EXPECT_GT(std::filesystem::file_size(path + ".1"), bound - lineSize);
  // The kept file and the new one hold the newest events, in order, none lost between.
  std::vector<TRecordLine> lines = ReadRecord(path + ".1");
  for (const auto& l : ReadRecord(path)) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].size(), std::size_t{kRecordFields});
    EXPECT_EQ(lines[i][kMeaning], "event " + std::to_string(100 - lines.size() + i));
  }

  // A new session appends to the file, its size so far counted.
  const auto before = std::filesystem::file_size(path);
  {
    TSessionLog log(path, bound, failures.Sink());
    log.Record(Received(100));
  }
  EXPECT_EQ(std::filesystem::file_size(path), before + SessionLogLine(Received(100)).size());
}

TEST(SessionLog, AFullQueueDropsCountsAndSaysSoAtTheGap) {
  TTempDir dir;
  const std::string path = dir.Path() + "/session.log";
  TFailures failures;
  TSessionLog log(path, TSessionLog::kDefaultMaxBytes, failures.Sink(), 4);
  ASSERT_TRUE(log.Drain());
  log.HoldForTesting();
  for (int i = 0; i < 10; ++i) log.Record(Received(i));  // returns with the writer held
  EXPECT_EQ(log.Dropped(), 6u);
  log.ReleaseForTesting();
  ASSERT_TRUE(log.Drain());
  log.Record(Received(10));
  ASSERT_TRUE(log.Drain());
  const auto lines = ReadRecord(path);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3][kMeaning], "event 3");
  EXPECT_EQ(lines[4][kWhat], "dropped");
  EXPECT_EQ(lines[4][kMeaning], "6 events not recorded: the record fell behind");
  EXPECT_EQ(lines[5][kMeaning], "event 10");
  EXPECT_EQ(failures.Count(), 0u);
}

TEST(SessionLog, DropsAtTheEndAreSaidWhenTheRecordCloses) {
  TTempDir dir;
  const std::string path = dir.Path() + "/session.log";
  {
    TSessionLog log(path, TSessionLog::kDefaultMaxBytes, {}, 2);
    log.HoldForTesting();
    for (int i = 0; i < 5; ++i) log.Record(Received(i));
  }
  const auto lines = ReadRecord(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2][kMeaning], "3 events not recorded: the record fell behind");
}

// Places no file can be: each fails once, and later events are ignored.
TEST(SessionLog, AFileThatCannotBeOpenedFailsOnce) {
  TTempDir dir;
  std::filesystem::create_directory(dir.Path() + "/a-directory");
  for (const std::string& path : {dir.Path() + "/no/such/dir/session.log",
                                  dir.Path() + "/a-directory", std::string("/proc/version")}) {
    TFailures failures;
    TSessionLog log(path, TSessionLog::kDefaultMaxBytes, failures.Sink());
    for (int i = 0; i < 20; ++i) log.Record(Received(i));
    ASSERT_TRUE(log.Drain()) << path;
    log.Record(Received(20));
    ASSERT_TRUE(log.Drain()) << path;
    EXPECT_TRUE(log.Failed()) << path;
    ASSERT_EQ(failures.Count(), 1u) << path;
    EXPECT_NE(failures.messages[0].find(path), std::string::npos) << failures.messages[0];
  }
}

// A file size limit stands in for a disk that fills.
class SizeLimit {
 public:
  explicit SizeLimit(rlim_t bytes) {
    old_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~SizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_;
};

TEST(SessionLog, ADiskThatFillsEndsTheRecordWithOneFailure) {
  TTempDir dir;
  const std::string path = dir.Path() + "/session.log";
  TFailures failures;
  {
    SizeLimit limit(4096);
    TSessionLog log(path, TSessionLog::kDefaultMaxBytes, failures.Sink());
    for (int i = 0; i < 500; ++i) {
      log.Record(Received(i));
      if (i % 50 == 0) {
        ASSERT_TRUE(log.Drain());
      }
    }
    ASSERT_TRUE(log.Drain());
    EXPECT_TRUE(log.Failed());
  }
  ASSERT_EQ(failures.Count(), 1u);
  EXPECT_NE(failures.messages[0].find("File too large"), std::string::npos) << failures.messages[0];
  EXPECT_LE(std::filesystem::file_size(path), 4096u);
  // The line the limit cut is taken off again: every line is whole.
  const std::string text = ReadFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  for (const auto& line : ReadRecord(path)) EXPECT_EQ(line.size(), std::size_t{kRecordFields});
}

// A real full disk: a 16 KiB tmpfs in a mount namespace of this process's
// own (root only; skipped elsewhere).
TEST(SessionLog, AFullDiskEndsTheRecordWithOneFailure) {
  TTempDir dir;
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  const std::string path = dir.Path() + "/session.log";
  TFailures failures;
  {
    TSessionLog log(path, TSessionLog::kDefaultMaxBytes, failures.Sink());
    for (int i = 0; i < 2000; ++i) {
      log.Record(Received(i));
      if (i % 100 == 0) {
        ASSERT_TRUE(log.Drain());
      }
    }
    ASSERT_TRUE(log.Drain());
    EXPECT_TRUE(log.Failed());
  }
  umount(dir.Path().c_str());
  ASSERT_EQ(failures.Count(), 1u);
  EXPECT_NE(failures.messages[0].find("No space left on device"), std::string::npos)
      << failures.messages[0];
}

// A clean-up that takes the file away under two consoles recording into it:
// what was written before stays in the file taken away, nothing is written
// there once the writer comes to its next write, and the record goes on in a
// new file at the name that says so once.
struct TTakeAway {
  const char* name;
  std::function<void(const std::string& path)> act;  // leaves the old file at path + ".old"
};

TEST(SessionLog, AFileTakenAwayIsLeftAndTheRecordGoesOnInANewFileThatSaysSoOnce) {
  const TTakeAway cases[] = {
      {"removed",
       [](const std::string& path) {
         // A link keeps the removed file's text readable for the test.
         ASSERT_EQ(::link(path.c_str(), (path + ".old").c_str()), 0);
         ASSERT_EQ(::unlink(path.c_str()), 0);
       }},
      {"renamed",
       [](const std::string& path) {
         ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0);
       }},
  };
  for (const TTakeAway& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    const std::string path = dir.Path() + "/session.log";
    TFailures failures;
    TSessionLog first(path, TSessionLog::kDefaultMaxBytes, failures.Sink());
    TSessionLog second(path, TSessionLog::kDefaultMaxBytes, failures.Sink());
    for (int i = 0; i < 20; ++i) {
      (i % 2 == 0 ? first : second).Record(Numbered(i));
      ASSERT_TRUE((i % 2 == 0 ? first : second).Drain());
    }
    c.act(path);
    for (int i = 20; i < 40; ++i) {
      (i % 2 == 0 ? first : second).Record(Numbered(i));
      ASSERT_TRUE((i % 2 == 0 ? first : second).Drain());
    }
    EXPECT_TRUE(IsRun(Numbers(ReadRecord(path + ".old")), 0, 19));
    const auto lines = ReadRecord(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0][kWhat], "reopened");
    EXPECT_EQ(lines[0][kMeaning],
              "the record's file was renamed or removed; the record goes on in a new file");
    const auto whats = RecordWhats(lines);
    EXPECT_EQ(std::count(whats.begin(), whats.end(), "reopened"), 1);
    EXPECT_TRUE(IsRun(Numbers(lines), 20, 39));
    EXPECT_EQ(failures.Count(), 0u);
  }
}

// Debian's logrotate, run on the record with a configuration and a state
// file of the test's own; its status.
int RunLogrotate(const TTempDir& dir, const std::string& path, const std::string& directive) {
  const std::string conf = dir.Path() + "/logrotate.conf";
  std::ofstream(conf) << "\"" << path << "\" {\n  rotate 1\n  missingok\n  " << directive
                      << "\n}\n";
  const std::string state = dir.Path() + "/logrotate.state";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/sbin/logrotate", "logrotate", "-f", "-s", state.c_str(), conf.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveLogrotate() { return ::access("/usr/sbin/logrotate", X_OK) == 0; }

#define REQUIRE_LOGROTATE()                                                            \
  do {                                                                                 \
    if (!HaveLogrotate()) {                                                            \
      if (::getenv("CI") != nullptr) FAIL() << "/usr/sbin/logrotate is not installed"; \
      GTEST_SKIP() << "/usr/sbin/logrotate is not installed";                          \
    }                                                                                  \
  } while (false)

// logrotate's usual rename with `create`, and its `copytruncate`, while the
// console goes on recording. With create nothing is lost; copytruncate may
// lose what is written between its copy and its truncation (its documented
// window), but never writes an event twice, and leaves no line cut in FILE.
struct TLogrotateCase {
  const char* directive;
  bool lossless;
  bool saysReopened;
};

TEST(SessionLog, LogrotateWhileEventsKeepComingLeavesEachEventOnceInFileOrFileDot1) {
  REQUIRE_LOGROTATE();
  for (const TLogrotateCase& c :
       {TLogrotateCase{"create", true, true}, TLogrotateCase{"copytruncate", false, false}}) {
    SCOPED_TRACE(c.directive);
    TTempDir dir;
    const std::string path = dir.Path() + "/session.log";
    TFailures failures;
    TSessionLog log(path, TSessionLog::kDefaultMaxBytes, failures.Sink());
    std::atomic<bool> rotated{false};
    std::atomic<int> recorded{0};
    std::thread console([&] {
      // Until logrotate is done, then a few more.
      int tail = 0;
      for (int i = 0; tail < 50; ++i) {
        log.Record(Numbered(i));
        recorded = i + 1;
        if (rotated) ++tail;
        std::this_thread::sleep_for(200us);
      }
    });
    while (recorded < 100) std::this_thread::sleep_for(1ms);
    const int status = RunLogrotate(dir, path, c.directive);
    rotated = true;
    console.join();
    ASSERT_TRUE(log.Drain());
    ASSERT_EQ(status, 0);
    EXPECT_EQ(failures.Count(), 0u);

    const auto kept = Numbers(ReadRecord(path + ".1"));
    const auto lines = ReadRecord(path);
    const auto now = Numbers(lines);
    // With `create`, logrotate may find the name already taken by the file
    // the console opened there at once after the rename; it moves that one
    // aside as NAME-DATE.backup (and says so) before creating its own. What
    // the console wrote there in between is kept in that file.
    std::vector<int> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      if (entry.path().extension() != ".backup") continue;
      const auto numbers = Numbers(ReadRecord(entry.path().string()));
      aside.insert(aside.end(), numbers.begin(), numbers.end());
    }
    for (const auto& line : lines) EXPECT_EQ(line.size(), std::size_t{kRecordFields});
    ASSERT_FALSE(kept.empty());
    ASSERT_FALSE(now.empty());
    EXPECT_TRUE(IsRun(kept, 0, kept.back()));
    EXPECT_TRUE(IsRun(now, now.front(), recorded - 1));
    if (c.lossless) {
      // Each event once, in order: the old file, then what was set aside.
      if (!aside.empty()) {
        EXPECT_TRUE(IsRun(aside, kept.back() + 1, now.front() - 1));
      }
      EXPECT_EQ(now.front(), kept.back() + 1 + static_cast<int>(aside.size()));
    } else {
      EXPECT_GT(now.front(), kept.back());
    }
    const auto whats = RecordWhats(lines);
    EXPECT_EQ(std::count(whats.begin(), whats.end(), "reopened"), c.saysReopened ? 1 : 0);
    if (c.saysReopened) {
      EXPECT_EQ(whats[0], "reopened");
    }
  }
}

// The size that decides a rotation is the file's own: after copytruncate
// emptied it, the bound is counted from the empty file.
TEST(SessionLog, AfterCopytruncateTheBoundIsCountedFromTheTruncatedFile) {
  REQUIRE_LOGROTATE();
  TTempDir dir;
  const std::string path = dir.Path() + "/session.log";
  const std::uint64_t lineSize = SessionLogLine(Numbered(0)).size();
  TSessionLog log(path, 40 * lineSize, {});
  for (int i = 0; i < 30; ++i) log.Record(Numbered(i));
  ASSERT_TRUE(log.Drain());
  ASSERT_EQ(RunLogrotate(dir, path, "copytruncate"), 0);
  ASSERT_EQ(std::filesystem::file_size(path), 0u);
  for (int i = 30; i < 60; ++i) log.Record(Numbered(i));
  ASSERT_TRUE(log.Drain());
  // 30 lines in an empty file: no rotation yet, logrotate's copy still kept.
  EXPECT_TRUE(IsRun(Numbers(ReadRecord(path + ".1")), 0, 29));
  EXPECT_TRUE(IsRun(Numbers(ReadRecord(path)), 30, 59));
  for (int i = 60; i < 75; ++i) log.Record(Numbered(i));
  ASSERT_TRUE(log.Drain());
  // The 41st line starts the file afresh.
  EXPECT_TRUE(IsRun(Numbers(ReadRecord(path + ".1")), 30, 69));
  EXPECT_TRUE(IsRun(Numbers(ReadRecord(path)), 70, 74));
}

// Two consoles (processes) on one file with a small bound: they rotate one
// at a time at the file's real size, and FILE.1 + FILE hold the newest lines
// of both, whole, none twice, none missing once a writer's lines start.
TEST(SessionLog, TwoConsolesOnOneFileRotateOneAtATimeAndKeepTheNewestLinesOfBoth) {
  TTempDir dir;
  const std::string path = dir.Path() + "/session.log";
  const std::uint64_t bound = 40 * SessionLogLine(Numbered(0)).size();
  constexpr int kEvents = 400;  // each, then kTail more once both are through
  constexpr int kTail = 10;
  int start[2];
  int done[2];
  int go[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = true;
      char byte = 1;
      {
        TSessionLog log(path, bound, [&ok](const std::string&) { ok = false; });
        ok = ::read(start[0], &byte, 1) == 1 && ok;
        for (int i = 0; i < kEvents + kTail; ++i) {
          if (i == kEvents) {
            // The last lines of both come after both are through, so both
            // writers are among the newest lines.
            ok = log.Drain() && ok;
            ok = ::write(done[1], &byte, 1) == 1 && ok;
            ok = ::read(go[0], &byte, 1) == 1 && ok;
          }
          log.Record(Numbered(i));
          if (i % 3 == 0) ok = log.Drain() && ok;
        }
        TSessionEvent closed = Received(0);
        closed.what = "closed";
        closed.bytes.clear();
        closed.meaning.clear();
        log.Record(closed);
        ok = log.Drain() && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  char bytes[2] = {1, 1};
  ASSERT_EQ(::write(start[1], bytes, 2), 2);
  for (char& b : bytes) ASSERT_EQ(::read(done[0], &b, 1), 1);
  ASSERT_EQ(::write(go[1], bytes, 2), 2);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int fd : {start[0], start[1], done[0], done[1], go[0], go[1]}) ::close(fd);

  for (const std::string& file : {path, path + ".1"}) {
    const std::string text = ReadFile(file);
    ASSERT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.back(), '\n') << file;
    EXPECT_LE(text.size(), bound) << file;
  }
  std::vector<TRecordLine> lines = ReadRecord(path + ".1");
  for (const auto& l : ReadRecord(path)) lines.push_back(l);
  std::map<std::string, std::vector<int>> byWriter;  // pid: numbers, then -1 for "closed"
  std::set<std::pair<std::string, int>> seen;
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), std::size_t{kRecordFields});
    const int n = l[kWhat] == "closed" ? -1 : NumberOf(l);
    ASSERT_TRUE(n >= 0 || l[kWhat] == "closed") << l[kWhat];
    EXPECT_TRUE(seen.insert({l[kPid], n}).second) << "twice: " << l[kPid] << " " << n;
    byWriter[l[kPid]].push_back(n);
  }
  ASSERT_EQ(byWriter.size(), 2u);
  for (auto& [pid, numbers] : byWriter) {
    SCOPED_TRACE(pid);
    ASSERT_GT(numbers.size(), std::size_t{kTail});
    EXPECT_EQ(numbers.back(), -1);  // "closed", last
    numbers.pop_back();
    EXPECT_TRUE(IsRun(numbers, numbers.front(), kEvents + kTail - 1));
  }
}

// A link given as the path is followed once, at the start (also a link to a
// file not there yet, through a linked folder); links changed or planted
// later are not followed.
TEST(SessionLog, ALinkGivenAtTheStartIsFollowedOnceAndNotAgain) {
  namespace fs = std::filesystem;
  TTempDir dir;
  fs::create_directory(dir.Path() + "/real");
  fs::create_directory(dir.Path() + "/other");
  fs::create_directory_symlink("real", dir.Path() + "/folder");
  fs::create_symlink("session.log", dir.Path() + "/real/link.log");
  fs::create_symlink("session.log", dir.Path() + "/other/link.log");
  const std::string target = dir.Path() + "/real/session.log";
  const std::uint64_t lineSize = SessionLogLine(Numbered(0)).size();
  TFailures failures;
  TSessionLog log(dir.Path() + "/folder/link.log", 2 * lineSize, failures.Sink());
  log.Record(Numbered(0));
  ASSERT_TRUE(log.Drain());
  EXPECT_TRUE(IsRun(Numbers(ReadRecord(target)), 0, 0));

  // The folder's link now points elsewhere: the record stays where it began,
  // and its kept file lies beside it.
  fs::remove(dir.Path() + "/folder");
  fs::create_directory_symlink("other", dir.Path() + "/folder");
  for (int i = 1; i < 3; ++i) log.Record(Numbered(i));
  ASSERT_TRUE(log.Drain());
  EXPECT_TRUE(IsRun(Numbers(ReadRecord(target + ".1")), 0, 1));
  EXPECT_TRUE(IsRun(Numbers(ReadRecord(target)), 2, 2));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path() + "/other/session.log")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path() + "/real/link.log.1")));
  EXPECT_EQ(failures.Count(), 0u);
}

TEST(SessionLog, ALinkPlantedAtTheNameLaterIsNotFollowedAndEndsTheRecordSayingWhy) {
  namespace fs = std::filesystem;
  TTempDir dir;
  const std::string path = dir.Path() + "/session.log";
  const std::string elsewhere = dir.Path() + "/elsewhere.log";
  TFailures failures;
  TSessionLog log(path, TSessionLog::kDefaultMaxBytes, failures.Sink());
  log.Record(Numbered(0));
  ASSERT_TRUE(log.Drain());
  fs::rename(path, path + ".old");
  fs::create_symlink(elsewhere, path);
  log.Record(Numbered(1));
  ASSERT_TRUE(log.Drain());
  EXPECT_TRUE(log.Failed());
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(IsRun(Numbers(ReadRecord(path + ".old")), 0, 0));
  ASSERT_EQ(failures.Count(), 1u);
  EXPECT_NE(failures.messages[0].find("symbolic link"), std::string::npos) << failures.messages[0];
}

// What is not a file (/dev/stderr on a pipe, /dev/null) is written as it
// is: no name to watch, nothing to rotate, even past the bound.
TEST(SessionLog, APipeOrADeviceGivenAsThePathIsWrittenAsAStream) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const std::uint64_t lineSize = SessionLogLine(Numbered(0)).size();
  for (const std::string& path :
       {"/proc/self/fd/" + std::to_string(pipeFds[1]), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    TFailures failures;
    {
      TSessionLog log(path, lineSize, failures.Sink());
      for (int i = 0; i < 3; ++i) log.Record(Numbered(i));
      ASSERT_TRUE(log.Drain());
      EXPECT_FALSE(log.Failed());
    }
    EXPECT_EQ(failures.Count(), 0u);
  }
  ::close(pipeFds[1]);
  std::string text(3 * lineSize + 1, '\0');
  text.resize(ReadUpTo(pipeFds[0], text.data(), text.size()));
  ::close(pipeFds[0]);
  EXPECT_EQ(text.size(), 3 * lineSize);
  EXPECT_NE(text.find("event 000002"), std::string::npos);
}

// A writer left behind on a hung file (a FIFO with no reader blocks its
// open) calls nothing once the log is gone, even when it fails later.
TEST(SessionLog, AWriterLeftBehindNeverReportsAfterTheLogIsGone) {
  TTempDir dir;
  const std::string fifo = dir.Path() + "/record.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const sighandler_t oldPipe = ::signal(SIGPIPE, SIG_IGN);  // the late write fails with EPIPE
  auto called = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  {
    TSessionLog log(fifo, TSessionLog::kDefaultMaxBytes,
                    [called](const std::string&) { *called = true; });
    log.Record(Numbered(0));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, TSessionLog::kStopWait);
  // A reader that comes and goes at once: the writer's open returns and its
  // write finds no reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ::close(reader);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(*called);
  ::signal(SIGPIPE, oldPipe);
}

}  // namespace
