// The real pjsend against the real pjsim (on a pseudo-terminal and over TCP)
// and against lines the test plays itself: a projector that never answers,
// one that goes away, a port someone else holds.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "send_fixture.h"
#include "sim_process.h"
#include "temp_dir.h"
#include "test_program.h"
#include "test_pty.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using simtest::FromHex;
using simtest::TSimProcess;

constexpr auto kLimit = 15s;  // upper bound of any expected event (sanitizer builds are slow)

class SendTest : public TSendFixture {};

std::string Summary(int ports, int taken, const std::string& refused, const std::string& noAnswer,
                    const std::string& notOpened) {
  auto part = [](const std::string& names, const char* what) {
    if (names.empty()) return std::string("0 ") + what;
    const int n = 1 + static_cast<int>(std::count(names.begin(), names.end(), ','));
    return std::to_string(n) + ' ' + what + " (" + names + ')';
  };
  return "summary: " + std::to_string(ports) + (ports == 1 ? " port: " : " ports: ") +
         std::to_string(taken) + " all taken, " + part(refused, "refused") + ", " +
         part(noAnswer, "no answer") + ", " + part(notOpened, "not opened") + "\n";
}

TEST_F(SendTest, EachOutcomeHasItsExitStatus) {
  struct TCase {
    const char* name;
    Strings simArgs;
    Strings args;
    int status;
    std::string out;
  };
  const TCase cases[] = {
      {"every command taken",
       {"--warmup-ms", "0"},
       {"COM1", "power-on", "picture-mute-on", "02 13 00 00 00 15"},
       0,
       "COM1: 22 00 01 60 00 83    taken POWER ON\n"
       "COM1: 22 10 01 60 00 93    taken PICTURE MUTE ON\n"
       "COM1: 22 13 01 60 00 96    taken SOUND MUTE OFF\n" +
           Summary(1, 1, "", "", "")},
      {"a command refused",
       {},
       {"COM1", "sound-mute-on", "power-off"},
       1,
       "COM1: A2 12 01 60 02 02 0D 26    refused SOUND MUTE ON: the power is off\n"
       "COM1: 22 01 01 60 00 84    taken POWER OFF\n" +
           Summary(1, 0, "COM1", "", "")},
      {"no answer while warming up",
       {"--warmup-ms", "60000"},
       {"--timeout", "1.5", "COM1", "power-on", "sound-mute-on", "power-off"},
       3,
       "COM1: 22 00 01 60 00 83    taken POWER ON\n"
       "COM1: no answer to sound-mute-on within 1.5 s\n"
       "COM1: no answer to power-off within 1.5 s\n" +
           Summary(1, 0, "", "COM1", "")},
      {"a port that does not open",
       {},
       {"COM9", "power-on"},
       4,
       "COM9: cannot open the port: no port has that name\n" + Summary(1, 0, "", "", "COM9")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sim = StartSim("COM1", c.simArgs);
    const TProgram::TResult r = Send(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(SendTest, UsageErrorsSendNothing) {
  TPty line;
  Link(line, "COM2");
  std::ofstream(Path("bad-url.txt")) << "COM2\ntcp://10.0.0.9\n";
  for (const Strings& args :
       {Strings{}, Strings{"COM2"}, Strings{"COM2", "power-of"}, Strings{"COM2", "power-on", "x"},
        Strings{"--timeout", "soon", "COM2", "power-on"}, Strings{"--verbose", "COM2", "power-on"},
        Strings{"--ports-from", Path("no-such-list"), "power-on"},
        Strings{"COM2", "02000000000002"}, Strings{"COM2", "power-on", "02 100"},
        Strings{"tcp://127.0.0.1", "COM2", "power-on"},
        Strings{"COM2", "rfc2217://h:99999", "power-on"},
        Strings{"--ports-from", dir_.Path(), "power-on"},
        Strings{"--ports-from", "/dev/zero", "power-on"},
        Strings{"--ports-from", Path("bad-url.txt"), "COM2", "power-on"}}) {
    const TProgram::TResult r = Send(args);
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("pjsend: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(line.Drain(300ms), TBytes{});

  // A list through standard input is bounded too. (pjsend stops reading it:
  // the test's write must fail, not end the test with SIGPIPE.)
  ::signal(SIGPIPE, SIG_IGN);
  const TProgram::TResult huge = Send({"--ports-from", "-", "power-on"}, std::string(3 << 20, '#'));
  EXPECT_EQ(huge.status, 2);
  EXPECT_NE(huge.err.find("larger than 1 MiB"), std::string::npos) << huge.err;

  const TProgram::TResult version = Send({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("pjsend ") + PJ_VERSION + "\n");

  const TProgram::TResult help = Send({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"--timeout", "--json", "--ports-from", "--jobs", "power-on",
                           "sound-mute-off", "tcp://", "rfc2217://", "PJCONSOLE_PORT_DIR",
                           "0  every command was taken", "4  a port would not open",
                           "5  the output could not be written", "6  cut short", "--deadline"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

// The bytes on the line are the packets, whole and in order; a projector that
// says nothing gives "no answer" once its wait runs out, and a truncated
// frame still held then is named.
TEST_F(SendTest, SendsThePacketsAndWaitsOutSilence) {
  TPty line;
  Link(line, "COM2");
  TProgram send(PJSEND_PATH, {"--timeout", "0.5", "COM2", "power-on", "03 8A 00 00 00 8D"}, Env());
  EXPECT_EQ(line.Receive(6, kLimit), FromHex("02 00 00 00 00 02"));
  ASSERT_TRUE(line.Send(FromHex("22 00 01")));
  EXPECT_EQ(line.Receive(6, kLimit), FromHex("03 8A 00 00 00 8D"));
  const TProgram::TResult r = send.Finish();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out,
            "COM2: 22 00 01\n"
            "COM2: no answer to power-on within 0.5 s (truncated reply to POWER ON: 22 00 01)\n"
            "COM2: no answer to 03 8A 00 00 00 8D within 0.5 s\n" +
                Summary(1, 0, "", "COM2", ""));
}

// An answer to another command is shown but does not count as the answer.
TEST_F(SendTest, OnlyTheAnswerToTheCommandCounts) {
  TPty line;
  Link(line, "COM2");
  TProgram send(PJSEND_PATH, {"--timeout", "5", "COM2", "sound-mute-on"}, Env());
  EXPECT_EQ(line.Receive(6, kLimit), FromHex("02 12 00 00 00 14"));
  ASSERT_TRUE(line.Send(FromHex("22 00 01 60 00 83")));
  std::this_thread::sleep_for(100ms);  // most likely two chunks; one would do too
  ASSERT_TRUE(line.Send(FromHex("22 12 01 60 00 95")));
  const TProgram::TResult r = send.Finish();
  EXPECT_EQ(r.status, 0);
  const std::size_t other = r.out.find("taken POWER ON");
  const std::size_t own = r.out.find("taken SOUND MUTE ON");
  EXPECT_NE(other, std::string::npos) << r.out;
  EXPECT_NE(own, std::string::npos) << r.out;
  EXPECT_LT(other, own) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find("summary:")), Summary(1, 1, "", "", ""));
}

TEST_F(SendTest, ALostLineEndsThePort) {
  TPty line;
  Link(line, "COM2");
  TProgram send(PJSEND_PATH, {"--timeout", "30", "COM2", "power-on", "power-off"}, Env());
  EXPECT_EQ(line.Receive(6, kLimit), FromHex("02 00 00 00 00 02"));
  line.CloseMaster();  // the adapter is pulled out
  const TProgram::TResult r = send.Finish();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out,
            "COM2: no answer to power-on: the line was lost\n"
            "COM2: no answer to power-off: the line was lost\n" +
                Summary(1, 0, "", "COM2", ""));
}

// Held by another program as the console sees it: not opened, and the
// holder's line gets nothing.
TEST_F(SendTest, APortHeldElsewhereIsNotOpened) {
  TPty line(TSlaveEnd::kKeptOpen);
  Link(line, "COM2");
  ASSERT_EQ(::ioctl(line.Slave(), TIOCEXCL), 0);
  const TProgram::TResult r = Send({"COM2", "power-on"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out.rfind("COM2: cannot open the port: held by another program", 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find("summary:")), Summary(1, 0, "", "", "COM2"));
  EXPECT_EQ(line.Drain(300ms), TBytes{});
}

// A reply that comes in two chunks is two lines; the second completes the
// frame and carries its meaning.
TEST_F(SendTest, AReplyInTwoChunksIsOneAnswer) {
  const auto sim = StartSim("COM1", {"--split-ms", "300"});
  const TProgram::TResult r = Send({"COM1", "sound-mute-on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "COM1: A2 12 01 60\n"
            "COM1: 02 02 0D 26    refused SOUND MUTE ON: the power is off\n" +
                Summary(1, 0, "COM1", "", ""));
}

TEST_F(SendTest, SpeaksTcpToTheSimulator) {
  std::unique_ptr<TSimProcess> sim;
  const std::string url = StartTcpSim(sim);
  ASSERT_EQ(url.rfind("tcp://127.0.0.1:", 0), 0u) << url;
  const TProgram::TResult r = Send({url, "power-on", "sound-mute-on", "sound-mute-off"});
  EXPECT_EQ(r.status, 0) << r.out << sim->Log();
  EXPECT_EQ(r.out, url + ": 22 00 01 60 00 83    taken POWER ON\n" + url +
                       ": 22 12 01 60 00 95    taken SOUND MUTE ON\n" + url +
                       ": 22 13 01 60 00 96    taken SOUND MUTE OFF\n" + Summary(1, 1, "", "", ""));
}

// One object per line, in the order of the ports, each port's last object
// telling how it ended, the summary last (the times vary: replaced).
TEST_F(SendTest, WritesOneJsonObjectPerReply) {
  const auto sim = StartSim("COM1", {"--id", "0A"});
  TPty line;
  Link(line, "COM2");
  TProgram::TResult r =
      Send({"COM1", "COM2", "COM9", "sound-mute-on", "--json", "--timeout", "1.5"});
  EXPECT_EQ(r.status, 4);
  r.out = std::regex_replace(r.out, std::regex("\"time\":\"[-0-9T:.]+Z\",\"duration\":[0-9.]+"),
                             "\"time\":\"T\",\"duration\":0");
  EXPECT_EQ(r.out,
            "{\"event\":\"reply\",\"time\":\"T\",\"duration\":0,\"port\":\"COM1\",\"sent\":"
            "\"sound-mute-on\",\"kind\":\"refused\",\"bytes\":\"A2 12 0A 60 02 02 0D 2F\","
            "\"meaning\":\"refused SOUND MUTE ON: the power is off\",\"command\":\"SOUND MUTE "
            "ON\",\"id1\":\"0A\",\"id2\":\"60\",\"err1\":\"02\",\"err2\":\"0D\",\"unsolicited\":"
            "false,\"counted\":true}\n"
            "{\"event\":\"port\",\"time\":\"T\",\"duration\":0,\"port\":\"COM1\",\"outcome\":"
            "\"refused\"}\n"
            "{\"event\":\"no_answer\",\"time\":\"T\",\"duration\":0,\"port\":\"COM2\",\"sent\":"
            "\"sound-mute-on\",\"reason\":\"timeout\"}\n"
            "{\"event\":\"port\",\"time\":\"T\",\"duration\":0,\"port\":\"COM2\",\"outcome\":"
            "\"no_answer\"}\n"
            "{\"event\":\"not_opened\",\"time\":\"T\",\"duration\":0,\"port\":\"COM9\",\"error\":"
            "\"no_such_port\",\"message\":\"no port has that name\"}\n"
            "{\"event\":\"port\",\"time\":\"T\",\"duration\":0,\"port\":\"COM9\",\"outcome\":"
            "\"not_opened\"}\n"
            "{\"event\":\"summary\",\"time\":\"T\",\"duration\":0,\"status\":4,\"ports\":3,"
            "\"taken\":[],\"refused\":[\"COM1\"],\"no_answer\":[\"COM2\"],\"not_opened\":"
            "[\"COM9\"],\"cut_short\":[],\"fault\":[]}\n");
}

// Ports from the command line and a list, served side by side: a pseudo-
// terminal pjsim, a TCP pjsim, a line that never answers, one that does not
// open. Each line is tagged with its port; one summary ends the output.
TEST_F(SendTest, ServesManyPortsSideBySide) {
  const auto sim = StartSim("COM1", {"--warmup-ms", "0"});
  std::unique_ptr<TSimProcess> tcpSim;
  const std::string url = StartTcpSim(tcpSim);
  TPty silent;
  Link(silent, "COM2");
  {
    std::ofstream list(Path("hall-b.txt"));
    list << "# hall B\nCOM2\n\n  " << url << "\nCOM9\nCOM1\n";
  }
  const TProgram::TResult r =
      Send({"--timeout", "2", "--ports-from", Path("hall-b.txt"), "COM1", "power-on"});
  EXPECT_EQ(r.status, 4);
  // In the order given (COM1 first, named twice), whatever ended first.
  EXPECT_EQ(r.out,
            "COM1: 22 00 01 60 00 83    taken POWER ON\n"
            "COM2: no answer to power-on within 2 s\n" +
                url + ": 22 00 01 60 00 83    taken POWER ON\n" +
                "COM9: cannot open the port: no port has that name\n" +
                Summary(4, 2, "", "COM2", "COM9"));

  // The same list from standard input.
  const TProgram::TResult fromStdin = Send({"--ports-from", "-", "power-off"}, "COM9\n");
  EXPECT_EQ(fromStdin.status, 4);
  EXPECT_EQ(fromStdin.out,
            "COM9: cannot open the port: no port has that name\n" + Summary(1, 0, "", "", "COM9"));
}

// Side by side, not one after another: both lines get their packet while
// the first is still waiting for its answer (each would wait 30 s in turn).
TEST_F(SendTest, PortsDoNotWaitForEachOther) {
  TPty first, second;
  Link(first, "COM2");
  Link(second, "COM3");
  TProgram send(PJSEND_PATH, {"--timeout", "30", "COM2", "COM3", "power-off"}, Env());
  EXPECT_EQ(first.Receive(6, kLimit), FromHex("02 01 00 00 00 03"));
  EXPECT_EQ(second.Receive(6, kLimit), FromHex("02 01 00 00 00 03"));
  ASSERT_TRUE(second.Send(FromHex("22 01 01 60 00 84")));
  ASSERT_TRUE(first.Send(FromHex("22 01 01 60 00 84")));
  const TProgram::TResult r = send.Finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("COM2: 22 01 01 60 00 84    taken POWER OFF\n"), std::string::npos);
  EXPECT_NE(r.out.find("COM3: 22 01 01 60 00 84    taken POWER OFF\n"), std::string::npos);

  // With --jobs 1 they are served in turn: the second line hears nothing
  // until the first is answered.
  TProgram inTurn(PJSEND_PATH, {"--jobs", "1", "--timeout", "30", "COM2", "COM3", "power-on"},
                  Env());
  EXPECT_EQ(first.Receive(6, kLimit), FromHex("02 00 00 00 00 02"));
  EXPECT_EQ(second.Drain(300ms), TBytes{});
  ASSERT_TRUE(first.Send(FromHex("22 00 01 60 00 83")));
  EXPECT_EQ(second.Receive(6, kLimit), FromHex("02 00 00 00 00 02"));
  ASSERT_TRUE(second.Send(FromHex("22 00 01 60 00 83")));
  EXPECT_EQ(inTurn.Finish().status, 0);
}

}  // namespace
