#include "reply_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(ReplyLine, WritesASpaceAndTwoUpperCaseDigitsPerByte) {
  const std::uint8_t zero = 0x00;
  EXPECT_EQ(ReplyLine(&zero, 1), " 00");

  const std::uint8_t reply[] = {0x02, 0x0A, 0xFF};
  EXPECT_EQ(ReplyLine(reply, 3), " 02 0A FF");

  // Text-like bytes are shown as values like any others.
  EXPECT_EQ(ReplyLine("OK\r\n", 4), " 4F 4B 0D 0A");
}

TEST(ReplyLine, EveryByteValueMatchesPrintf) {
  std::vector<std::uint8_t> all(256);
  std::string expected;
  for (int v = 0; v < 256; ++v) {
    all[v] = static_cast<std::uint8_t>(v);
    char cell[4];
    std::snprintf(cell, sizeof cell, " %02X", v);
    expected += cell;
  }
  EXPECT_EQ(ReplyLine(all.data(), 256), expected);
}

TEST(ReplyLine, LengthIsThreeCharactersPerByte) {
  EXPECT_EQ(ReplyLine(nullptr, 0), "");
  const std::uint8_t one = 0x41;
  EXPECT_EQ(ReplyLine(&one, 0), "");
  EXPECT_EQ(ReplyLine(nullptr, 5), "");  // no bytes to read, nothing to show

  // The longest chunk, and the largest count a 16-bit length can carry.
  for (const std::size_t n : {std::size_t{2048}, std::size_t{65535}}) {
    std::vector<std::uint8_t> chunk(n);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
    const std::string line = ReplyLine(chunk.data(), static_cast<std::uint16_t>(n));
    ASSERT_EQ(line.size(), 3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      char cell[4];
      std::snprintf(cell, sizeof cell, " %02X", chunk[i]);
      ASSERT_EQ(line.compare(3 * i, 3, cell), 0) << "byte " << i;
    }
  }
}

// A pane as plain text, appended to the way the window does it.
void Append(std::string& pane, const std::string& line) {
  const bool endsClean = pane.empty() || pane.back() == '\n';
  pane += PaneInsertion(endsClean, line);
}

TEST(PaneInsertion, EveryLineLandsOnALineOfItsOwn) {
  EXPECT_EQ(PaneInsertion(true, " 0A FF"), " 0A FF\n");
  EXPECT_EQ(PaneInsertion(false, " 0A FF"), "\n 0A FF");
  EXPECT_EQ(PaneInsertion(true, ""), "\n");
  EXPECT_EQ(PaneInsertion(false, ""), "\n");

  std::string pane;
  Append(pane, " 01");
  Append(pane, " 02");
  EXPECT_EQ(pane, " 01\n 02\n");

  // Typed text without a final line break keeps its line; the reply starts
  // on the next one, and so does the reply after it.
  pane += "typed";
  Append(pane, " 03");
  Append(pane, " 04");
  EXPECT_EQ(pane, " 01\n 02\ntyped\n 03\n 04");

  // An empty line is still a line.
  std::string empty;
  Append(empty, "");
  Append(empty, " 05");
  EXPECT_EQ(empty, "\n 05\n");
}

}  // namespace
