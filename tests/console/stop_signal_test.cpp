// The real pjconsole, recording to a file, ended by SIGTERM or SIGINT: it
// closes as when its window is closed, so the record ends with "closed", and
// it exits at once with status 0.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "session_record.h"
#include "temp_dir.h"
#include "test_program.h"
#include "test_pty.h"

namespace {

using namespace std::chrono_literals;

struct TStopRow {
  const char* name;
  int signal;
};

class StopSignal : public ::testing::TestWithParam<TStopRow> {};

TEST_P(StopSignal, TheRecordEndsWithClosedAndTheProgramExitsAtOnce) {
  TPty com1;
  TTempDir ports{"pjconsole-ports"};
  TTempDir files{"pjconsole-record"};
  std::filesystem::create_symlink(com1.SlavePath(), std::filesystem::path(ports.Path()) / "COM1");
  const std::string log = files.Path() + "/session.log";
  TProgram console(PJCONSOLE_PATH, {"--log", log},
                   {"QT_QPA_PLATFORM=offscreen", "PJCONSOLE_PORT_DIR=" + ports.Path(),
                    "XDG_CONFIG_HOME=" + files.Path()});
  ASSERT_TRUE(console.Started());
  // Up and holding COM1 (its startup message waits for an OK nobody gives).
  const auto end = std::chrono::steady_clock::now() + 30s;
  auto whats = [&] { return RecordWhats(ReadRecord(log)); };
  while (whats().size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(whats(), (std::vector<std::string>{"started", "opened"}));
  std::this_thread::sleep_for(300ms);  // into the message box's loop

  ASSERT_EQ(kill(console.Pid(), GetParam().signal), 0);
  const TProgram::TResult result = console.Finish(20s);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(whats(), (std::vector<std::string>{"started", "opened", "closed"})) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Console, StopSignal,
                         ::testing::Values(TStopRow{"Term", SIGTERM}, TStopRow{"Int", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
