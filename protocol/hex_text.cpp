/*
 * Writes hex digits into space resized once, so the size worked out beforehand must match what the
 * loop writes.
 */
#include "hex_text.h"

void AppendHex(std::string& out, const std::uint8_t* bytes, std::size_t length, THexLayout layout) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (bytes == nullptr || length == 0) return;
  const std::size_t start = out.size();
  // Three bytes take 9 characters with kBefore and 8 with kBetween; length 0 has already returned,
  // so the subtraction cannot wrap.
  const std::size_t added = layout == THexLayout::kBefore ? 3 * length : 3 * length - 1;
  out.resize(start + added);
  char* p = out.data() + start;
  for (std::size_t i = 0; i < length; ++i) {
    if (layout == THexLayout::kBefore || i > 0) *p++ = ' ';
    *p++ = kDigits[bytes[i] >> 4];
    *p++ = kDigits[bytes[i] & 0x0F];
  }
}

std::string HexText(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  AppendHex(text, bytes, length);
  return text;
}
