#pragma once
// Test seam of the serial link: the reader waits through this function,
// ppoll unless a test puts another in its place (one whose waits end early,
// say). Set it only while no link is open.

#include <poll.h>
#include <signal.h>
#include <time.h>

using TReaderPoll = int (*)(pollfd* fds, nfds_t count, const timespec* timeout,
                            const sigset_t* mask);

void SetReaderPoll(TReaderPoll poll);  // nullptr gives ppoll back
