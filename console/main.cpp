// The console: one window, a serial link to the projector, and the loop.
#include <QApplication>

#include <csignal>
#include <cstdio>

#include "Unit1.h"
#include "app_glue.h"
#include "block_layout.h"
#include "display_platform.h"

int main(int argc, char** argv) {
  // A peer gone while a byte goes out is a failed write, never the end of the
  // program: the link's sockets say so on each send, and this covers any
  // library's write as well.
  std::signal(SIGPIPE, SIG_IGN);
  ApplyQpaPlatformChoice();  // X11 where there is one: on top and centred
  QApplication app(argc, argv);
  InitApplicationGlue(app);
  if (!UseRunningQt(qVersion())) {
    // Installed beside another Qt than the package asks for: still works,
    // with Qt's own (larger) text layouts.
    std::fprintf(stderr, "%s: built with Qt %s, running on Qt %s; text layouts are kept\n",
                 qUtf8Printable(ApplicationTitle()), QT_VERSION_STR, qVersion());
  }
  auto* form = new TForm1;  // runs the startup; its boxes come before the window
  form->ShowOnScreen();
  const int rc = app.exec();  // ends when the window is closed
  // Stop the link's threads while the application still exists: nothing they
  // post may reach a destroyed event loop. Closing also drops unsent output,
  // so the process does not wait for a tty to drain at exit.
  if (Comm != nullptr) Comm->ClosePort();
  delete form;
  Form1 = nullptr;
  return rc;
}
