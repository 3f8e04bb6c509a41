// pjsend where a script must be able to trust it: a standard descriptor
// closed, an output that cannot be written or is not read, a peer that
// talks out of turn or floods, a signal mid-run, ports that will not open
// (each with its reason and code), two names for one port, names with
// terminal escapes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"
#include "temp_dir.h"
#include "test_net.h"
#include "test_program.h"
#include "test_pty.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using simtest::FromHex;

constexpr auto kLimit = 15s;  // upper bound of any expected event (sanitizer builds are slow)

// pjsend as its own process, its standard output as the test wants it:
// closed, a file, a pipe the test holds. Standard error is a pipe read at the end.
class TSend {
 public:
  enum TStdout { kClosed, kDevFull, kFd };
  TSend(const Strings& args, const Strings& env, TStdout how, int outFd = -1) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (how == kClosed) posix_spawn_file_actions_addclose(&fa, 1);
    if (how == kDevFull) posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
    if (how == kFd) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    Strings argvText{PJSEND_PATH};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    Strings envText;
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, PJSEND_PATH, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    err_ = err[0];
    start_ = std::chrono::steady_clock::now();
  }
  ~TSend() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }
  pid_t Pid() const { return pid_; }

  // Its exit status (-1: killed after `limit`), standard error, time taken.
  struct TEnd {
    int status = -1;
    std::string err;
    std::chrono::milliseconds took{0};
  };
  TEnd Finish(std::chrono::milliseconds limit = kLimit) {
    TEnd end;
    const auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return end;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    end.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    end.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    char buf[4096];
    for (ssize_t n; (n = ::read(err_, buf, sizeof buf)) > 0;) end.err.append(buf, n);
    return end;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::chrono::steady_clock::time_point start_;
};

class SendFaultTest : public ::testing::Test {
 protected:
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (dir_.Path() + "/" + name).c_str()), 0);
  }
  TProgram::TResult Send(const Strings& args) { return RunProgram(PJSEND_PATH, args, Env()); }
  Strings Env() const { return {"PJCONSOLE_PORT_DIR=" + dir_.Path()}; }

  TTempDir dir_{"pjsend-faults"};
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Started with standard output closed, the port must not become descriptor
// 1: the projector's line carries the packet and nothing else. The report
// goes to /dev/null, and the status tells the outcome as ever.
TEST_F(SendFaultTest, StdoutClosedTheLineGetsOnlyThePacket) {
  TPty line;
  Link(line.SlavePath(), "COM2");
  TSend send({"COM2", "power-on"}, Env(), TSend::kClosed);
  EXPECT_EQ(line.Receive(6, kLimit), FromHex("02 00 00 00 00 02"));
  ASSERT_TRUE(line.Send(FromHex("22 00 01 60 00 83")));
  const TSend::TEnd end = send.Finish();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(line.Drain(300ms), TBytes{});
}

// A peer's bytes before a command went out, or a frame for another command,
// are shown but never taken as the answer.
TEST_F(SendFaultTest, OnlyBytesAfterTheCommandCanAnswerIt) {
  struct TCase {
    const char* name;
    TBytes before;  // sent by the peer on connect (a replay, a greeting)
    TBytes after;   // sent once the command came
    int status;
    Strings shown;
  };
  const TCase cases[] = {
      {"a stale answer replayed on connect",
       FromHex("22 00 01 60 00 83"),
       {},
       3,
       {"22 00 01 60 00 83    taken POWER ON (unsolicited: before any command was sent)",
        "no answer to power-on within 1 s"}},
      {"an answer to another command",
       {},
       FromHex("22 12 01 60 00 95"),
       3,
       {"22 12 01 60 00 95    taken SOUND MUTE ON (not the answer to power-on)",
        "no answer to power-on within 1 s"}},
      {"a greeting, then the answer",
       FromHex("48 45 4C 4C 4F"),
       FromHex("22 00 01 60 00 83"),
       0,
       {"48 45 4C 4C 4F    not a reply: 48 45 4C 4C 4F (unsolicited: before any command was sent)",
        "22 00 01 60 00 83    taken POWER ON\n"}},
      {"half a frame before, its rest after",
       FromHex("22 00 01"),
       FromHex("60 00 83"),
       3,
       {"no answer to power-on within 1 s"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTcpListener peer;
    TProgram send(PJSEND_PATH, {"--timeout", "1", peer.Url(), "power-on"});
    int conn = peer.Accept(kLimit);
    ASSERT_GE(conn, 0);
    if (!c.before.empty()) {
      ASSERT_TRUE(SendTo(conn, c.before));
    }
    EXPECT_EQ(ReceiveFrom(conn, 6, kLimit), FromHex("02 00 00 00 00 02"));
    if (!c.after.empty()) {
      ASSERT_TRUE(SendTo(conn, c.after));
    }
    const TProgram::TResult r = send.Finish();
    CloseSocket(conn);
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const std::string& text : c.shown) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
  }
}

// A TCP peer that sends zeros to its first client as fast as it takes them,
// until stopped.
struct TZeroFlood {
  TTcpListener peer;
  std::atomic<bool> stop{false};
  std::thread thread{[this] {
    int conn = peer.Accept(kLimit);
    const std::vector<std::uint8_t> zeros(65536, 0);
    while (!stop && conn >= 0) {
      pollfd p{conn, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::send(conn, zeros.data(), zeros.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
    }
    CloseSocket(conn);
  }};
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~TZeroFlood() { Stop(); }
};

// A peer that sends without end: each answer's wait still ends at
// --timeout, and a reader who stops reading is bounded by --deadline.
TEST_F(SendFaultTest, AFloodingPeerIsBounded) {
  TZeroFlood flood;
  TTcpListener& peer = flood.peer;
  // Standard output a pipe that nobody reads.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  TSend send({"--timeout", "0.5", "--deadline", "3", peer.Url(), "power-on", "power-off"}, {},
             TSend::kFd, out[1]);
  ::close(out[1]);
  const TSend::TEnd end = send.Finish(30s);
  flood.Stop();
  ::close(out[0]);
  EXPECT_EQ(end.status, 6) << end.err;
  EXPECT_LT(end.took, 10s);
  EXPECT_NE(end.err.find("cut short"), std::string::npos) << end.err;
}

TEST_F(SendFaultTest, AFloodingPeerEndsAtTheTimeoutAndTheOutputSaysWhatWasCut) {
  TZeroFlood flood;
  TTcpListener& peer = flood.peer;
  // Read, but slowly: a pipe drained 4 KiB at a time with pauses.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  TSend send({"--timeout", "0.5", peer.Url(), "power-on"}, {}, TSend::kFd, out[1]);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (ssize_t n;
       std::chrono::steady_clock::now() < until && (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(2ms);
  }
  const TSend::TEnd end = send.Finish(30s);
  flood.Stop();
  ::close(out[0]);
  EXPECT_EQ(end.status, 3) << end.err;
  EXPECT_LT(text.size(), 8u << 20) << "the output is bounded";
  EXPECT_NE(text.find("no answer to power-on within 0.5 s"), std::string::npos);
  EXPECT_NE(text.find("bytes more were received than shown"), std::string::npos)
      << text.substr(text.size() - std::min<std::size_t>(text.size(), 500));
}

// An output that cannot be written fails the run, once said on stderr.
TEST_F(SendFaultTest, AnOutputThatCannotBeWrittenFailsTheRun) {
  {
    TSend send({"COM9", "power-on"}, Env(), TSend::kDevFull);
    const TSend::TEnd end = send.Finish();
    EXPECT_EQ(end.status, 5);
    EXPECT_EQ(end.err, "pjsend: cannot write the output: No space left on device\n");
  }
  {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);  // the reader went away
    TSend send({"COM9", "power-on"}, Env(), TSend::kFd, out[1]);
    ::close(out[1]);
    const TSend::TEnd end = send.Finish();
    EXPECT_EQ(end.status, 5);
    EXPECT_EQ(end.err, "pjsend: cannot write the output: Broken pipe\n");
  }
}

// SIGTERM mid-run ends it at once, with the summary, status 6.
TEST_F(SendFaultTest, SigtermEndsTheRunWithItsSummary) {
  TPty line;
  Link(line.SlavePath(), "COM2");
  const std::string outPath = dir_.Path() + "/out.txt";
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  TSend send({"--timeout", "30", "COM2", "power-on", "power-off"}, Env(), TSend::kFd, out);
  ::close(out);
  EXPECT_EQ(line.Receive(6, kLimit), FromHex("02 00 00 00 00 02"));
  ASSERT_EQ(::kill(send.Pid(), SIGTERM), 0);
  const TSend::TEnd end = send.Finish();
  EXPECT_EQ(end.status, 6);
  EXPECT_LT(end.took, 10s);
  std::ifstream in(outPath);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "COM2: no answer to power-on: cut short\n"
            "COM2: no answer to power-off: cut short\n"
            "summary: 1 port: 0 all taken, 0 refused, 0 no answer, 0 not opened, 1 cut short "
            "(COM2)\n");
  EXPECT_EQ(end.err, "pjsend: cut short: stopped by Terminated\n");
  EXPECT_EQ(line.Drain(300ms), TBytes{}) << "power-off is not sent";
}

// --deadline ends a run whose port still waits for an answer, as a signal does.
TEST_F(SendFaultTest, TheDeadlineEndsTheRunWithItsSummary) {
  TPty line;
  Link(line.SlavePath(), "COM2");
  const TProgram::TResult r = Send({"-t", "30", "-d", "1", "COM2", "power-on"});
  EXPECT_EQ(r.status, 6);
  EXPECT_LT(r.took, 10s);
  EXPECT_EQ(r.out,
            "COM2: no answer to power-on: cut short\n"
            "summary: 1 port: 0 all taken, 0 refused, 0 no answer, 0 not opened, 1 cut short "
            "(COM2)\n");
  EXPECT_EQ(r.err, "pjsend: cut short: the deadline passed\n");
}

// Each port that will not open says why, with a fixed code.
TEST_F(SendFaultTest, APortThatWillNotOpenSaysWhy) {
  TPty held(TSlaveEnd::kKeptOpen);
  ASSERT_EQ(::flock(held.Slave(), LOCK_EX | LOCK_NB), 0);  // another program holds it
  Link(held.SlavePath(), "BUSY");
  Link("tcp://nowhere", "BADLINK");
  const std::string file = dir_.Path() + "/file";
  std::ofstream(file) << "not a port\n";
  TSilentHost silent;  // takes no connection and answers no SYN
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(FreePort());
  struct TCase {
    std::string port, code, text;
  };
  std::vector<TCase> cases = {
      {"COM9", "no_such_port", "no port has that name"},
      {"/dev/no-such-tty", "no_such_port", "/dev/no-such-tty does not exist"},
      {"BUSY", "busy", "held by another program (pid " + std::to_string(::getpid())},
      {refused, "refused", "connection refused by 127.0.0.1 port"},
      {"tcp://no-such-host.invalid:7142", "name_not_found",
       "the host name no-such-host.invalid is not known"},
      {file, "not_a_tty", "is not a serial port"},
      {"BADLINK", "bad_url", "not a network port"},
      {silent.Url(), "timed_out", "no connection to 127.0.0.1 port"},
  };
  // Root opens whatever the mode says: no permission case can be made then.
  TPty locked;
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(locked.SlavePath().c_str(), 0), 0);
    cases.push_back({locked.SlavePath(), "permission", "dialout"});
  }
  Strings args{"--json"};
  for (const TCase& c : cases) args.push_back(c.port);
  args.push_back("power-on");
  const TProgram::TResult r = Send(args);
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.port);
    const std::string head =
        "\"port\":\"" + c.port + "\",\"error\":\"" + c.code + "\",\"message\":";
    const std::size_t at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string rest = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(rest.find(c.text), std::string::npos) << rest;
  }
  EXPECT_EQ(held.Drain(300ms), TBytes{});
}

// Two names for one port (a pinned name and the device it stands for): one
// open, one packet, and the output says so.
TEST_F(SendFaultTest, TwoNamesForOnePortAreServedOnce) {
  TPty line;
  Link(line.SlavePath(), "COM2");
  TProgram send(PJSEND_PATH, {"COM2", line.SlavePath(), "power-on"}, Env());
  EXPECT_EQ(line.Receive(6, kLimit), FromHex("02 00 00 00 00 02"));
  ASSERT_TRUE(line.Send(FromHex("22 00 01 60 00 83")));
  const TProgram::TResult r = send.Finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, line.SlavePath() + ": the same port as COM2: served once\n" +
                       "COM2: 22 00 01 60 00 83    taken POWER ON\n" +
                       "summary: 1 port: 1 all taken, 0 refused, 0 no answer, 0 not opened\n");
  EXPECT_EQ(line.Drain(300ms), TBytes{});
}

// A port name holding a newline and a terminal escape cannot forge a line
// or reach the terminal; options after the operands are options.
TEST_F(SendFaultTest, ANameWithEscapesIsShownEscaped) {
  const std::string evil = "P\nsummary: 1 port: 1 all taken\x1b[2K";
  const TProgram::TResult r = Send({evil, "power-on", "--timeout", "0.2"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out,
            "P\\nsummary: 1 port: 1 all taken\\x1b[2K: cannot open the port: no port has that "
            "name\n"
            "summary: 1 port: 0 all taken, 0 refused, 0 no answer, 1 not opened (P\\nsummary: 1 "
            "port: 1 all taken\\x1b[2K)\n");
  EXPECT_EQ(Count(r.out, "\x1b"), 0u);
}

}  // namespace
