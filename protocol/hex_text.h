#pragma once
// Bytes as upper-case hex text, the one formatter of the programs: the reply
// pane, the record, the meanings, pjsend and pjsim. No GUI toolkit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class THexLayout {
  kBetween,  // "0A FF 12": a blank between bytes
  kBefore,   // " 0A FF 12": a blank before each byte (the reply line)
};

// Appends two upper-case digits per byte to out, blanks as the layout says.
void AppendHex(std::string& out, const std::uint8_t* bytes, std::size_t length,
               THexLayout layout = THexLayout::kBetween);

// "0A FF 12"; empty for no bytes.
std::string HexText(const std::uint8_t* bytes, std::size_t length);
inline std::string HexText(const std::vector<std::uint8_t>& bytes) {
  return HexText(bytes.data(), bytes.size());
}
