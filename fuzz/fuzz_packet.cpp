// Fuzzes packet texts: every input must split, convert and build without a
// fault, and the results must agree with each other and with a plain
// reference conversion. Reply lines of the same bytes are checked too.
#include "fuzz_check.h"
#include "packet_text.h"
#include "reply_line.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool IsBlank(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code >= 1 && code <= 32;
}

// The token's value worked out another way: all hex digits (after one final
// H) -> the value of the last 16 of them, anything else -> 0.
std::uint64_t ReferenceValue(std::string token) {
  if (!token.empty() && (token.back() == 'H' || token.back() == 'h')) {
    token.pop_back();
  }
  for (const char c : token) {
    if (!IsHexDigit(c)) return 0;
  }
  if (token.empty()) return 0;
  if (token.size() > 16) token.erase(0, token.size() - 16);
  return std::strtoull(token.c_str(), nullptr, 16);
}

std::string Quoted(const std::string& token) {
  std::string out = "\"";
  for (const char c : token) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

void CheckPacketText(std::string_view text) {
  const std::vector<std::string> tokens = SplitPacketText(text);
  const std::vector<std::uint8_t> packet = BuildPacket(text);

  FUZZ_CHECK(packet.size() == tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::int64_t value = HexStrToInt(tokens[i]);
    FUZZ_CHECK(static_cast<std::uint64_t>(value) == ReferenceValue(tokens[i]));
    FUZZ_CHECK(packet[i] == static_cast<std::uint8_t>(value & 0xFF));
    FUZZ_CHECK(tokens[i].find('\0') == std::string::npos);
  }

  // Code 0 ends the text: whatever follows it changes nothing.
  const std::string_view head = text.substr(0, text.find('\0'));
  if (head.size() != text.size()) FUZZ_CHECK(SplitPacketText(head) == tokens);

  // Without quotes, tokens hold no separators; without commas too, none is
  // empty, and joining them with single spaces splits back the same.
  if (head.find('"') == std::string_view::npos) {
    for (const std::string& token : tokens) {
      for (const char c : token) FUZZ_CHECK(!IsBlank(c) && c != ',');
    }
    if (head.find(',') == std::string_view::npos) {
      std::string joined;
      for (const std::string& token : tokens) {
        FUZZ_CHECK(!token.empty());
        if (!joined.empty()) joined += ' ';
        joined += token;
      }
      FUZZ_CHECK(SplitPacketText(joined) == tokens);
    }
  }

  // Any tokens survive being quoted, joined and split again.
  std::string quoted;
  for (const std::string& token : tokens) {
    if (!quoted.empty()) quoted += ' ';
    quoted += Quoted(token);
  }
  FUZZ_CHECK(SplitPacketText(quoted) == tokens);
}

void CheckReplyLine(const std::uint8_t* data, std::size_t size) {
  const auto length = static_cast<std::uint16_t>(size > 65535 ? 65535 : size);
  const std::string line = ReplyLine(data, length);
  FUZZ_CHECK(line.size() == 3u * length);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < length; ++i) {
    FUZZ_CHECK(line[3 * i] == ' ');
    FUZZ_CHECK(line[3 * i + 1] == kDigits[data[i] >> 4]);
    FUZZ_CHECK(line[3 * i + 2] == kDigits[data[i] & 15]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckPacketText(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckReplyLine(data, size);
  return 0;
}
