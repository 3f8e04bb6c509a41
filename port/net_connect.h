#pragma once
// Resolving a network port's host and connecting to it, for net_port.cpp.
// No GUI toolkit.

#include "net_port.h"

#include <chrono>

// Resolves the host (at most one lookup per host and port runs at a time:
// a caller that comes while one runs waits for its answer) and connects to
// its addresses, a new one started each kNextAddressDelay while earlier ones
// are still under way (RFC 8305), the first to connect kept and the others
// closed; all within `limit`. Returns a connected, non-blocking,
// close-on-exec socket with Nagle off and keep-alive on, or -1. Never throws.
// A lookup that outlasts `limit` goes on in a thread of its own, even past
// the end of main: it touches no static object that exit destroys, so a
// program may end while one runs. Not to be called once exit has begun.
int DialNetTarget(const TNetTarget& target, std::chrono::milliseconds limit);
