// The console: one window, a serial link to the projector, and the loop.
#include <QApplication>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Unit1.h"
#include "app_glue.h"
#include "block_layout.h"
#include "console_options.h"
#include "console_record.h"
#include "display_platform.h"
#include "event_loop_queue.h"
#include "fd_io.h"
#include "font_warmup.h"
#include "form_accessibility.h"
#include "stop_signals.h"
#include "version.h"

namespace {

// How long the first window waits for a slow accessibility bus at most; a bus
// that answers at all answers within milliseconds.
constexpr int kBridgeWaitMs = 5000;

// Past this the settings file is no settings file.
constexpr std::size_t kSettingsLimit = 1024 * 1024;

// The settings file's text; empty when there is none or it cannot be read.
// A file that is not a regular one (a FIFO would hold the start for good,
// /dev/zero would fill the memory) or is too large is left out, and why
// goes to `why`. Read with the system's calls: a C++ stream would set up
// the library's locale machinery, pages nothing else in the program maps.
std::string SettingsText(const std::string& path, std::string& why) {
  int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return {};
  std::string text;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > kSettingsLimit) {
    why = "larger than 1 MiB";
  } else {
    // One byte more than its size: a file that grows meanwhile is read to
    // no more than the limit.
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    text.resize(ReadUpTo(fd, text.data(), text.size()));
  }
  CloseFd(fd);
  return text;
}

// The settings file and the command line, read before Qt is started, so that
// --help, --version and a bad option are answered even without a display.
TOptionsRead ReadOptions(int argc, char** argv) {
  const std::string path = SettingsFilePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  std::string why;
  const std::string settings = SettingsText(path, why);
  const char* home = std::getenv("HOME");
  TOptionsRead read = ReadConsoleOptions(std::vector<std::string>(argv + 1, argv + argc), settings,
                                         home != nullptr ? home : "");
  if (!why.empty()) read.warnings.insert(read.warnings.begin(), why);
  return read;
}

// Status 0 once standard output took the text, else 1 with a word on why: a
// version asked into a full disk is no success.
int FlushedOutputStatus(const QString& title) {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
  std::fprintf(stderr, "%s: cannot write the output: %s\n", qUtf8Printable(title),
               std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors 0-2 open before anything else is: a port or file opened later
  // must never become standard output and receive what is printed.
  MakeStandardDescriptorsSafe();
  const QString title = ApplicationTitleFromPath(QString::fromLocal8Bit(argv[0]));
  const TOptionsRead options = ReadOptions(argc, argv);
  if (!options.error.empty()) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", qUtf8Printable(title), options.error.c_str(),
                 qUtf8Printable(title));
    return 2;
  }
  if (options.action == TOptionsRead::kHelp) {
    std::fputs(ConsoleUsage().c_str(), stdout);
    return FlushedOutputStatus(title);
  }
  if (options.action == TOptionsRead::kVersion) {
    std::printf("pjconsole %s\n", kProgramVersion);
    return FlushedOutputStatus(title);
  }
  const std::string settingsPath =
      SettingsFilePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  for (const std::string& warning : options.warnings) {
    std::fprintf(stderr, "%s: %s: %s (left out)\n", qUtf8Printable(title), settingsPath.c_str(),
                 warning.c_str());
  }
  // Qt is given its own options only, in the form it reads them; the strings
  // live as long as the application.
  std::vector<std::string> qtArgStrings{argv[0]};
  qtArgStrings.insert(qtArgStrings.end(), options.qtArgs.begin(), options.qtArgs.end());
  std::vector<char*> qtArgv;
  for (std::string& a : qtArgStrings) qtArgv.push_back(a.data());
  qtArgv.push_back(nullptr);
  int qtArgc = static_cast<int>(qtArgStrings.size());
  // A peer gone while a byte goes out is a failed write, never the end of the
  // program: the link's sockets say so on each send, and this covers any
  // library's write as well.
  std::signal(SIGPIPE, SIG_IGN);
  ApplyQpaPlatformChoice();  // X11 where there is one: on top and centred
  TFontConfigWarmUp fonts;   // while Qt starts, on the other core
  QApplication app(qtArgc, qtArgv.data());
  fonts.Join();
  InitApplicationGlue(app);
  // Meanings and the record, when asked for; its notices come through the queue.
  StartEventLoopQueue(app);
  TConsoleRecord record(options.options,
                        QFileInfo(QString::fromLocal8Bit(argv[0])).fileName().toStdString(),
                        PostToMainThread);
  // SIGTERM and SIGINT end the loop as closing the window does.
  TStopSignals stop([] { QCoreApplication::exit(0); });
  if (!UseRunningQt(qVersion())) {
    // Installed beside another Qt than the package asks for: still works,
    // with Qt's own (larger) text layouts.
    std::fprintf(stderr, "%s: built with Qt %s, running on Qt %s; text layouts are kept\n",
                 qUtf8Printable(ApplicationTitle()), QT_VERSION_STR, qVersion());
  }
  // The first window, the startup message or an error box before it, must be
  // heard by a screen reader also when the accessibility bus is slow to come up.
  AwaitAccessibilityBridge(kBridgeWaitMs);
  auto* form = new TForm1(&record);  // runs the startup; its boxes come before the window
  int rc = 0;
  if (!stop.Requested()) {  // a signal during the startup ends it there
    form->ShowOnScreen();
    rc = app.exec();  // ends when the window is closed
  }
  // Stop the link's threads while the application still exists: nothing they
  // post may reach a destroyed event loop. Closing also drops unsent output,
  // so the process does not wait for a tty to drain at exit.
  form->CloseHeldPort();  // "closed" in the record
  if (Comm != nullptr) Comm->ClosePort();
  delete form;
  Form1 = nullptr;
  return rc;  // the record is written out as it goes
}
