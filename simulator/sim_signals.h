#pragma once
// The signals that stop pjsim, taken as readable events rather than handlers.

namespace pjsim {

// Blocks SIGINT, SIGTERM and SIGHUP (unless SIGHUP is ignored, as under
// nohup) and returns a non-blocking signalfd that becomes readable when one
// arrives. SIGINT and SIGTERM are taken back from SIG_IGN first: a shell
// starts background jobs with SIGINT ignored, and the demo stops us with it.
// Dies when no signalfd can be made.
int InstallStopSignals();

}  // namespace pjsim
