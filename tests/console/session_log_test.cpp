// The session record's writer: its lines, its size bound and kept file, a
// queue that fills, and files that cannot be written.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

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

}  // namespace
