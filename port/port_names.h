#pragma once
// Maps the name a user picks ("COM3", "/dev/ttyUSB0", ...) to the path the
// serial link opens. No GUI toolkit, no side effects beyond reading the file system.

#include <functional>
#include <optional>
#include <string>

using TEnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The path to open for name, or nothing when it names no port:
//  - a name containing '/' is a path, taken as it stands;
//  - with PJCONSOLE_PORT_DIR set (non-empty), the entry of that exact name in
//    that directory, and nothing else;
//  - otherwise the entry in ${XDG_CONFIG_HOME:-$HOME/.config}/pjconsole/ports
//    if there is one, else "COMn" (any case, n >= 1, no leading zero) is the
//    n-th tty under sysfsRoot that has a device link: ttyUSB*, then ttyACM*,
//    then the rest, each kind in numeric order.
// Empty names, "." and "..", and names holding a NUL byte never resolve.
std::optional<std::string> ResolvePortName(const std::string& name, const TEnvLookup& getEnv,
                                           const std::string& sysfsRoot = "/sys/class/tty");

// The same with the process environment.
std::optional<std::string> ResolvePortName(const std::string& name);
