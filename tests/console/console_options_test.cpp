// The console's command line and settings file.

#include <gtest/gtest.h>

#include "console_options.h"

namespace {

constexpr std::uint64_t kDefault = TConsoleOptions::kDefaultLogSize;
using TStrings = std::vector<std::string>;

// One reading and what it must give. The members from error on have defaults, so a plain row stops
// at logSize, while a row that needs a later member has to spell out those before it, as the help
// rows do to reach action.
struct TCase {
  const char* name;
  TStrings args;
  std::string settings;
  bool explain;
  std::string logPath;
  // In bytes; the suffixes count in powers of 1024, so 64K is 65536 and 1G is 1 << 30.
  std::uint64_t logSize;
  // In a row with an error, only this part and the number of warnings are compared; its other
  // expected values are not looked at.
  std::string error = "";  // a part of the message; empty: no error
  // One for each settings line left out: the bad row has four such lines, and its good log line
  // still counts.
  std::size_t warnings = 0;
  TStrings qt = {};  // what Qt is given
  TOptionsRead::TAction action = TOptionsRead::kRun;
};

// Arguments are read from left to right, so --help before --bogus gives help and the reverse gives
// an error. A word after --log is its value even if it begins with a dash. A shortened name must
// fit one option: --log-s does, -s does not, and --log is accepted as a whole name although
// --log-size begins with it. Qt's options may be written with two dashes or an equals sign and
// come out with one dash and the value as a word of its own (--style=fusion becomes -style,
// fusion), except -qmljsdebugger, which stays one word.
const TCase kCases[] = {
    {"Nothing", {}, "", false, "", kDefault},
    {"ArgumentsThatAreNotOptionsIgnored", {"COM3", "--explain", "x"}, "", true, "", kDefault},
    {"AfterDoubleDashNothingIsAnOption", {"--", "--bogus", "-platform"}, "", false, "", kDefault},
    {"Explain", {"--explain"}, "", true, "", kDefault},
    {"LogWithItsValue", {"--log", "/tmp/s.log"}, "", false, "/tmp/s.log", kDefault},
    {"LogWithEquals", {"--log=s.log", "--log-size=64K"}, "", false, "s.log", 64 * 1024},
    {"LogValueThatLooksLikeAnOption", {"--log", "-x"}, "", false, "-x", kDefault},
    {"LogSizeInMegabytes", {"--log-size", "2M", "--log", "x"}, "", false, "x", 2 << 20},
    {"Shortened", {"--exp", "--log-s", "4K", "--log", "f"}, "", true, "f", 4096},
    {"LogMissingItsValue", {"--log"}, "", false, "", kDefault, "--log needs a value"},
    {"LogEmpty", {"--log="}, "", false, "", kDefault, "--log needs a file name"},
    {"LogSizeZero", {"--log-size", "0"}, "", false, "", kDefault, "--log-size takes a number"},
    {"LogSizeNotANumber", {"--log-size=ten"}, "", false, "", kDefault, "not \"ten\""},
    {"MistypedOption", {"--exlpain"}, "", false, "", kDefault, "unknown option '--exlpain'"},
    {"UnknownSingleDash", {"-x"}, "", false, "", kDefault, "unknown option '-x'"},
    {"UnknownAfterGoodOnes", {"--explain", "COM1", "--bogus"}, "", false, "", kDefault, "--bogus"},
    {"LongerThanAnOption", {"--explained"}, "", false, "", kDefault, "unknown option"},
    {"FlagGivenAValue", {"--explain=yes"}, "", false, "", kDefault, "--explain takes no value"},
    {"AmbiguousShortening", {"-s", "x"}, "", false, "", kDefault, "ambiguous option '-s'"},
    {"ControlCharactersKeptOffTheLine", {"--a\nb"}, "", false, "", kDefault, "'--a?b'"},
    {"Help", {"--log", "x", "--help"}, "", false, "x", kDefault, "", 0, {}, TOptionsRead::kHelp},
    {"HelpShort", {"-h"}, "", false, "", kDefault, "", 0, {}, TOptionsRead::kHelp},
    {"HelpBeforeABadOption",
     {"--help", "--bogus"},
     "",
     false,
     "",
     kDefault,
     "",
     0,
     {},
     TOptionsRead::kHelp},
    {"BadOptionBeforeHelp", {"--bogus", "--help"}, "", false, "", kDefault, "--bogus"},
    {"Version", {"--version"}, "", false, "", kDefault, "", 0, {}, TOptionsRead::kVersion},
    {"VersionShort", {"-V"}, "", false, "", kDefault, "", 0, {}, TOptionsRead::kVersion},
    {"QtOptionsHandedOnInTheFormQtReads",
     {"-platform",        "offscreen",   "--style=fusion", "COM1",      "-reverse",
      "--explain",        "-session",    "1a2b_3",         "--display", ":1",
      "-qwindowgeometry", "640x480+0+0", "-nograb",        "-dograb",   "-sync",
      "-widgetcount",     "-stylesheet", "a.qss",          "-name",     "pj",
      "-title",           "T",           "-geometry",      "1x1",       "-qmljsdebugger=port:1234",
      "-platformtheme",   "gtk3",        "-qwindowtitle",  "-x"},
     "",
     true,
     "",
     kDefault,
     "",
     0,
     {"-platform",
      "offscreen",
      "-style",
      "fusion",
      "-reverse",
      "-session",
      "1a2b_3",
      "-display",
      ":1",
      "-qwindowgeometry",
      "640x480+0+0",
      "-nograb",
      "-dograb",
      "-sync",
      "-widgetcount",
      "-stylesheet",
      "a.qss",
      "-name",
      "pj",
      "-title",
      "T",
      "-geometry",
      "1x1",
      "-qmljsdebugger=port:1234",
      "-platformtheme",
      "gtk3",
      "-qwindowtitle",
      "-x"}},
    {"QtOptionShortenedIsGivenWhole",
     {"--qwindowg", "1x1"},
     "",
     false,
     "",
     kDefault,
     "",
     0,
     {"-qwindowgeometry", "1x1"}},
    {"QtOptionsShortenedAmbiguously", {"-platf", "xcb"}, "", false, "", kDefault, "ambiguous"},
    {"QtOptionMissingItsValue", {"-platform"}, "", false, "", kDefault, "-platform needs a value"},
    {"QtFlagGivenAValue", {"-reverse=1"}, "", false, "", kDefault, "-reverse takes no value"},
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
     "",
     4},
};

// Holds no state; it only ties the table's rows to the test below.
class Options : public ::testing::TestWithParam<TCase> {};

TEST_P(Options, Read) {
  const TCase& c = GetParam();
  // The home directory is fixed so that ~/pj.log in the settings row must become /home/u/pj.log,
  // whoever runs the test.
  const TOptionsRead read = ReadConsoleOptions(c.args, c.settings, "/home/u");
  // Checked before the early return, so rows with an error must also show that no warning was
  // given.
  EXPECT_EQ(read.warnings.size(), c.warnings);
  if (!c.error.empty()) {
    EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
    // The message has to stay on one line even when the argument has a line break in it: "--a\nb"
    // is shown as '--a?b'.
    EXPECT_EQ(read.error.find('\n'), std::string::npos) << read.error;
    // After an error, the action, the options and Qt's arguments are left unchecked.
    return;
  }
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.action, c.action);
  EXPECT_EQ(read.qtArgs, c.qt);
  EXPECT_EQ(read.options.explain, c.explain);
  EXPECT_EQ(read.options.logPath, c.logPath);
  EXPECT_EQ(read.options.logSize, c.logSize);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(ConsoleOptions, Options, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller's arguments stay as they were, and a second reading starts afresh.
TEST(ConsoleOptions, ReadsTwiceAlike) {
  // Mixes an ignored word, an option of the console's own and one for Qt, so anything kept from
  // the first reading would show in the second.
  const TStrings args{"x", "--explain", "-platform", "offscreen"};
  const TStrings copy = args;
  const TOptionsRead first = ReadConsoleOptions(args, "", "");
  const TOptionsRead second = ReadConsoleOptions(args, "", "");
  EXPECT_EQ(args, copy);
  EXPECT_TRUE(first.options.explain && second.options.explain);
  EXPECT_EQ(first.qtArgs, second.qtArgs);
}

TEST(ConsoleOptions, HelpNamesEveryOption) {
  const std::string usage = ConsoleUsage();
  // Pieces of the help text, not whole lines, so its layout may change freely. The last one
  // belongs to the exit status for a bad option, which is 2.
  for (const char* o : {"--explain", "--log FILE", "--log-size BYTES", "-h, --help",
                        "-V, --version", "-platform", "-style", "pjconsole.conf", "2 on a bad"}) {
    EXPECT_NE(usage.find(o), std::string::npos) << o;
  }
}

TEST(ConsoleOptions, SettingsFileFollowsXdgConfigHome) {
  EXPECT_EQ(SettingsFilePath("/x/cfg", "/home/u"), "/x/cfg/pjconsole/pjconsole.conf");
  EXPECT_EQ(SettingsFilePath(nullptr, "/home/u"), "/home/u/.config/pjconsole/pjconsole.conf");
  EXPECT_EQ(SettingsFilePath("", "/home/u"), "/home/u/.config/pjconsole/pjconsole.conf");
  // A relative XDG_CONFIG_HOME counts as unset, just as an empty one does; otherwise the file
  // would depend on the directory the program is started from.
  EXPECT_EQ(SettingsFilePath("relative", "/home/u"), "/home/u/.config/pjconsole/pjconsole.conf");
  // With neither directory known the path is empty, not one that begins at the root.
  EXPECT_EQ(SettingsFilePath(nullptr, nullptr), "");
}

}  // namespace
