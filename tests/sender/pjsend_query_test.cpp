// The queries (status, errors, info), --wait and --metrics of the real
// pjsend against the real pjsim in its power states, and against a line the
// test plays as a model that refuses the queries.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "queries.h"
#include "send_fixture.h"
#include "send_options.h"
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

class QueryTest : public TSendFixture {};

// The query fields of each counted JSON reply to `sent`, joined by " | ":
// what follows the model code up to "unsolicited".
std::string Fields(const std::string& out, const std::string& sent) {
  static const std::regex kField(",\"id2\":\"60\"(.*),\"unsolicited\"");
  std::string fields;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    if (line.find("\"counted\":true") == std::string::npos ||
        line.find("\"sent\":\"" + sent + "\"") == std::string::npos) {
      continue;
    }
    std::smatch m;
    if (std::regex_search(line, m, kField)) {
      fields += (fields.empty() ? "" : " | ") + m[1].str();
    }
  }
  return fields;
}

// Each query in each power state: the fields a script reads, the status.
TEST_F(QueryTest, QueriesTellTheirFieldsInEveryState) {
  struct TCase {
    const char* name;
    Strings simArgs;
    Strings commands;  // before the query
    std::string query;
    std::string fields;
    int status;
  };
  const std::string kStandby =
      ",\"power\":\"standby\",\"cooling\":false,\"in_progress\":false,\"operation\":\"idling\"";
  const TCase cases[] = {
      {"status in standby", {}, {}, "status", kStandby, 0},
      {"status while warming up",
       {"--warmup-ms", "60000"},
       {"power-on"},
       "status",
       ",\"power\":\"on\",\"cooling\":false,\"in_progress\":true,\"operation\":\"power_on\"",
       0},
      {"status when on",
       {"--warmup-ms", "0"},
       {"power-on"},
       "status",
       ",\"power\":\"on\",\"cooling\":false,\"in_progress\":false,\"operation\":\"power_on\"",
       0},
      {"status while cooling down",
       {"--warmup-ms", "0", "--cooldown-ms", "60000"},
       {"power-on", "power-off"},
       "status",
       ",\"power\":\"standby\",\"cooling\":true,\"in_progress\":true,\"operation\":\"cooling\"",
       0},
      {"status with a fault",
       {"--fault", "fan"},
       {},
       "status",
       ",\"power\":\"standby\",\"cooling\":false,\"in_progress\":false,"
       "\"operation\":\"idling_after_error\"",
       0},
      {"status refused: the running sense answers",
       {"--refuse-status", "--warmup-ms", "60000"},
       {"power-on"},
       "status",
       ",\"power\":\"on\",\"cooling\":false,\"in_progress\":true,\"operation\":null",
       0},
      {"errors without a fault", {}, {}, "errors", ",\"faults\":[]", 0},
      {"errors with faults",
       {"--fault", "lamp_end_of_life", "--fault", "fan"},
       {},
       "errors",
       ",\"faults\":[\"fan\",\"lamp_end_of_life\"]",
       7},
      {"errors with a fault while on",
       {"--fault", "pump", "--warmup-ms", "0"},
       {"power-on"},
       "errors",
       ",\"faults\":[\"pump\"]",
       7},
      {"info in standby",
       {"--projector-name", "Hall \"B\"", "--lamp-hours", "1000", "--filter-hours", "2.5"},
       {},
       "info",
       ",\"name\":\"Hall \\\"B\\\"\",\"lamp_seconds\":3600000,\"filter_seconds\":9000",
       0},
      {"mutes when on",
       {"--warmup-ms", "0"},
       {"power-on", "picture-mute-on"},
       "mutes",
       ",\"picture_mute\":true,\"sound_mute\":false,\"onscreen_mute\":false",
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sim = StartSim("COM1", c.simArgs);
    Strings args{"--json", "COM1"};
    args.insert(args.end(), c.commands.begin(), c.commands.end());
    args.push_back(c.query);
    const TProgram::TResult r = Send(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(Fields(r.out, c.query), c.fields) << r.out;
  }
}

// In words: the refusal of the running status is said, then the running
// sense answers for it; a fault is named in the summary with status 7.
TEST_F(QueryTest, TextSaysTheFallbackAndTheFault) {
  const auto sim = StartSim("COM1", {"--refuse-status", "--fault", "fan", "--lamp-hours", "2"});
  const TProgram::TResult r = Send({"COM1", "status", "errors", "info"});
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.out.find("    refused RUNNING STATUS REQUEST: the command is not recognised\n"
                       "COM1: status: the running status request is refused: asking the running "
                       "sense\n"
                       "COM1: 20 81 01 60 01 00 03    taken RUNNING SENSE: standby\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("taken ERROR STATUS REQUEST: faults: fan\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("taken INFORMATION REQUEST: name \"PJSIM\", lamp 2 h, filter 0 h\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("1 fault reported (COM1)\n"), std::string::npos) << r.out;
}

// A fault is worse than a refusal, but a port that did not answer or open
// tells less: its faults are unknown.
TEST(SendStatus, AFaultRanksAboveARefusalAndBelowNoAnswer) {
  using namespace pjsend;
  EXPECT_EQ(Worse(kRefused, kFault), kFault);
  EXPECT_EQ(Worse(kFault, kRefused), kFault);
  EXPECT_EQ(Worse(kFault, kNoAnswer), kNoAnswer);
  EXPECT_EQ(Worse(kNotOpened, kFault), kNotOpened);
  EXPECT_EQ(Worse(kFault, kCutShort), kCutShort);
  EXPECT_EQ(Worse(kAllTaken, kFault), kFault);
}

// --wait: the mute after power-on goes out once the projector is on, and
// power-off is followed until standby; without it the mute finds the
// projector warming up and gets no answer.
TEST_F(QueryTest, WaitFollowsWarmUpAndCoolDown) {
  struct TCase {
    const char* name;
    Strings simArgs;
    Strings args;
    int status;
    Strings shown;  // in this order
  };
  const TCase cases[] = {
      {"through the warm-up, then the mute",
       {"--warmup-ms", "1500"},
       {"-w", "COM1", "power-on", "picture-mute-off"},
       0,
       {"taken POWER ON\n", "power on, power on/off in progress, operation power on\n",
        "COM1: on after ", "taken PICTURE MUTE OFF\n"}},
      {"without --wait the mute finds it warming up",
       {"--warmup-ms", "60000"},
       {"-t", "1", "COM1", "power-on", "picture-mute-off"},
       3,
       {"taken POWER ON\n", "no answer to picture-mute-off within 1 s\n"}},
      {"through the cool-down",
       {"--warmup-ms", "0", "--cooldown-ms", "1500"},
       {"--wait", "COM1", "power-on", "power-off"},
       0,
       {"COM1: on after ", "taken POWER OFF\n", "standby, cooling", "COM1: standby after "}},
      {"status refused: the running sense is followed",
       {"--refuse-status", "--warmup-ms", "1500"},
       {"-w", "COM1", "power-on", "sound-mute-on"},
       0,
       {"asking the running sense\n", "taken RUNNING SENSE: power on, power on/off in progress\n",
        "taken RUNNING SENSE: power on\n", "COM1: on after ", "taken SOUND MUTE ON\n"}},
      {"not on within --wait-most",
       {"--warmup-ms", "60000"},
       {"-w", "--wait-most", "2", "COM1", "power-on"},
       3,
       {"COM1: not on within 2 s after power-on\n"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sim = StartSim("COM1", c.simArgs);
    const TProgram::TResult r = Send(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::size_t at = 0;
    for (const std::string& text : c.shown) {
      at = r.out.find(text, at);
      ASSERT_NE(at, std::string::npos) << text << " in\n" << r.out;
    }
  }
}

// A model that refuses the running status and the running sense: the
// query is refused (never guessed), and --wait waits out --wait-most and
// says so before the next command goes.
TEST_F(QueryTest, AModelThatRefusesStatusAndSense) {
  const TBytes statusRefused = FromHex("A0 85 01 60 02 00 00 88");
  const TBytes senseRefused = FromHex("A0 81 01 60 02 00 00 84");
  {
    TPty line;
    Link(line, "OLD");
    TProgram send(PJSEND_PATH, {"OLD", "status"}, Env());
    EXPECT_EQ(line.Receive(7, kLimit), FromHex("00 85 00 00 01 01 87"));
    ASSERT_TRUE(line.Send(statusRefused));
    EXPECT_EQ(line.Receive(6, kLimit), FromHex("00 81 00 00 00 81"));
    ASSERT_TRUE(line.Send(senseRefused));
    const TProgram::TResult r = send.Finish();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("refused RUNNING SENSE: the command is not recognised\n"),
              std::string::npos)
        << r.out;
    ASSERT_EQ(::unlink((dir_.Path() + "/OLD").c_str()), 0);
  }
  TPty line;
  Link(line, "OLD");
  TProgram send(PJSEND_PATH, {"-w", "--wait-most", "1", "OLD", "power-on", "picture-mute-off"},
                Env());
  EXPECT_EQ(line.Receive(6, kLimit), FromHex("02 00 00 00 00 02"));
  ASSERT_TRUE(line.Send(FromHex("22 00 01 60 00 83")));
  EXPECT_EQ(line.Receive(7, kLimit), FromHex("00 85 00 00 01 01 87"));
  ASSERT_TRUE(line.Send(statusRefused));
  EXPECT_EQ(line.Receive(6, kLimit), FromHex("00 81 00 00 00 81"));
  ASSERT_TRUE(line.Send(senseRefused));
  const auto refusedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(line.Receive(6, kLimit), FromHex("02 11 00 00 00 13"));
  EXPECT_GE(std::chrono::steady_clock::now() - refusedAt, 900ms);  // the bound was waited out
  ASSERT_TRUE(line.Send(FromHex("22 11 01 60 00 94")));
  const TProgram::TResult r = send.Finish();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("OLD: the power state cannot be asked (status and sense refused): waited "
                       "1 s after power-on\n"),
            std::string::npos)
      << r.out;
}

// The exposition text as promtool reads it: "" when it passes, else what
// it says. Skipped without promtool, except in CI, where it must be there.
std::string PromtoolSays(const std::string& text, bool& skipped) {
  skipped = false;
  if (::access("/usr/bin/promtool", X_OK) != 0) {
    skipped = std::getenv("CI") == nullptr;
    return skipped ? "" : "promtool is missing (Debian package prometheus)";
  }
  const TProgram::TResult r = RunProgram("/usr/bin/promtool", {"check", "metrics"}, {}, text);
  if (r.status == 0) return "";
  return "status " + std::to_string(r.status) + ": " + r.out + r.err;
}

// One projector that answers, one with faults and an odd name, one that
// does not answer, one that does not open: promtool accepts the text, and
// the status tells the worst (a port not opened) to cron.
TEST_F(QueryTest, MetricsPassPromtool) {
  const auto ok = StartSim("COM1", {"--warmup-ms", "0", "--lamp-hours", "12"});
  const std::string odd = "Hall \"B\"\\2\nleft";
  const auto faulty = StartSim(odd, {"--fault", "fan", "--fault", "lamp"});
  TPty silent;
  Link(silent, "COM3");
  const TProgram::TResult r = Send({"--metrics", "-t", "0.5", "COM1", odd, "COM3", "COM9"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.err, "");
  bool skipped = false;
  EXPECT_EQ(PromtoolSays(r.out, skipped), "") << r.out;
  EXPECT_NE(r.out.find("projector_up{port=\"Hall \\\"B\\\"\\\\2\\nleft\"} 1\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("projector_fault{port=\"Hall \\\"B\\\"\\\\2\\nleft\",fault=\"fan\"} 1\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("projector_up{port=\"COM3\"} 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("projector_power_on{port=\"COM3\"}"), std::string::npos) << r.out;
  if (skipped) GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
}

// The exact series of a projector in standby with one fault beside a port
// that does not open; the answer time varies and is replaced by X.
TEST_F(QueryTest, MetricsSeriesOfOneProjector) {
  const auto sim = StartSim("COM1", {"--fault", "temperature", "--lamp-hours", "1.5",
                                     "--filter-hours", "0.25", "--projector-name", "Hall"});
  const TProgram::TResult r = Send({"COM1", "--metrics", "COM9"});
  EXPECT_EQ(r.status, 4) << r.err;
  std::string faults;
  for (const TFault& f : kFaults) {
    faults += "projector_fault{port=\"COM1\",fault=\"" + std::string(f.name) + "\"} " +
              (f.name == "temperature" ? "1" : "0") + "\n";
  }
  EXPECT_EQ(
      std::regex_replace(r.out, std::regex("(answer_seconds\\{port=\"COM1\"\\}) [0-9]+\\.[0-9]{3}"),
                         "$1 X"),
      "# HELP projector_up Whether the projector answered its queries (1) or not (0).\n"
      "# TYPE projector_up gauge\n"
      "projector_up{port=\"COM1\"} 1\n"
      "projector_up{port=\"COM9\"} 0\n"
      "# HELP projector_power_on Whether the projector is on (1) or in standby (0).\n"
      "# TYPE projector_power_on gauge\n"
      "projector_power_on{port=\"COM1\"} 0\n"
      "# HELP projector_fault Whether the projector reports the fault (1) or not (0).\n"
      "# TYPE projector_fault gauge\n" +
          faults +
          "# HELP projector_lamp_seconds How long the lamp has been lit, in seconds.\n"
          "# TYPE projector_lamp_seconds gauge\n"
          "projector_lamp_seconds{port=\"COM1\"} 5400\n"
          "# HELP projector_filter_seconds How long the filter has been in use, in seconds.\n"
          "# TYPE projector_filter_seconds gauge\n"
          "projector_filter_seconds{port=\"COM1\"} 900\n"
          "# HELP projector_answer_seconds How long the projector took to answer its queries, "
          "in seconds, summed.\n"
          "# TYPE projector_answer_seconds gauge\n"
          "projector_answer_seconds{port=\"COM1\"} X\n");
}

// --metrics asks its own queries: a command beside it, or --json, is a usage error.
TEST_F(QueryTest, MetricsTakesNoCommands) {
  for (const Strings& args :
       {Strings{"--metrics", "COM1", "power-on"}, Strings{"--metrics", "--json", "COM1"}}) {
    const TProgram::TResult r = Send(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
