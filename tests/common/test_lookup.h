#pragma once
// Loopback addresses as the injected name lookup of net_connect_testing.h
// gives them, so a test or benchmark decides which addresses a name has and
// in which order. No test framework.

#include "net_connect_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

inline TNetAddress Loopback4(int port) {
  TNetAddress a;
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.sin_port = htons(static_cast<std::uint16_t>(port));
  a.family = AF_INET;
  std::memcpy(&a.address, &s, sizeof s);
  a.length = sizeof s;
  return a;
}

inline TNetAddress Loopback6(int port) {
  TNetAddress a;
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_addr = in6addr_loopback;
  s.sin6_port = htons(static_cast<std::uint16_t>(port));
  a.family = AF_INET6;
  std::memcpy(&a.address, &s, sizeof s);
  a.length = sizeof s;
  return a;
}

// The port of a tcp://HOST:PORT URL.
inline int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }
