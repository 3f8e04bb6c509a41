/*
 * Creates a pseudo-terminal pair and has MakeRaw set each end to pass bytes unchanged, the master
 * before the slave is opened.
 */
#include "sim_terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "sim_log.h"

namespace pjsim {

void MakeRaw(int fd) {
  termios t{};
  // A descriptor that is not a terminal is left as it is, and the caller is not told.
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B19200);
  cfsetospeed(&t, B19200);
  tcsetattr(fd, TCSANOW, &t);
}

TTerminal OpenTerminal() {
  TTerminal t;
  t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t.master < 0) Die("cannot create a pseudo-terminal: " + ErrnoText());
  if (grantpt(t.master) != 0 || unlockpt(t.master) != 0)
    Die("cannot unlock the pseudo-terminal: " + ErrnoText());
  char pts[128];
  if (ptsname_r(t.master, pts, sizeof pts) != 0) Die("ptsname: " + ErrnoText());
  t.slavePath = pts;
  fcntl(t.master, F_SETFL, fcntl(t.master, F_GETFL) | O_NONBLOCK);
  MakeRaw(t.master);

  // Works only after unlockpt; O_NOCTTY keeps the slave from becoming the controlling terminal of
  // this process.
  t.slave = open(pts, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (t.slave < 0) Die(std::string("cannot open ") + pts + ": " + ErrnoText());
  MakeRaw(t.slave);
  return t;
}

}  // namespace pjsim
