#pragma once
// The console's session beyond the window's defaults: the meanings that
// follow reply lines (--explain) and the record of the session (--log).
// The window calls the hooks below at its events; without options they
// cost nothing and change nothing: the reply line is the hex line.
//
// One decoder reads the replies of the port held now, chunk by chunk (a
// frame split over chunks gets its meaning on the chunk that completes it);
// it starts afresh when a port is opened, lost, taken back or closed.
// A record that cannot be written is said once, on stderr and in a notice
// that does not block the window, and the console goes on without it.
// Main thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "console_options.h"

// Begins a session with these options (ending any earlier one).
void StartConsoleSession(const TConsoleOptions& options);
// Writes what the record still holds and ends it; the defaults apply again.
void EndConsoleSession();
// Waits until the record holds every event so far; for tests.
bool DrainConsoleSession();

// Hooks of the window.
void SessionPortOpened(const std::string& port);  // opened by the user's choice or at startup
void SessionPortLost();                           // the line failed
void SessionPortTakenBack();                      // the lost port is held again
void SessionPortClosed();                         // another port chosen, or the program ends
void SessionPacketSent(const std::vector<std::uint8_t>& packet);
// The pane's line for a received chunk: the hex line, and with --explain the
// meanings of the frames it completes.
std::string SessionReplyLine(const void* buffer, std::uint16_t length);
