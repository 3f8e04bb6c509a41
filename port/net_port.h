#pragma once
// Network ports: a name that reaches a projector over TCP instead of a tty.
//   tcp://HOST:PORT      a raw byte stream (a projector's LAN port, a device
//                        server in raw mode);
//   rfc2217://HOST:PORT  a device server that takes the line settings by
//                        Telnet COM Port Control (telnet.h).
// HOST is a name, an IPv4 address or an IPv6 address in brackets; PORT is
// 1 to 65535. No GUI toolkit.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct TNetTarget {
  enum TKind { kRaw, kRfc2217 } kind = kRaw;
  std::string host;  // without brackets
  std::string port;  // decimal digits
};

// The target a URL names, or nothing when it is not such a URL (or a
// malformed one: no host, no port, a port out of range, anything after it).
std::optional<TNetTarget> ParseNetTarget(const std::string& url);

// The target behind a resolved port path: the path itself when it is a URL,
// else the target of a symbolic link there when that is one. Nothing for
// any other path (a device, a missing entry).
std::optional<TNetTarget> NetTargetAt(const std::string& path);

// How long resolving and connecting may take together.
constexpr std::chrono::milliseconds kConnectLimit{2000};

// Resolves the host and connects to its addresses, all within `limit`
// (net_connect.h: one lookup per host and port at a time, a dead address
// costs a short delay, not the bound). Returns a connected, non-blocking,
// close-on-exec TCP socket with Nagle off and keep-alive on, or -1 when the
// name does not resolve, nobody accepts, or `limit` passes first. Never throws.
int ConnectNetTarget(const TNetTarget& target, std::chrono::milliseconds limit = kConnectLimit);

// The target of a port name as OpenPort resolves it, or nothing when the name
// does not lead to a network port.
std::optional<TNetTarget> NetTargetOfPort(const std::string& name);

// Closes a connected socket without waiting on the peer: data still queued
// for a peer that stops reading is dropped (the peer sees a reset).
void CloseNetSocket(int& fd);
