#pragma once
// What pjsim prints: log lines on stdout stamped with the time since start,
// and the one-line error on stderr that ends the program.

#include <cstdint>
#include <string>

namespace pjsim {

// Milliseconds on the monotonic clock.
std::int64_t MonoMs();

// The time the log counts from: fixed by the first call.
std::int64_t LogStartMs();

// One line on stdout, flushed at once for whoever follows the log.
void Print(const std::string& line);

// "S.mmm what", S counted from LogStartMs().
void Log(std::int64_t nowMs, const std::string& what);

// "pjsim: msg" on stderr, then exit status 1.
[[noreturn]] void Die(const std::string& msg);

// The text of the current errno.
std::string ErrnoText();

}  // namespace pjsim
