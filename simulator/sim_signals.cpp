#include "sim_signals.h"

#include <signal.h>
#include <sys/signalfd.h>

#include "sim_log.h"

namespace pjsim {

int InstallStopSignals() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // A blocked signal is queued even when ignored, so leave SIGHUP out then.
  struct sigaction hup {};
  if (sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) sigaddset(&stop, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) Die("signalfd: " + ErrnoText());
  return fd;
}

}  // namespace pjsim
