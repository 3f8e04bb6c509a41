#include "reply_line.h"

std::string ReplyLine(const void* buffer, std::uint16_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string line;
  if (length == 0 || buffer == nullptr) return line;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  line.resize(3 * static_cast<std::size_t>(length));
  char* out = line.data();
  for (std::size_t i = 0; i < length; ++i) {
    *out++ = ' ';
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 0x0F];
  }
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
