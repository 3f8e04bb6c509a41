// The real pjsim process, driven through its pseudo-terminal.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "flat_out.h"  // kSanitized
#include "reply_decoder.h"
#include "sim_process.h"
#include "temp_dir.h"
#include "test_program.h"
#include "version.h"

namespace simtest {
namespace {

constexpr int kWait = 15000;  // upper bound of any expected event (sanitizer builds are slow)
constexpr std::chrono::milliseconds kLineWait{kWait};
using namespace std::chrono_literals;

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A running pjsim with the test's end of the line open.
class TSimLine {
 public:
  explicit TSimLine(std::vector<std::string> args) : sim(args) {
    dir = sim.PortDir();
    if (!dir.empty()) fd = OpenRawPort(dir + "/COM1");
  }
  ~TSimLine() {
    if (fd >= 0) close(fd);
  }
  void Send(const std::string& hex) { ASSERT_TRUE(SendTo(fd, FromHex(hex))); }
  // The next reply of the expected length, as hex.
  std::string Reply(std::size_t len) { return Hex(ReceiveFrom(fd, len, kLineWait)); }

  TSimProcess sim;
  std::string dir;
  int fd = -1;
};

// Frames in, replies out, in standby; "" means no reply. A frame without a
// reply is followed by one with a reply, so a stray answer would show up
// in its place.
TEST(Pjsim, StandbyRepliesOverTheLine) {
  TSimLine l({"--reply-delay-ms", "0"});
  ASSERT_GE(l.fd, 0) << l.sim.Log();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"02 10 00 00 00 12", "A2 10 01 60 02 02 0D 24"},     // picture mute on
      {"02 11 00 00 00 13", "A2 11 01 60 02 02 0D 25"},     // picture mute off
      {"02 12 00 00 00 14", "A2 12 01 60 02 02 0D 26"},     // sound mute on
      {"02 13 00 00 00 15", "A2 13 01 60 02 02 0D 27"},     // sound mute off
      {"02 01 00 00 00 03", "22 01 01 60 00 84"},           // power off while off
      {"02 77 00 00 00 79", "A2 77 01 60 02 00 00 7C"},     // unknown command
      {"02 01 00 00 00 04", ""},                            // wrong checksum
      {"FF 13 11 02 01 00 00 00 03", "22 01 01 60 00 84"},  // garbage, then a frame
      {"02", ""},                                           // stray start byte...
      {"02 01 00 00 00 03", "22 01 01 60 00 84"},           // ...does not swallow the frame
  };
  for (const auto& [in, out] : cases) {
    l.Send(in);
    if (!out.empty()) {
      EXPECT_EQ(l.Reply(FromHex(out).size()), out) << "after " << in << "\n" << l.sim.Log();
    }
  }
  EXPECT_EQ(Hex(DrainFrom(l.fd, 300ms)), "");
}

TEST(Pjsim, PowerCycleWithStateChanges) {
  TSimLine l({"--warmup-ms", "300", "--cooldown-ms", "300"});
  ASSERT_GE(l.fd, 0);
  l.Send("02 00 00 00 00 02");
  EXPECT_EQ(l.Reply(6), "22 00 01 60 00 83");
  ASSERT_TRUE(l.sim.WaitFor("state on", kWait)) << l.sim.Log();
  const std::vector<std::pair<std::string, std::string>> on = {
      {"02 10 00 00 00 12", "22 10 01 60 00 93"}, {"02 12 00 00 00 14", "22 12 01 60 00 95"},
      {"02 11 00 00 00 13", "22 11 01 60 00 94"}, {"02 13 00 00 00 15", "22 13 01 60 00 96"},
      {"02 00 00 00 00 02", "22 00 01 60 00 83"},  // power on while on
      {"02 01 00 00 00 03", "22 01 01 60 00 84"},  // power off: cooling starts
  };
  for (const auto& [in, out] : on) {
    l.Send(in);
    EXPECT_EQ(l.Reply(6), out) << "after " << in;
  }
  ASSERT_TRUE(l.sim.WaitFor("state standby", kWait)) << l.sim.Log();
  l.Send("02 10 00 00 00 12");
  EXPECT_EQ(l.Reply(8), "A2 10 01 60 02 02 0D 24");
}

TEST(Pjsim, SilentWhileWarmingByDefault) {
  TSimLine l({"--warmup-ms", "60000", "--reply-delay-ms", "0"});
  ASSERT_GE(l.fd, 0);
  l.Send("02 00 00 00 00 02");
  EXPECT_EQ(l.Reply(6), "22 00 01 60 00 83");
  for (const char* frame : {"02 10 00 00 00 12", "02 00 00 00 00 02", "02 01 00 00 00 03"}) {
    l.Send(frame);
    EXPECT_TRUE(l.sim.WaitFor(std::string("rx ") + frame + " (busy, no reply)", kWait))
        << l.sim.Log();
  }
  EXPECT_EQ(Hex(DrainFrom(l.fd, 300ms)), "");
}

TEST(Pjsim, BusyReplyIdAndModel) {
  TSimLine l({"--warmup-ms", "60000", "--busy-reply", "--id", "0A", "--model", "3f"});
  ASSERT_GE(l.fd, 0);
  l.Send("02 00 00 00 00 02");
  EXPECT_EQ(l.Reply(6), "22 00 0A 3F 00 6B");
  l.Send("02 10 00 00 00 12");
  EXPECT_EQ(l.Reply(8), "A2 10 0A 3F 02 02 0D 0C");
  l.Send("02 01 00 00 00 03");
  EXPECT_EQ(l.Reply(8), "A2 01 0A 3F 02 02 0D FD");
}

// What pjsim answers through a power cycle, read by the console's decoder:
// mutes refused while the power is off, taken once it is on.
TEST(Pjsim, AnswersReadAsTakenOrRefused) {
  TSimLine l(
      {"--warmup-ms", "300", "--cooldown-ms", "300", "--reply-delay-ms", "0", "--busy-reply"});
  ASSERT_GE(l.fd, 0);
  auto meaning = [&](const std::string& frame, std::size_t replyLength) {
    l.Send(frame);
    const Bytes reply = FromHex(l.Reply(replyLength));
    TReplyDecoder decoder;
    auto meanings = decoder.Feed(reply.data(), reply.size());
    for (auto& m : decoder.Finish()) meanings.push_back(std::move(m));
    return JoinMeanings(meanings);
  };
  EXPECT_EQ(meaning("02 12 00 00 00 14", 8), "refused SOUND MUTE ON: the power is off");
  EXPECT_EQ(meaning("02 00 00 00 00 02", 6), "taken POWER ON");
  EXPECT_EQ(meaning("02 10 00 00 00 12", 8), "refused PICTURE MUTE ON: the power is off");
  ASSERT_TRUE(l.sim.WaitFor("state on", kWait)) << l.sim.Log();
  EXPECT_EQ(meaning("02 10 00 00 00 12", 6), "taken PICTURE MUTE ON");
  EXPECT_EQ(meaning("02 13 00 00 00 15", 6), "taken SOUND MUTE OFF");
  EXPECT_EQ(meaning("02 01 00 00 00 03", 6), "taken POWER OFF");
  EXPECT_EQ(meaning("02 00 00 00 00 02", 8), "refused POWER ON: the power is off");  // cooling
  ASSERT_TRUE(l.sim.WaitFor("state standby", kWait)) << l.sim.Log();
  EXPECT_EQ(meaning("02 11 00 00 00 13", 8), "refused PICTURE MUTE OFF: the power is off");
  EXPECT_EQ(meaning("02 77 00 00 00 79", 8), "refused 02 77: the command is not recognised");
}

TEST(Pjsim, PartialFrameDroppedAfterSilence) {
  TSimLine l({"--reply-delay-ms", "0"});
  ASSERT_GE(l.fd, 0);
  // Kept, these five bytes and the next frame's first byte would make a
  // power-on frame; dropped, the power-off frame is what gets answered.
  l.Send("02 00 00 00 00");
  ASSERT_TRUE(l.sim.WaitFor("drop 02 00 00 00 00", kWait)) << l.sim.Log();
  l.Send("02 01 00 00 00 03");
  EXPECT_EQ(l.Reply(6), "22 01 01 60 00 84");
  EXPECT_EQ(Hex(DrainFrom(l.fd, 300ms)), "");
}

TEST(Pjsim, SplitReplyComesInTwoParts) {
  TSimLine l({"--split-ms", "500"});
  ASSERT_GE(l.fd, 0);
  l.Send("02 00 00 00 00 02");
  const Bytes first = ReceiveFrom(l.fd, 3, kLineWait);
  const std::int64_t t1 = NowMs();
  const Bytes second = ReceiveFrom(l.fd, 3, kLineWait);
  const std::int64_t gap = NowMs() - t1;
  EXPECT_EQ(Hex(first), "22 00 01");
  EXPECT_EQ(Hex(second), "60 00 83");
  EXPECT_GE(gap, 250);  // half the split, margin for a loaded machine
  // pjsim's own time stamps show the full split.
  ASSERT_TRUE(l.sim.WaitFor("tx 60 00 83", kWait));
  std::istringstream log(l.sim.Log());
  double a = -1, b = -1;
  for (std::string line; std::getline(log, line);) {
    if (line.find("tx 22 00 01") != std::string::npos) a = std::stod(line);
    if (line.find("tx 60 00 83") != std::string::npos) b = std::stod(line);
  }
  EXPECT_GE(b - a, 0.499) << l.sim.Log();
}

// What the projector sends while no console has the port open is lost, as
// on a real line; it must not greet the next console that opens the port.
TEST(Pjsim, ReplyToAClosedPortIsLost) {
  TSimProcess sim({"--reply-delay-ms", "300"});
  const std::string port = sim.PortDir() + "/COM1";
  int fd = OpenRawPort(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendTo(fd, FromHex("02 01 00 00 00 03")));
  ASSERT_TRUE(sim.WaitFor("rx 02 01 00 00 00 03", kWait)) << sim.Log();
  close(fd);
  ASSERT_TRUE(sim.WaitFor("tx 22 01 01 60 00 84 (lost: the port is not open)", kWait)) << sim.Log();
  fd = OpenRawPort(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Hex(DrainFrom(fd, 500ms)), "");
  ASSERT_TRUE(SendTo(fd, FromHex("02 00 00 00 00 02")));
  EXPECT_EQ(Hex(ReceiveFrom(fd, 6, kLineWait)), "22 00 01 60 00 83");
  close(fd);
}

// A client of pjsim's TCP port, connected to the URL it printed.
int ConnectTo(const std::string& url) {
  const auto colon = url.rfind(':');
  if (url.rfind("tcp://127.0.0.1:", 0) != 0 || colon == std::string::npos) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1))));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// The same projector on its LAN port, beside the pseudo-terminal or alone:
// each reply goes back on the line its frame came in on; one client at a
// time; a client that leaves gets nothing more, the next is served.
TEST(Pjsim, ServesOnATcpPortBesideOrInsteadOfThePty) {
  for (bool withPty : {true, false}) {
    SCOPED_TRACE(withPty ? "with pty" : "tcp only");
    std::vector<std::string> args{"--reply-delay-ms", "0", "--tcp", "127.0.0.1:0"};
    if (!withPty) args.push_back("--no-pty");
    TSimProcess sim(args);
    const std::string dir = withPty ? sim.PortDir() : "";
    const std::string url = sim.NextLine().value_or("");
    int net = ConnectTo(url);
    ASSERT_GE(net, 0) << url << "\n" << sim.Log();
    ASSERT_TRUE(sim.WaitFor("tcp client connected", kWait)) << sim.Log();
    int second = ConnectTo(url);
    ASSERT_GE(second, 0);
    EXPECT_EQ(ReceiveFrom(second, 1, kLineWait), Bytes{}) << "a second client is closed at once";
    close(second);
    int pty = withPty ? OpenRawPort(dir + "/COM1") : -1;
    if (withPty) {
      ASSERT_GE(pty, 0);
    }
    ASSERT_TRUE(SendTo(net, FromHex("02 01 00 00 00 03")));
    EXPECT_EQ(Hex(ReceiveFrom(net, 6, kLineWait)), "22 01 01 60 00 84") << sim.Log();
    if (withPty) {
      ASSERT_TRUE(SendTo(pty, FromHex("02 13 00 00 00 15")));
      EXPECT_EQ(Hex(ReceiveFrom(pty, 8, kLineWait)), "A2 13 01 60 02 02 0D 27");
      EXPECT_EQ(Hex(DrainFrom(net, 200ms)), "") << "a reply goes only where its frame came from";
      close(pty);
    }
    // Half a frame, then the client goes: the next client starts afresh.
    ASSERT_TRUE(SendTo(net, FromHex("02 01 00")));
    close(net);
    ASSERT_TRUE(sim.WaitFor("tcp client left", kWait)) << sim.Log();
    net = ConnectTo(url);
    ASSERT_GE(net, 0);
    ASSERT_TRUE(SendTo(net, FromHex("02 12 00 00 00 14")));
    EXPECT_EQ(Hex(ReceiveFrom(net, 8, kLineWait)), "A2 12 01 60 02 02 0D 26") << sim.Log();
    close(net);
  }
}

// Whether the peer ends the stream (rather than stays silent) within the wait.
bool ReadsEndOfStream(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kWait) <= 0) return false;
  std::uint8_t b;
  return read(fd, &b, 1) == 0;
}

// A reply still due to a client that left leaves with it: the next client,
// connected before it was due, never gets it. A client that comes while
// another is served is accepted and closed at once.
TEST(Pjsim, ATcpClientTakesItsRepliesAlongAndASecondIsClosedAtOnce) {
  TSimProcess sim({"--reply-delay-ms", "1000", "--tcp", "127.0.0.1:0", "--no-pty"});
  const std::string url = sim.NextLine().value_or("");
  int first = ConnectTo(url);
  ASSERT_GE(first, 0) << url << "\n" << sim.Log();
  ASSERT_TRUE(sim.WaitFor("tcp client connected", kWait)) << sim.Log();
  ASSERT_TRUE(SendTo(first, FromHex("02 01 00 00 00 03")));
  ASSERT_TRUE(sim.WaitFor("rx 02 01 00 00 00 03", kWait)) << sim.Log();
  close(first);
  ASSERT_TRUE(sim.WaitFor("tcp client left", kWait)) << sim.Log();
  int next = ConnectTo(url);
  ASSERT_GE(next, 0);
  EXPECT_EQ(Hex(DrainFrom(next, 1500ms)), "") << "the reply of the client that left";
  EXPECT_TRUE(sim.WaitFor("tx 22 01 01 60 00 84 (lost: the client left) (tcp)", 2000)) << sim.Log();

  int second = ConnectTo(url);
  ASSERT_GE(second, 0);
  EXPECT_TRUE(ReadsEndOfStream(second)) << "refused plainly";
  close(second);
  ASSERT_TRUE(SendTo(next, FromHex("02 12 00 00 00 14")));
  EXPECT_EQ(Hex(ReceiveFrom(next, 8, kLineWait)), "A2 12 01 60 02 02 0D 26") << "still served";
  close(next);
}

// A console that dies holding the port cannot clear the terminal's exclusive
// flag; pjsim keeps the terminal, so the flag would shut out every later
// console run by a user without CAP_SYS_ADMIN.
TEST(Pjsim, ExclusiveFlagOfAConsoleThatDiedIsCleared) {
  TSimProcess sim({});
  const std::string port = sim.PortDir() + "/COM1";
  int fd = OpenRawPort(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
  close(fd);  // as a crash would: the flag is left set
  ASSERT_TRUE(sim.WaitFor("port closed", kWait)) << sim.Log();
  fd = OpenRawPort(port);
  ASSERT_GE(fd, 0);
  int excl = -1;
  ASSERT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0);
  close(fd);
}

// Main thread's context switches: they only grow when pjsim wakes up.
long Wakeups(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  long total = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.find("ctxt_switches:") != std::string::npos)
      total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

TEST(Pjsim, SurvivesManyOpensAndIdlesWithoutWakeups) {
  TSimProcess sim({"--reply-delay-ms", "0"});
  const std::string port = sim.PortDir() + "/COM1";
  for (int i = 0; i < 25; ++i) {
    const int fd = OpenRawPort(port);
    ASSERT_GE(fd, 0) << "open " << i;
    ASSERT_TRUE(SendTo(fd, FromHex("02 01 00 00 00 03")));
    EXPECT_EQ(Hex(ReceiveFrom(fd, 6, kLineWait)), "22 01 01 60 00 84") << "open " << i;
    close(fd);
  }
  // No console attached, then one attached: idle either way means asleep.
  ASSERT_TRUE(sim.WaitFor("tx 22 01 01 60 00 84", kWait));
  for (int attached = 0; attached < 2; ++attached) {
    const int fd = attached ? OpenRawPort(port) : -1;
    usleep(200000);
    const long before = Wakeups(sim.Pid());
    usleep(500000);
    EXPECT_EQ(Wakeups(sim.Pid()), before) << (attached ? "with" : "without") << " the port open";
    if (fd >= 0) close(fd);
  }
}

TEST(Pjsim, StopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    TSimProcess sim({});
    const std::string dir = sim.PortDir();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(Exists(dir + "/COM1"));
    const int fd = OpenRawPort(dir + "/COM1");  // a console holding the port does not keep it alive
    ASSERT_GE(fd, 0);
    sim.Signal(sig);
    EXPECT_EQ(sim.Wait(kWait), 0) << "signal " << sig;
    EXPECT_FALSE(Exists(dir + "/COM1"));
    EXPECT_FALSE(Exists(dir)) << "its own temporary directory is removed";
    // The console's side sees the hang-up.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, kWait), 1);
    EXPECT_TRUE(p.revents & (POLLHUP | POLLERR));
    close(fd);
  }
}

TEST(Pjsim, IgnoredHangupSignalIsRespected) {
  // Started under nohup, pjsim inherits SIGHUP ignored and must keep serving.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &old), 0);
  TSimProcess sim({"--reply-delay-ms", "0"});
  sigaction(SIGHUP, &old, nullptr);
  const std::string dir = sim.PortDir();
  ASSERT_FALSE(dir.empty());
  sim.Signal(SIGHUP);
  const int fd = OpenRawPort(dir + "/COM1");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendTo(fd, FromHex("02 01 00 00 00 03")));
  EXPECT_EQ(Hex(ReceiveFrom(fd, 6, kLineWait)), "22 01 01 60 00 84") << sim.Log();
  close(fd);
  EXPECT_EQ(sim.Wait(0), -1) << "still running";
}

TEST(Pjsim, PortDirLinkRules) {
  const TTempDir temp("pjsimtest");
  const std::string dir = temp.Path();
  ASSERT_FALSE(dir.empty());
  // A stale link from an earlier run is replaced; the given directory stays.
  ASSERT_EQ(symlink("/nonexistent", (dir + "/COM7").c_str()), 0);
  {
    TSimProcess sim({"--port-dir", dir, "--name", "COM7"});
    ASSERT_EQ(sim.PortDir(), dir);
    const int fd = OpenRawPort(dir + "/COM7");
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(kWait), 0);
    EXPECT_FALSE(Exists(dir + "/COM7"));
    EXPECT_TRUE(Exists(dir));
  }
  // A file that is not a link is never replaced.
  {
    std::ofstream(dir + "/COM2") << "keep me";
    TSimProcess sim({"--port-dir", dir, "--name", "COM2"});
    EXPECT_EQ(sim.Wait(kWait), 1);
    EXPECT_NE(sim.Stderr().find("not a symbolic link"), std::string::npos);
    EXPECT_EQ(sim.RestOfStdout(), "");
    std::ifstream f(dir + "/COM2");
    std::string content;
    std::getline(f, content);
    EXPECT_EQ(content, "keep me");
  }
}

TEST(Pjsim, BadOptionsExitWithStatus2AndOneLine) {
  const std::vector<std::vector<std::string>> bad = {
      {"--id", "zz"},     {"--warmup-ms"},      {"--bogus"},
      {"--name", "../x"}, {"--split-ms", "-3"}, {"extra"},
      {"--id", "1\n2"},   {"--bo\ngus"},  // must not break the message over two lines
      {"--tcp", "x"},     {"--tcp", "65536"},   {"--tcp", ":7142"},
      {"--no-pty"},       {"--no-pty=1"},       {"--fault", "fans"},
  };
  for (const auto& args : bad) {
    TSimProcess sim(args);
    EXPECT_EQ(sim.Wait(kWait), 2) << args[0];
    const std::string err = sim.Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("pjsim: ", 0), 0u) << err;
    EXPECT_EQ(sim.RestOfStdout(), "") << args[0];
  }
}

TEST(Pjsim, HelpListsEveryOption) {
  for (const char* help : {"--help", "-h"}) {
    TSimProcess sim({help});
    EXPECT_EQ(sim.Wait(kWait), 0);
    const std::string out = sim.RestOfStdout();
    for (const char* o : {"--reply-delay-ms",
                          "--split-ms",
                          "--id",
                          "--model",
                          "--warmup-ms",
                          "--cooldown-ms",
                          "--busy-reply",
                          "--name",
                          "--port-dir",
                          "--tcp",
                          "--no-pty",
                          "-h, --help",
                          "-V, --version",
                          "--projector-name",
                          "--lamp-hours",
                          "--filter-hours",
                          "--fault",
                          "--refuse-status",
                          "lamp_end_of_life",
                          "foreign_object"}) {
      EXPECT_NE(out.find(o), std::string::npos) << o;
    }
    EXPECT_NE(out.find("refused with 02 0D in standby"), std::string::npos) << out;
    EXPECT_EQ(sim.Stderr(), "");
  }
}

TEST(Pjsim, VersionIsTheProgramsVersion) {
  for (const char* version : {"--version", "-V"}) {
    TSimProcess sim({"--name", "COM2", version, "--bogus"});
    EXPECT_EQ(sim.Wait(kWait), 0);
    EXPECT_EQ(sim.RestOfStdout(), std::string("pjsim ") + kProgramVersion + "\n");
    EXPECT_EQ(sim.Stderr(), "");
  }
}

// Help or version that cannot be written is a failure, not a silent success.
TEST(Pjsim, HelpIntoAFullDiskFails) {
  const TProgram::TResult r =
      RunProgram("/bin/sh", {"-c", "exec \"$0\" --help >/dev/full", PJSIM_PATH});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("pjsim: cannot write the output"), std::string::npos) << r.err;
}

// Started with standard input and output closed (a careless service file,
// `pjsim <&- >&-`), pjsim must not take them for its pseudo-terminal: its log
// would go into the line and reach the console as projector output.
TEST(Pjsim, ClosedStandardDescriptorsNeverBecomeTheLine) {
  const TTempDir temp("pjsimfds");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, 0);
  posix_spawn_file_actions_addclose(&fa, 1);
  std::vector<std::string> args{PJSIM_PATH, "--port-dir", temp.Path(), "--reply-delay-ms", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, PJSIM_PATH, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  const std::string port = temp.Path() + "/COM1";
  const std::int64_t end = NowMs() + kWait;
  while (!Exists(port) && NowMs() < end) usleep(10000);
  const int fd = OpenRawPort(port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    ASSERT_TRUE(SendTo(fd, FromHex("02 01 00 00 00 03")));
    EXPECT_EQ(Hex(ReceiveFrom(fd, 6, kLineWait)), "22 01 01 60 00 84");
    EXPECT_EQ(Hex(DrainFrom(fd, 300ms)), "") << "nothing but the reply on the line";
    close(fd);
  }
  kill(pid, SIGTERM);
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// Resident memory of a process, in MiB.
double ResidentMiBOf(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// With --split-ms each reply holds the next one back; a client that sends
// faster than that must not grow the schedule without end: what waits for a
// line is bounded as a slow reader's output is, and the rest is dropped and
// said so.
TEST(Pjsim, SplitRepliesToAFastSenderStayBounded) {
  TSimProcess sim(
      {"--split-ms", "1000", "--reply-delay-ms", "0", "--tcp", "127.0.0.1:0", "--no-pty"});
  const std::string url = sim.NextLine().value_or("");
  const int net = ConnectTo(url);
  ASSERT_GE(net, 0) << url << "\n" << sim.Log();
  ASSERT_TRUE(sim.WaitFor("tcp client connected", kWait)) << sim.Log();
  const double before = ResidentMiBOf(sim.Pid());
  // Well past the 10922 replies that fit; fewer where a sanitizer slows both ends.
  constexpr int kFrames = kSanitized ? 20000 : 100000;
  const Bytes frame = FromHex("02 01 00 00 00 03");  // power off, answered in standby too
  Bytes flood;
  for (int i = 0; i < kFrames; ++i) flood.insert(flood.end(), frame.begin(), frame.end());
  // pjsim logs each frame: its log is read here while the frames go out.
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(SendTo(net, flood, 90s));
    sent = true;
  });
  // Until every frame is logged, or the log is quiet once all went out (a
  // loaded machine may pause pjsim inside a frame long enough for its
  // silence rule to drop it).
  int received = 0, dropped = 0;
  const std::int64_t end = NowMs() + 90000;
  while (received < kFrames && NowMs() < end) {
    const auto line = sim.NextLine(2000);
    if (!line) {
      if (sent) break;
      continue;
    }
    if (line->find(" rx 02 01 00 00 00 03") != std::string::npos) ++received;
    if (line->find("(dropped: 64 KiB of replies wait already)") != std::string::npos) ++dropped;
  }
  sender.join();
  const double after = ResidentMiBOf(sim.Pid());
  std::printf("%d frames, %d replies dropped, resident %.1f -> %.1f MiB\n", received, dropped,
              before, after);
  EXPECT_GE(received, kFrames - 100);
  // 64 KiB hold 10922 replies of 6 bytes; a few may have gone out meanwhile.
  EXPECT_GE(dropped, received - 10922 - 10);
  EXPECT_EQ(Hex(ReceiveFrom(net, 3, kLineWait)), "22 01 01") << "the first reply's first part";
  if (!kSanitized) {
    EXPECT_LT(after - before, 8.0) << "the schedule is bounded";
  }
  close(net);
}

}  // namespace
}  // namespace simtest
