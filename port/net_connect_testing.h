#pragma once
// Test seam of the connect machinery: the name lookup that DialNetTarget
// uses (getaddrinfo unless a test puts another in its place: one that
// hangs, or one that gives loopback addresses in an order of its choosing).
// Set it only while no connect runs.

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

struct TNetAddress {
  int family = AF_UNSPEC;
  int socketType = SOCK_STREAM;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The addresses of host and port in the order to try them, or false when
// the name does not resolve. May block for as long as it likes.
using TNameLookup = bool (*)(const std::string& host, const std::string& port,
                             std::vector<TNetAddress>& out);

void SetNameLookup(TNameLookup lookup);  // nullptr gives getaddrinfo back

// How long an attempt runs alone before the next address is tried beside it.
constexpr std::chrono::milliseconds kNextAddressDelay{250};
