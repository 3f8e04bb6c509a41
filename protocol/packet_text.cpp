#include "packet_text.h"

namespace {

bool IsBlank(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code >= 1 && code <= 32;
}

}  // namespace

std::vector<std::string> SplitPacketText(std::string_view text) {
  // A character of code 0 ends the text, even inside a longer view.
  text = text.substr(0, text.find('\0'));

  std::vector<std::string> tokens;
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < n && IsBlank(text[i])) ++i;
  };

  skipBlanks();
  while (i < n) {
    std::string token;
    if (text[i] == '"') {
      // Quoted token; "" inside stands for one quote. A quote that is never
      // closed takes the rest of the text.
      ++i;
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            token += '"';
            i += 2;
            continue;
          }
          ++i;  // the closing quote
          break;
        }
        token += text[i++];
      }
    } else {
      // Empty when the current character is a comma.
      const std::size_t start = i;
      while (i < n && !IsBlank(text[i]) && text[i] != ',') ++i;
      token.assign(text.substr(start, i - start));
    }
    tokens.push_back(std::move(token));

    skipBlanks();
    if (i < n && text[i] == ',') {
      // Only a comma that ends the text makes an empty last token; a comma
      // followed by nothing but blanks does not.
      if (i + 1 == n) tokens.emplace_back();
      ++i;
      skipBlanks();
    }
  }
  return tokens;
}

std::int64_t HexStrToInt(std::string token) {
  // ASCII letters only: bytes of 128 and above are left as they are.
  for (char& c : token) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!token.empty() && token.back() == 'H') token.pop_back();

  // Unsigned, so that digits shifted past 64 bits are simply lost.
  std::uint64_t value = 0;
  for (const char c : token) {
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value += static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      value += static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      return 0;
    }
  }
  return static_cast<std::int64_t>(value);
}

std::vector<std::uint8_t> BuildPacket(std::string_view text) {
  const std::vector<std::string> tokens = SplitPacketText(text);
  std::vector<std::uint8_t> packet;
  packet.reserve(tokens.size());
  for (const std::string& token : tokens) {
    packet.push_back(static_cast<std::uint8_t>(HexStrToInt(token) & 0xFF));
  }
  return packet;
}
