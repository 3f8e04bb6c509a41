// The console's command line and settings file.

#include <gtest/gtest.h>

#include "console_options.h"

namespace {

constexpr std::uint64_t kDefault = TConsoleOptions::kDefaultLogSize;

struct TCase {
  const char* name;
  std::vector<std::string> args;
  std::string settings;
  bool explain;
  std::string logPath;
  std::uint64_t logSize;
  bool error = false;
  std::size_t warnings = 0;
};

const TCase kCases[] = {
    {"Nothing", {}, "", false, "", kDefault},
    {"UnknownArgumentsLeftAlone", {"--help", "-x", "COM3", "--explained"}, "", false, "", kDefault},
    {"Explain", {"--explain"}, "", true, "", kDefault},
    {"LogWithItsValue", {"--log", "/tmp/s.log"}, "", false, "/tmp/s.log", kDefault},
    {"LogWithEquals", {"--log=s.log", "--log-size=64K"}, "", false, "s.log", 64 * 1024},
    {"LogSizeInMegabytes", {"--log-size", "2M", "--log", "x"}, "", false, "x", 2 << 20},
    {"LogMissingItsValue", {"--log"}, "", false, "", kDefault, true},
    {"LogEmpty", {"--log="}, "", false, "", kDefault, true},
    {"LogSizeZero", {"--log-size", "0"}, "", false, "", kDefault, true},
    {"LogSizeNotANumber", {"--log-size=ten"}, "", false, "", kDefault, true},
    {"Settings",
     {},
     "# pjconsole\nexplain = yes\n  log=~/pj.log  # the record\nlog-size = 1G\n",
     true,
     "/home/u/pj.log",
     1ULL << 30},
    {"CommandLineOverSettings",
     {"--log", "/var/tmp/b.log", "--log-size", "4096"},
     "explain=true\nlog=/tmp/a.log\nlog-size=5M\n",
     true,
     "/var/tmp/b.log",
     4096},
    {"SettingsExplainOff", {}, "explain = no\n", false, "", kDefault},
    {"BadSettingsLinesWarnAndAreLeftOut",
     {},
     "explain = maybe\nlog-size = -1\ncolour = red\njust words\nlog = /tmp/c.log\n",
     false,
     "/tmp/c.log",
     kDefault,
     false,
     4},
};

class Options : public ::testing::TestWithParam<TCase> {};

TEST_P(Options, Read) {
  const TCase& c = GetParam();
  const TOptionsRead read = ReadConsoleOptions(c.args, c.settings, "/home/u");
  EXPECT_EQ(!read.error.empty(), c.error) << read.error;
  EXPECT_EQ(read.warnings.size(), c.warnings);
  if (c.error) return;
  EXPECT_EQ(read.options.explain, c.explain);
  EXPECT_EQ(read.options.logPath, c.logPath);
  EXPECT_EQ(read.options.logSize, c.logSize);
}

INSTANTIATE_TEST_SUITE_P(ConsoleOptions, Options, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleOptions, SettingsFileFollowsXdgConfigHome) {
  EXPECT_EQ(SettingsFilePath("/x/cfg", "/home/u"), "/x/cfg/pjconsole/pjconsole.conf");
  EXPECT_EQ(SettingsFilePath(nullptr, "/home/u"), "/home/u/.config/pjconsole/pjconsole.conf");
  EXPECT_EQ(SettingsFilePath("", "/home/u"), "/home/u/.config/pjconsole/pjconsole.conf");
  EXPECT_EQ(SettingsFilePath("relative", "/home/u"), "/home/u/.config/pjconsole/pjconsole.conf");
  EXPECT_EQ(SettingsFilePath(nullptr, nullptr), "");
}

}  // namespace
