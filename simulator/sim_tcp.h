#pragma once
// The projector's LAN port: a TCP listener for pjsim.

#include <string>

namespace pjsim {

struct TTcpPort {
  int listener = -1;  // non-blocking
  std::string url;    // tcp://ADDRESS:PORT as consoles reach it
};

// Listens on address:port (port 0: one the system picks). Dies on failure.
TTcpPort ListenTcp(const std::string& address, int port);

// The next waiting client, non-blocking, or -1.
int AcceptClient(int listener);

}  // namespace pjsim
