/*
 * Linear lookups over kCommands; the pointers returned go into that constant table, so they stay
 * valid for the whole run and are never freed.
 */
#include "commands.h"

#include <algorithm>

const TCommand* CommandByName(std::string_view name) {
  for (const TCommand& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const TCommand* CommandByPacket(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr) return nullptr;
  for (const TCommand& c : kCommands) {
    if (length == c.packet.size() && std::equal(c.packet.begin(), c.packet.end(), bytes)) return &c;
  }
  return nullptr;
}

const TCommand* CommandOfAnswer(std::uint8_t first, std::uint8_t second) {
  for (const TCommand& c : kCommands) {
    // The mask drops bits 5 to 7, so 22 10 and A2 10 both find 02 10.
    if (c.packet[0] == (first & 0x1F) && c.packet[1] == second) return &c;
  }
  return nullptr;
}
