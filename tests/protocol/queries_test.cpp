// The projector's answers to the queries, read into fields and said in words.
#include "queries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reply_decoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An answer of projector 01, model 60, with its checksum.
Bytes Answer(std::uint8_t first, std::uint8_t second, Bytes data) {
  // Builds a whole frame: both codes, the bytes 01 and 60, the data length, the data and the
  // checksum, which is where the 6 beyond the data comes from.
  Bytes frame;
  frame.reserve(data.size() + 6);
  // A braced list in a range-for needs one element type, so the constants are spelled as uint8_t;
  // a plain 0x01 would be an int and the loop would not compile.
  for (const std::uint8_t b : {first, second, std::uint8_t{0x01}, std::uint8_t{0x60}}) {
    frame.push_back(b);
  }
  // The length is a single byte, so data must stay within 255 bytes for the frame to describe
  // itself correctly.
  frame.push_back(static_cast<std::uint8_t>(data.size()));
  for (const std::uint8_t b : data) frame.push_back(b);
  // The checksum is the low byte of the sum of everything before it. For codes 20 81 with data 02:
  // 20+81+01+60+01+02 = 105 hex, so 05 is appended.
  unsigned sum = 0;
  for (const std::uint8_t b : frame) sum += b;
  frame.push_back(static_cast<std::uint8_t>(sum));
  return frame;
}

Bytes Status(std::uint8_t power, std::uint8_t cooling, std::uint8_t busy, std::uint8_t op) {
  Bytes data(16, 0);
  data[2] = power;
  data[3] = cooling;
  data[4] = busy;
  data[5] = op;
  return Answer(0x20, 0x85, data);
}

// Zero padding means that an empty list gives an answer with no fault bit set.
Bytes Errors(Bytes first4) {
  first4.resize(12, 0);
  return Answer(0x20, 0x88, first4);
}

Bytes Information(const std::string& name, std::uint32_t lamp, std::uint32_t filter,
                  bool nul = true) {
  // The name takes data bytes 0 to 48, the lamp seconds 82 to 85 and the filter seconds 86 to 89,
  // both lowest byte first: 7200 is 1C20 hex and goes out as 20 1C 00 00.
  Bytes data(98, 0);
  for (std::size_t i = 0; i < name.size() && i < 49; ++i)
    data[i] = static_cast<std::uint8_t>(name[i]);
  // Overwrites the zeros left in the name field, so "N" becomes N followed by 48 x's and the field
  // holds no terminator.
  if (!nul) {
    for (std::size_t i = name.size(); i < 49; ++i) data[i] = 'x';
  }
  for (int i = 0; i < 4; ++i) {
    data[82 + i] = static_cast<std::uint8_t>(lamp >> (8 * i));
    data[86 + i] = static_cast<std::uint8_t>(filter >> (8 * i));
  }
  return Answer(0x23, 0x8A, data);
}

// Each call gets a fresh decoder, so no state passes from one row's frame to the next.
std::string Meaning(const Bytes& frame) {
  TReplyDecoder decoder;
  const auto meanings = decoder.Feed(frame.data(), frame.size());
  return JoinMeanings(meanings);
}

struct TRow {
  const char* name;
  Bytes frame;
  std::string text;
};

TEST(Queries, EachAnswerIsSaidInWords) {
  // Some rows sit on an edge. The lamp time is one second short of 1235 hours and must still read
  // 1234. The filter counter ends at data byte 89, so 89 bytes of data are one too few, and the
  // text falls back to the byte count.
  const TRow rows[] = {
      {"standby", Status(0, 0, 0, 0x00), "taken RUNNING STATUS REQUEST: standby, operation idling"},
      {"warming", Status(1, 0, 1, 0x04),
       "taken RUNNING STATUS REQUEST: power on, power on/off in progress, operation power on"},
      {"cooling", Status(0, 1, 1, 0x05),
       "taken RUNNING STATUS REQUEST: standby, cooling, power on/off in progress, operation "
       "cooling"},
      {"after an error", Status(0, 0, 0, 0x06),
       "taken RUNNING STATUS REQUEST: standby, operation idling after an error"},
      {"unknown operation", Status(1, 0, 0, 0x7E),
       "taken RUNNING STATUS REQUEST: power on, operation code 7E"},
      {"sense: on", Answer(0x20, 0x81, {0x02}), "taken RUNNING SENSE: power on"},
      {"sense: cooling, in progress", Answer(0x20, 0x81, {0xA0}),
       "taken RUNNING SENSE: standby, cooling, power on/off in progress"},
      {"no faults", Errors({}), "taken ERROR STATUS REQUEST: no faults"},
      {"two faults", Errors({0x10, 0x00, 0x00, 0x10}),
       "taken ERROR STATUS REQUEST: faults: fan, pump"},
      {"information", Information("PJ-1", 1234 * 3600 + 3599, 56 * 3600),
       "taken INFORMATION REQUEST: name \"PJ-1\", lamp 1234 h, filter 56 h"},
      {"a name without its NUL stops at 49 bytes", Information("N", 0, 0, false),
       "taken INFORMATION REQUEST: name \"N" + std::string(48, 'x') + "\", lamp 0 h, filter 0 h"},
      {"a name with control bytes is shown, not obeyed", Information("A\x1b[2J", 0, 0),
       "taken INFORMATION REQUEST: name \"A?[2J\", lamp 0 h, filter 0 h"},
      {"mutes", Answer(0x20, 0x89, {0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "taken MUTE STATUS REQUEST: picture mute on, sound mute off, on-screen mute off"},
      {"refused", Answer(0xA0, 0x85, {0x00, 0x00}),
       "refused RUNNING STATUS REQUEST: the command is not recognised"},
      {"status too short to read", Answer(0x20, 0x85, {0x00, 0x00, 0x01}),
       "taken RUNNING STATUS REQUEST, 3 bytes of data"},
      {"information too short to read", Answer(0x23, 0x8A, Bytes(89, 0)),
       "taken INFORMATION REQUEST, 89 bytes of data"},
  };
  for (const TRow& row : rows) {
    EXPECT_EQ(Meaning(row.frame), row.text) << row.name;
  }
}

TEST(Queries, EveryFaultBitHasItsName) {
  // Each fault alone, by the bit the table gives it, comes back as itself.
  for (const TFault& fault : kFaults) {
    Bytes first4(4, 0);
    // The table counts data bytes from 1, hence the minus one: data 4, bit 4 sets first4[3] to
    // 0x10. A table entry must have data from 1 to 4 to stay inside this vector.
    first4[fault.data - 1] = static_cast<std::uint8_t>(1u << fault.bit);
    const Bytes frame = Errors(first4);
    const auto faults = ReadErrorStatus(frame.data(), frame.size());
    ASSERT_TRUE(faults.has_value()) << fault.name;
    ASSERT_EQ(faults->size(), 1u) << fault.name;
    // Compares addresses, so the reader must return pointers into kFaults itself; the loop takes
    // each fault by reference for the same reason.
    EXPECT_EQ((*faults)[0], &fault);
    EXPECT_EQ(FaultByName(fault.name), &fault);
  }
  // Bits the reference leaves unnamed are no fault.
  const Bytes reserved = Errors({0x0C, 0xF8, 0x01, 0xE0});
  // An empty list, meaning the answer was read and has no faults, differs from the empty optional
  // given for a frame that is not an error answer.
  EXPECT_TRUE(ReadErrorStatus(reserved.data(), reserved.size())->empty());
}

TEST(Queries, FieldsAreReadOnlyFromTheirOwnAnswer) {
  const Bytes status = Status(1, 0, 0, 0x04);
  const Bytes info = Information("Hall", 7200, 3600);
  // The status answer carries 16 data bytes, more than the 12 of an error answer, so length alone
  // would not rule it out here; the codes have to be checked.
  EXPECT_FALSE(ReadErrorStatus(status.data(), status.size()));
  EXPECT_FALSE(ReadInformation(status.data(), status.size()));
  EXPECT_FALSE(ReadRunningStatus(info.data(), info.size()));
  const auto read = ReadInformation(info.data(), info.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "Hall");
  EXPECT_EQ(read->lampSeconds, 7200u);
  EXPECT_EQ(read->filterSeconds, 3600u);
  // A refusal carries no fields.
  const Bytes refused = Answer(0xA0, 0x88, {0x00, 0x00});
  EXPECT_FALSE(ReadErrorStatus(refused.data(), refused.size()));
  EXPECT_EQ(QueryByName("errors")->title, "ERROR STATUS REQUEST");
  EXPECT_EQ(QueryByName("reboot"), nullptr);
}

}  // namespace
