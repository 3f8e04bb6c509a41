/*
 * Turns a received chunk into hex text, and puts a line's break after it or before it depending on
 * how the pane ends.
 */
#include "reply_line.h"

#include "hex_text.h"

std::string ReplyLine(const void* buffer, std::uint16_t length) {
  std::string line;
  AppendHex(line, static_cast<const std::uint8_t*>(buffer), length, THexLayout::kBefore);
  return line;
}

std::string PaneInsertion(bool paneEndsClean, std::string_view line) {
  std::string insertion;
  insertion.reserve(line.size() + 1);
  if (paneEndsClean) {
    insertion.append(line);
    insertion += '\n';
  } else {
    insertion += '\n';
    insertion.append(line);
  }
  return insertion;
}
