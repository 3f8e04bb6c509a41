#pragma once
// The projector's commands this program knows, once: the name pjsend and
// pjsim take, the name the meanings and the record say, and the packet.
// No GUI toolkit, no I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

struct TCommand {
  std::string_view name;   // as pjsend spells it: "power-on"
  std::string_view title;  // as the meanings and the record say it: "POWER ON"
  std::string_view text;   // the packet as text, as the window sends it
  std::array<std::uint8_t, 6> packet;
};

// The six packets of the window's buttons.
inline constexpr std::array<TCommand, 6> kCommands = {{
    {"power-on", "POWER ON", "02 00 00 00 00 02", {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}},
    {"power-off", "POWER OFF", "02 01 00 00 00 03", {0x02, 0x01, 0x00, 0x00, 0x00, 0x03}},
    {"picture-mute-on",
     "PICTURE MUTE ON",
     "02 10 00 00 00 12",
     {0x02, 0x10, 0x00, 0x00, 0x00, 0x12}},
    {"picture-mute-off",
     "PICTURE MUTE OFF",
     "02 11 00 00 00 13",
     {0x02, 0x11, 0x00, 0x00, 0x00, 0x13}},
    {"sound-mute-on", "SOUND MUTE ON", "02 12 00 00 00 14", {0x02, 0x12, 0x00, 0x00, 0x00, 0x14}},
    {"sound-mute-off", "SOUND MUTE OFF", "02 13 00 00 00 15", {0x02, 0x13, 0x00, 0x00, 0x00, 0x15}},
}};

// The command of that name ("power-on"); null for none.
const TCommand* CommandByName(std::string_view name);
// The command whose packet is exactly these bytes; null for none.
const TCommand* CommandByPacket(const std::uint8_t* bytes, std::size_t length);
// The command an answer frame is for, from the frame's first two bytes (the
// command's, with bits 5 and 7 of the first set by the projector); null for
// a command not in the table.
const TCommand* CommandOfAnswer(std::uint8_t first, std::uint8_t second);
