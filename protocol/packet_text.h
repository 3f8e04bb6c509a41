#pragma once
// Packet texts: blank/comma separated hex tokens, one byte per token.
// Texts are processed as single bytes; no GUI toolkit here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Splits a packet text into tokens: blanks are codes 1..32, commas separate,
// a leading double quote opens a quoted token ("" inside stands for one
// quote), and a character of code 0 ends the text.
std::vector<std::string> SplitPacketText(std::string_view text);

// The value of one token: upper-cased, one final H dropped, hex digits
// shifted in (bits beyond 64 lost); any other character gives 0.
std::int64_t HexStrToInt(std::string token);

// The packet of a text: the low 8 bits of each token's value, in order.
std::vector<std::uint8_t> BuildPacket(std::string_view text);
