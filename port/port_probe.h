#pragma once
// The start-up probe's network part. A connect may take up to kConnectLimit,
// so network ports are probed side by side, each on a link of its own and a
// thread of its own: hosts that do not answer cost one connect limit in all,
// not one each. No GUI toolkit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// For each name, in order: nothing when it does not lead to a network port
// (the caller probes it as any port), else whether its port opened. Each
// network port is opened with baudRate and bits, as the link would, and
// closed again before this returns. Never throws.
std::vector<std::optional<bool>> ProbeNetworkPorts(const std::vector<std::string>& names,
                                                   std::uint32_t baudRate, std::uint32_t bits);
