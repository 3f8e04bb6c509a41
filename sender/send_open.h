#pragma once
// Opening a port for pjsend: as the console opens it (the same names,
// line, exclusivity), and when it does not open, why, in words and as a
// fixed code. Also the one key of each port, so that two names for one
// port are served once.

#include <memory>
#include <optional>
#include <string>

#include "transport.h"

namespace pjsend {

struct TOpenFailure {
  // Fixed, for scripts: no_such_port, busy, permission, refused,
  // name_not_found, timed_out, not_a_tty, bad_url, failed.
  std::string code;
  std::string why;  // English, one line: "held by another program (pid 42, minicom)"
};

struct TOpenResult {
  std::unique_ptr<TTransport> port;  // null when not opened
  TOpenFailure failure;
};

// Opens name at 19200 baud, 8 data bits, one stop bit. Never throws.
TOpenResult OpenForSend(const std::string& name);

// What name leads to, the same for every name of one port: the canonical
// path of a device ("/dev/pts/3" for COM1 and for the link itself), or the
// network target. Nothing when the name leads nowhere.
std::optional<std::string> PortKey(const std::string& name);

}  // namespace pjsend
