#pragma once
// The sender tests' fixture: a port directory of the test's own, pjsim
// projectors linked in it, and pjsend run with it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sim_process.h"
#include "temp_dir.h"
#include "test_program.h"
#include "test_pty.h"

class TSendFixture : public ::testing::Test {
 protected:
  using Strings = std::vector<std::string>;

  // A pjsim linked as `name` in the directory, quick to answer.
  std::unique_ptr<simtest::TSimProcess> StartSim(const std::string& name, Strings extra = {}) {
    Strings args{"--port-dir", dir_.Path(), "--name", name, "--reply-delay-ms", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<simtest::TSimProcess>(args);
    EXPECT_EQ(sim->PortDir(), dir_.Path()) << sim->Log();
    return sim;
  }
  // A pjsim on a TCP port only; its URL.
  std::string StartTcpSim(std::unique_ptr<simtest::TSimProcess>& sim) {
    sim = std::make_unique<simtest::TSimProcess>(
        Strings{"--tcp", "0", "--no-pty", "--reply-delay-ms", "0", "--warmup-ms", "0"});
    return sim->NextLine().value_or("");
  }
  // A line the test plays, linked as `name` in the directory.
  void Link(const TPty& pty, const std::string& name) {
    ASSERT_EQ(::symlink(pty.SlavePath().c_str(), (dir_.Path() + "/" + name).c_str()), 0);
  }
  TProgram::TResult Send(const Strings& args, const std::string& input = {}) {
    return RunProgram(PJSEND_PATH, args, Env(), input);
  }
  Strings Env() const { return {"PJCONSOLE_PORT_DIR=" + dir_.Path()}; }
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }

  TTempDir dir_{"pjsend"};
};
