#pragma once
// UUCP lock files (LCK..<device> in /run/lock or /var/lock): how many serial
// terminals say that a device is theirs. Read only: this program never
// creates, changes or removes one.

#include <sys/types.h>

#include <string>
#include <vector>

// The lock file names that can stand for devicePath. Tools name a device by
// the part of its path after /dev/; a '/' cannot be in a file name, and they
// either replace it or keep only the last component, so both are checked:
// "/dev/ttyUSB0" -> {"LCK..ttyUSB0"}, "/dev/pts/3" -> {"LCK..pts_3", "LCK..3"}.
// A path outside /dev/ gives its last component only.
std::vector<std::string> UucpLockNames(const std::string& devicePath);

// The pid a lock file's content names: ASCII as HDB writes it ("      1234\n",
// spaces and a newline optional) or a native 4-byte int (the older binary
// form). 0 when it is neither, or names no valid pid.
pid_t UucpLockPid(const std::string& content);

// True when a lock file in one of lockDirs, for devicePath as given or as its
// links resolve, names a live process other than this one. A lock whose
// process is gone is stale and ignored, and so is one that names no process
// (empty, garbled, not a regular file): nothing could ever clear it from the
// console's side, and the flock and exclusive-flag checks still apply.
bool HeldByUucpLock(const std::string& devicePath,
                    const std::vector<std::string>& lockDirs = {"/run/lock", "/var/lock"});
