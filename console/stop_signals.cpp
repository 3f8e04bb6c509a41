/*
 * Carries a signal from its handler to the event loop through a file-wide pipe.
 */
#include "stop_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "fd_io.h"

namespace {

int pipeFds[2] = {-1, -1};  // read end, write end; the handler's only state

void OnSignal(int) {
  // write() may change the errno of the interrupted code.
  const int saved = errno;
  const char byte = 1;
  (void)!::write(pipeFds[1], &byte, 1);  // a full pipe has a wake-up waiting already
  errno = saved;
}

const int kSignals[] = {SIGTERM, SIGINT};

}  // namespace

TStopSignals::TStopSignals(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  // Non-blocking, so a full pipe cannot hang the handler and an empty one ends the read loop.
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char bytes[64];
    while (::read(pipeFds[0], bytes, sizeof bytes) > 0) {
    }
    if (requested_) return;
    // Set first, so a signal during onStop_ cannot run it again.
    requested_ = true;
    if (onStop_) onStop_();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
}

TStopSignals::~TStopSignals() {
  // The handlers go first, so none writes to a closed pipe.
  for (int sig : kSignals) ::signal(sig, SIG_DFL);
  delete notifier_;
  CloseFd(pipeFds[0]);
  CloseFd(pipeFds[1]);
}
