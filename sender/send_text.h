#pragma once
// Names and texts made safe to print: as a JSON string, or as text a
// terminal shows without obeying it. No I/O.

#include <string>
#include <string_view>

namespace pjsend {

// A JSON string literal of text: quotes, backslashes and control characters
// escaped, valid UTF-8 kept, each byte of invalid UTF-8 as U+FFFD.
std::string JsonString(std::string_view text);

// text with control characters, backslashes and bytes of invalid UTF-8
// escaped (\n, \t, \\, \x1b, \xff), valid UTF-8 kept: a name printed this
// way can neither move a terminal's cursor nor start a line of its own.
std::string Printable(std::string_view text);

}  // namespace pjsend
