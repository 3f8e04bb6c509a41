#pragma once
// The pseudo-terminal pjsim serves on: we keep the master end, consoles open
// the slave end through the link.

#include <string>

namespace pjsim {

struct TTerminal {
  int master = -1;  // non-blocking, raw
  int slave = -1;   // our own open of the slave end, raw
  std::string slavePath;
};

// Raw, byte-transparent line at 19200 8N1, as a projector's port would be.
void MakeRaw(int fd);

// Creates the pseudo-terminal and opens its slave end, both raw, so the first
// opener already finds a clean line. Dies on failure.
TTerminal OpenTerminal();

}  // namespace pjsim
