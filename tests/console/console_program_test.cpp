// The real pjconsole program as a user or a package's checks start it: help,
// version and a bad option answered without a display, Qt's own options
// handed on to Qt, and closed standard descriptors never taken by a port.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "test_program.h"
#include "test_pty.h"
#include "version.h"

namespace {

using namespace std::chrono_literals;

// No display of any kind, no settings file of the user's.
std::vector<std::string> NoDisplay(const TTempDir& home) {
  return {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + home.Path(),
          "XDG_CONFIG_HOME=" + home.Path()};
}

TEST(ConsoleProgram, HelpAndVersionWithoutADisplay) {
  const TTempDir home("pjconsolehome");
  for (const char* version : {"--version", "-V"}) {
    const TProgram::TResult r = RunProgram(PJCONSOLE_PATH, {version}, NoDisplay(home));
    EXPECT_EQ(r.status, 0) << version << ": " << r.err;
    EXPECT_EQ(r.out, std::string("pjconsole ") + kProgramVersion + "\n");
    EXPECT_EQ(r.err, "");
  }
  for (const char* help : {"--help", "-h"}) {
    const TProgram::TResult r = RunProgram(PJCONSOLE_PATH, {"COM1", help}, NoDisplay(home));
    EXPECT_EQ(r.status, 0) << help << ": " << r.err;
    EXPECT_NE(r.out.find("Usage: pjconsole"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-platform"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  const TProgram::TResult full = RunProgram(
      "/bin/sh", {"-c", "exec \"$0\" --version >/dev/full", PJCONSOLE_PATH}, NoDisplay(home));
  EXPECT_EQ(full.status, 1) << "a version that could not be written";
  EXPECT_NE(full.err.find("cannot write the output"), std::string::npos) << full.err;
}

// A settings file that is no file (a FIFO nobody writes, a link to an
// endless device) is left out: it neither holds the start nor fills memory.
TEST(ConsoleProgram, SettingsThatAreNoFileHoldNothing) {
  for (const char* kind : {"fifo", "endless"}) {
    const TTempDir home("pjconsolehome");
    const std::string dir = home.Path() + "/pjconsole";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    const std::string settings = dir + "/pjconsole.conf";
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", settings);
    }
    const TProgram::TResult r = RunProgram(PJCONSOLE_PATH, {"--version"}, NoDisplay(home));
    EXPECT_EQ(r.status, 0) << kind << ": " << r.err;
    EXPECT_EQ(r.out, std::string("pjconsole ") + kProgramVersion + "\n") << kind;
  }
}

TEST(ConsoleProgram, BadOptionIsStatus2OnOneLine) {
  const TTempDir home("pjconsolehome");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--exlpain"}, "unknown option '--exlpain'"},
      {{"--explain", "-x"}, "unknown option '-x'"},
      {{"-platform"}, "option -platform needs a value"},
      {{"--log"}, "option --log needs a value"},
  };
  for (const auto& [args, message] : cases) {
    const TProgram::TResult r = RunProgram(PJCONSOLE_PATH, args, NoDisplay(home));
    EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Where descriptor fd of process pid leads.
std::string FdTarget(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd),
                                       ec)
      .string();
}

// Whether process pid holds path open.
bool Holds(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    if (std::filesystem::read_symlink(e.path(), ec2) == path) return true;
  }
  return false;
}

// Started with standard input and output closed and no display but Qt's
// own `-platform offscreen`, the console comes up (Qt took the option) and
// opens its port; descriptors 0 and 1 are /dev/null, never the port.
TEST(ConsoleProgram, QtsOptionsReachQtAndTheStandardDescriptorsStayOffThePort) {
  const TTempDir home("pjconsolehome");
  const TTempDir ports("pjconsoleports");
  TPty pty;
  ASSERT_FALSE(pty.SlavePath().empty());
  std::filesystem::create_symlink(pty.SlavePath(), ports.Path() + "/COM1");
  std::vector<std::string> env = NoDisplay(home);
  env.push_back("PJCONSOLE_PORT_DIR=" + ports.Path());
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& add : env)
      replaced |= entry.rfind(add.substr(0, add.find('=') + 1), 0) == 0;
    if (!replaced) envStrings.push_back(entry);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{PJCONSOLE_PATH, "-platform", "offscreen"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, 0);
  posix_spawn_file_actions_addclose(&fa, 1);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, PJCONSOLE_PATH, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  const auto end = std::chrono::steady_clock::now() + 30s;
  bool opened = false;
  int status = 0;
  while (!opened && std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;  // ended: Qt did not take the option
    opened = Holds(pid, pty.SlavePath());
    if (!opened) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(opened) << "the console came up and opened COM1 (status " << status << ")";
  if (opened) {
    EXPECT_EQ(FdTarget(pid, 0), "/dev/null");
    EXPECT_EQ(FdTarget(pid, 1), "/dev/null");
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace
