#pragma once
// Received chunks as text, and how a line joins the reply pane.

#include <cstdint>
#include <string>
#include <string_view>

// " 0A FF ...": a space and two upper-case hex digits per byte.
std::string ReplyLine(const void* buffer, std::uint16_t length);

// What to insert at the very end of the pane so that `line` becomes its new
// last line: "line\n" when the pane's text is empty or ends with a line
// break (`paneEndsClean`), otherwise "\nline" (typed text keeps its line).
std::string PaneInsertion(bool paneEndsClean, std::string_view line);
