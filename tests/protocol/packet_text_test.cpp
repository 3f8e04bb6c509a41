#include "packet_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Tokens = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
using namespace std::string_view_literals;

std::string Printable(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u >= 127) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

TEST(PacketText, SplitsByTheTokenRules) {
  struct TCase {
    std::string_view text;
    Tokens tokens;
  };
  const TCase cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"02 00 00 00 00 02", {"02", "00", "00", "00", "00", "02"}},
      // Runs of blanks are one separator; none before or after count.
      {"   a    b   ", {"a", "b"}},
      // Every code from 1 to 32 is a blank; 127 and 0xA0 are not.
      {"a\tb\rc\nd\x01"
       "e\x1f"
       "f",
       {"a", "b", "c", "d", "e", "f"}},
      {"a\x7f"
       "b\xA0"
       "c",
       {"a\x7f"
        "b\xA0"
        "c"}},
      // Commas, with or without blanks around them.
      {"a,b", {"a", "b"}},
      {"a , b", {"a", "b"}},
      {",a", {"", "a"}},
      {"  ,a", {"", "a"}},
      {"a,,b", {"a", "", "b"}},
      {"a, ,b", {"a", "", "b"}},
      {",,", {"", "", ""}},
      {",", {"", ""}},
      // Only a comma that is the very last character makes an empty last token.
      {"a,", {"a", ""}},
      {"a ,", {"a", ""}},
      {"a, ", {"a"}},
      {"a,\t\r\n", {"a"}},
      // Quoted tokens.
      {R"("")", {""}},
      {R"("" 01)", {"", "01"}},
      {R"("a""b")", {"a\"b"}},
      {R"("a b,c" d)", {"a b,c", "d"}},
      {R"("""")", {"\""}},
      {R"(a"b)", {"a\"b"}},
      {R"("ab"cd)", {"ab", "cd"}},
      {R"(a,"b")", {"a", "b"}},
      {R"("a",)", {"a", ""}},
      // An unclosed quote takes the rest of the text.
      {R"("ab, cd)", {"ab, cd"}},
      {R"("a"")", {"a\""}},
      {R"(")", {""}},
      // Code 0 ends the text, also inside a longer view.
      {"01 02\0 03"sv, {"01", "02"}},
      {"01,\0 03"sv, {"01", ""}},
      {"\0 01"sv, {}},
      {"\"a\0\" b"sv, {"a"}},
      // Bytes of 128 and above belong to the token.
      {"\xE0\xFF 01", {"\xE0\xFF", "01"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("text: \"" + Printable(c.text) + "\"");
    EXPECT_EQ(SplitPacketText(c.text), c.tokens);
  }
}

TEST(PacketText, HexStrToIntConvertsByTheTokenRules) {
  struct TCase {
    std::string token;
    std::int64_t value;
  };
  const TCase cases[] = {
      {"", 0},
      {"H", 0},
      {"h", 0},
      {"0", 0},
      {"7", 7},
      {"A", 10},
      {"02", 0x02},
      {"13", 0x13},
      // Lower case is the same as upper case.
      {"ff", 0xFF},
      {"Fa", 0xFA},
      {"0a", 0x0A},
      // One final H (either case) is dropped, and only one.
      {"FFH", 0xFF},
      {"ffh", 0xFF},
      {"fH", 0x0F},
      {"FFHH", 0},
      {"HFF", 0},
      {"F H", 0},
      // More digits: all are taken, bits beyond 64 are lost.
      {"123", 0x123},
      {"0123456789ABCDEF", 0x0123456789ABCDEF},
      {"FFFFFFFFFFFFFFFF", -1},
      {"8000000000000000", INT64_MIN},
      {"10000000000000000", 0},
      {"123456789ABCDEF01", 0x23456789ABCDEF01},
      {"FFFFFFFFFFFFFFFFFFFF", -1},
      // Anything but a hex digit makes the whole token 0.
      {"-1", 0},
      {"+1", 0},
      {"$FF", 0},
      {"0x1F", 0},
      {"1F ", 0},
      {"G", 0},
      {"1G", 0},
      {"FG1", 0},
      {"\"", 0},
      {std::string("1\0", 2), 0},
      // Only ASCII letters are upper-cased; other bytes stay and give 0.
      {"\xE0", 0},
      {"\xE1\xE2", 0},
      {"1\xC1", 0},
      {"\xFF"
       "H",
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("token: \"" + Printable(c.token) + "\"");
    EXPECT_EQ(HexStrToInt(c.token), c.value);
  }
}

TEST(PacketText, HexStrToIntLeavesTheCallersStringAlone) {
  const std::string token = "ffh";
  EXPECT_EQ(HexStrToInt(token), 0xFF);
  EXPECT_EQ(token, "ffh");
}

TEST(PacketText, CommandTextsGiveTheirBytes) {
  struct TCase {
    std::string_view text;
    Bytes bytes;
  };
  const TCase cases[] = {
      {"02 12 00 00 00 14", {0x02, 0x12, 0x00, 0x00, 0x00, 0x14}},
      {"02 10 00 00 00 12", {0x02, 0x10, 0x00, 0x00, 0x00, 0x12}},
      {"02 11 00 00 00 13", {0x02, 0x11, 0x00, 0x00, 0x00, 0x13}},
      {"02 13 00 00 00 15", {0x02, 0x13, 0x00, 0x00, 0x00, 0x15}},
      {"02 00 00 00 00 02", {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}},
      {"02 01 00 00 00 03", {0x02, 0x01, 0x00, 0x00, 0x00, 0x03}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(BuildPacket(c.text), c.bytes);
  }
}

TEST(PacketText, PacketHasOneLowBytePerToken) {
  struct TCase {
    std::string_view text;
    Bytes bytes;
  };
  const TCase cases[] = {
      {"", {}},
      {" \t ", {}},
      {"1FF 100 ABCD", {0xFF, 0x00, 0xCD}},
      {"ffh 0Ah HH", {0xFF, 0x0A, 0x00}},
      // A bad token gives 0x00 and leaves its neighbours alone.
      {"x 01 -1 02 0x03 $04", {0x00, 0x01, 0x00, 0x02, 0x00, 0x00}},
      // Empty tokens from commas and quotes are bytes too.
      {",,", {0x00, 0x00, 0x00}},
      {R"(01 "" 02,)", {0x01, 0x00, 0x02, 0x00}},
      {R"("ff" "f""f")", {0xFF, 0x00}},
      // Zero bytes are counted, not terminators.
      {"00 00 7F 00", {0x00, 0x00, 0x7F, 0x00}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("text: \"" + Printable(c.text) + "\"");
    EXPECT_EQ(BuildPacket(c.text), c.bytes);
  }
}

TEST(PacketText, LongTextsKeepEveryToken) {
  // Past the 16-bit count of one write: nothing is cut here, the caller
  // writes such a packet in pieces.
  const std::size_t count = 70000;
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    text += kHex[(i >> 4) & 15];
    text += kHex[i & 15];
    text += ' ';
  }
  const Bytes packet = BuildPacket(text);
  ASSERT_EQ(packet.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(packet[i], static_cast<std::uint8_t>(i)) << "at " << i;
  }
}

}  // namespace
