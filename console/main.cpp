// The console: one window, a serial link to the projector, and the loop.
#include <QApplication>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Unit1.h"
#include "app_glue.h"
#include "block_layout.h"
#include "console_options.h"
#include "console_record.h"
#include "display_platform.h"
#include "event_loop_queue.h"
#include "stop_signals.h"

namespace {

// The settings file and the command line, read before Qt takes its own
// arguments (which are not ours and so are left alone), so that a bad
// option is said even without a display.
TOptionsRead ReadOptions(int argc, char** argv, const QString& title) {
  std::string settings;
  const std::string path = SettingsFilePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (std::ifstream in(path); in) {
    std::ostringstream text;
    text << in.rdbuf();
    settings = text.str();
  }
  const char* home = std::getenv("HOME");
  TOptionsRead read = ReadConsoleOptions(std::vector<std::string>(argv + 1, argv + argc), settings,
                                         home != nullptr ? home : "");
  for (const std::string& warning : read.warnings) {
    std::fprintf(stderr, "%s: %s: %s (left out)\n", qUtf8Printable(title), path.c_str(),
                 warning.c_str());
  }
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  const QString title = ApplicationTitleFromPath(QString::fromLocal8Bit(argv[0]));
  const TOptionsRead options = ReadOptions(argc, argv, title);
  if (!options.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(title), options.error.c_str());
    return 2;
  }
  // A peer gone while a byte goes out is a failed write, never the end of the
  // program: the link's sockets say so on each send, and this covers any
  // library's write as well.
  std::signal(SIGPIPE, SIG_IGN);
  ApplyQpaPlatformChoice();  // X11 where there is one: on top and centred
  QApplication app(argc, argv);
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
