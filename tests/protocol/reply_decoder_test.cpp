/*
 * Feeds hand-built projector replies to a TReplyDecoder and checks the meanings it gives back.
 * Small builders make frames of command bytes, two id bytes, a length, data and a checksum, which
 * the tests then join or cut into chunks. Bytes go in through Feed, which returns what is complete
 * so far, and Finish then gives up whatever is still held. The table test also collects the bytes
 * of the returned meanings, so that a lost, repeated or reordered byte shows even when the texts
 * match.
 */
#include "reply_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using K = TReplyMeaning::TKind;

// Keeps only the low eight bits of the sum. The refusal A2 12 01 60 02 02 0D adds up to 0x126, so
// 0x26 is appended. The frame is taken by value, so the caller's copy stays as it was.
Bytes WithChecksum(Bytes frame) {
  unsigned sum = 0;
  for (const std::uint8_t b : frame) sum += b;
  frame.push_back(static_cast<std::uint8_t>(sum));
  return frame;
}

// Answers of projector 01, model 60.
Bytes Ack(std::uint8_t cmd1, std::uint8_t cmd2) {
  // Bit 0x20 marks an accepted command: 0x02 becomes 0x22. The length byte is 0, so the frame is
  // six bytes long, which the slices below rely on.
  return WithChecksum({static_cast<std::uint8_t>(cmd1 | 0x20), cmd2, 0x01, 0x60, 0x00});
}
Bytes Nak(std::uint8_t cmd1, std::uint8_t cmd2, std::uint8_t e1, std::uint8_t e2) {
  // 0xA0 marks a refusal: 0x02 becomes 0xA2. The length 0x02 counts just the two error bytes,
  // giving eight bytes with the checksum.
  return WithChecksum({static_cast<std::uint8_t>(cmd1 | 0xA0), cmd2, 0x01, 0x60, 0x02, e1, e2});
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Copies the half-open range from `from` up to but not including `to`. Nothing checks the bounds:
// `from` must not exceed `to`, nor `to` the size.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

struct TExpected {
  K kind;
  std::string text;
  // Vectors of expectations are compared through this, so the number and order of meanings count
  // as well as kind and text.
  bool operator==(const TExpected&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TExpected. Without it a failure would print raw object bytes.
void PrintTo(const TExpected& e, std::ostream* os) { *os << e.kind << " \"" << e.text << '"'; }

struct TRow {
  const char* name;
  // Each element is passed to one Feed call, so the split between elements is itself part of the
  // case.
  std::vector<Bytes> chunks;
  // What each Feed gives, then what Finish gives.
  std::vector<std::vector<TExpected>> perChunk;
  // Empty where Feed has already accounted for every byte.
  std::vector<TExpected> atFinish;
};

TEST(ReplyDecoder, DecodesTheTable) {
  const Bytes powerOn = Ack(0x02, 0x00);
  const Bytes soundRefused = Nak(0x02, 0x12, 0x02, 0x0D);
  // The bytes before the last add up to 0x83, so 0x84 is off by one.
  const Bytes bad = {0x22, 0x00, 0x01, 0x60, 0x00, 0x84};
  // Length 0x03 covers 10 20 30, the "3 bytes of data" in the expected text.
  const Bytes withData = WithChecksum({0x20, 0x85, 0x01, 0x60, 0x03, 0x10, 0x20, 0x30});
  // Some rows turn on one detail. In 41 22, the 22 could start a frame, so it is reported as stray
  // only with the next chunk. A2 00 01 60 00 03 has a correct checksum (the sum is 0x103) and is
  // rejected for its zero length alone. The run of 40 stray bytes shows 16 in the text, yet its
  // meaning must still carry all 40.
  const TRow rows[] = {
      {"power on taken", {powerOn}, {{{K::kTaken, "taken POWER ON"}}}, {}},
      {"power off taken", {Ack(0x02, 0x01)}, {{{K::kTaken, "taken POWER OFF"}}}, {}},
      {"picture mute on taken", {Ack(0x02, 0x10)}, {{{K::kTaken, "taken PICTURE MUTE ON"}}}, {}},
      {"picture mute off taken", {Ack(0x02, 0x11)}, {{{K::kTaken, "taken PICTURE MUTE OFF"}}}, {}},
      {"sound mute on taken", {Ack(0x02, 0x12)}, {{{K::kTaken, "taken SOUND MUTE ON"}}}, {}},
      {"sound mute off taken", {Ack(0x02, 0x13)}, {{{K::kTaken, "taken SOUND MUTE OFF"}}}, {}},
      {"power on refused",
       {Nak(0x02, 0x00, 0x02, 0x0E)},
       {{{K::kRefused, "refused POWER ON: the command failed"}}},
       {}},
      {"power off refused",
       {Nak(0x02, 0x01, 0x02, 0x03)},
       {{{K::kRefused, "refused POWER OFF: the value cannot be set now"}}},
       {}},
      {"picture mute on refused",
       {Nak(0x02, 0x10, 0x02, 0x0D)},
       {{{K::kRefused, "refused PICTURE MUTE ON: the power is off"}}},
       {}},
      {"picture mute off refused",
       {Nak(0x02, 0x11, 0x02, 0x0D)},
       {{{K::kRefused, "refused PICTURE MUTE OFF: the power is off"}}},
       {}},
      {"sound mute on refused",
       {soundRefused},
       {{{K::kRefused, "refused SOUND MUTE ON: the power is off"}}},
       {}},
      {"sound mute off refused",
       {Nak(0x02, 0x13, 0x02, 0x0D)},
       {{{K::kRefused, "refused SOUND MUTE OFF: the power is off"}}},
       {}},
      {"another command, by its bytes", {Ack(0x03, 0x8B)}, {{{K::kTaken, "taken 03 8B"}}}, {}},
      {"an answer with data",
       {withData},
       {{{K::kTaken, "taken RUNNING STATUS REQUEST, 3 bytes of data"}}},
       {}},
      {"an unknown error pair is not guessed",
       {Nak(0x02, 0x00, 0x02, 0x05)},
       {{{K::kRefused, "refused POWER ON: error 02 05"}}},
       {}},
      {"a bad checksum",
       {bad},
       {{{K::kBadChecksum, "checksum mismatch in a reply to POWER ON: 84, expected 83"}}},
       {}},
      {"two frames in one chunk",
       {Cat({powerOn, soundRefused})},
       {{{K::kTaken, "taken POWER ON"}, {K::kRefused, "refused SOUND MUTE ON: the power is off"}}},
       {}},
      {"a frame over two chunks",
       {Slice(soundRefused, 0, 3), Slice(soundRefused, 3, 8)},
       {{}, {{K::kRefused, "refused SOUND MUTE ON: the power is off"}}},
       {}},
      {"a frame over three chunks",
       {Slice(powerOn, 0, 1), Slice(powerOn, 1, 5), Slice(powerOn, 5, 6)},
       {{}, {}, {{K::kTaken, "taken POWER ON"}}},
       {}},
      {"bytes before a frame",
       {Cat({{0x41, 0x42}, powerOn})},
       {{{K::kNoFrame, "not a reply: 41 42"}, {K::kTaken, "taken POWER ON"}}},
       {}},
      {"bytes that may start a frame, then a frame",
       {{0x41, 0x22}, powerOn},
       {{{K::kNoFrame, "not a reply: 41"}},
        {{K::kNoFrame, "not a reply: 22"}, {K::kTaken, "taken POWER ON"}}},
       {}},
      {"a truncated frame at the end",
       {Cat({powerOn, Slice(soundRefused, 0, 4)})},
       {{{K::kTaken, "taken POWER ON"}}},
       {{K::kTruncated, "truncated reply to SOUND MUTE ON: A2 12 01 60"}}},
      {"a lone first byte at the end", {{0x22}}, {{}}, {{K::kTruncated, "truncated reply: 22"}}},
      {"an empty chunk", {{}}, {{}}, {}},
      {"an empty chunk inside a frame",
       {Slice(powerOn, 0, 2), {}, Slice(powerOn, 2, 6)},
       {{}, {}, {{K::kTaken, "taken POWER ON"}}},
       {}},
      {"a refusal must carry two error bytes",
       {{0xA2, 0x00, 0x01, 0x60, 0x00, 0x03}},
       {{{K::kNoFrame, "not a reply: A2 00 01 60 00 03"}}},
       {}},
      {"a long run of stray bytes is cut short",
       {Bytes(40, 0x41)},
       {{{K::kNoFrame,
          "not a reply: 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 ... (40 bytes)"}}},
       {}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Guards the perChunk[i] access below. A failure here leaves the whole test, so later rows do
    // not run.
    ASSERT_EQ(row.chunks.size(), row.perChunk.size());
    // A new decoder per row keeps held bytes from leaking into the next case.
    TReplyDecoder decoder;
    Bytes fed, accounted;
    // Besides reducing meanings to kind and text, this appends their bytes to `accounted`. Pass
    // each result through it exactly once, or the byte comparison at the end of the row fails.
    auto texts = [&](const std::vector<TReplyMeaning>& meanings) {
      std::vector<TExpected> got;
      for (const TReplyMeaning& m : meanings) {
        got.push_back({m.kind, m.text});
        accounted.insert(accounted.end(), m.bytes.begin(), m.bytes.end());
      }
      return got;
    };
    for (std::size_t i = 0; i < row.chunks.size(); ++i) {
      fed.insert(fed.end(), row.chunks[i].begin(), row.chunks[i].end());
      // For an empty chunk data() may be null, so Feed has to accept a null pointer with size 0.
      EXPECT_EQ(texts(decoder.Feed(row.chunks[i].data(), row.chunks[i].size())), row.perChunk[i])
          << "chunk " << i;
    }
    EXPECT_EQ(texts(decoder.Finish()), row.atFinish);
    EXPECT_EQ(accounted, fed) << "every byte is in exactly one meaning, in order";
    // The first Finish must also clear what it reported, so a second one has nothing to give.
    EXPECT_TRUE(decoder.Finish().empty());
  }
}

TEST(ReplyDecoder, NamesEveryPublishedErrorPair) {
  const struct {
    std::uint8_t e1, e2;
    const char* reason;
  } pairs[] = {
      {0x00, 0x00, "the command is not recognised"},
      {0x00, 0x01, "the command is not supported by this model"},
      {0x01, 0x00, "the value given is invalid"},
      {0x01, 0x01, "the input terminal given is invalid"},
      {0x01, 0x02, "the language given is invalid"},
      {0x02, 0x00, "memory allocation error"},
      {0x02, 0x02, "memory in use"},
      {0x02, 0x03, "the value cannot be set now"},
      {0x02, 0x04, "forced on-screen mute is on"},
      {0x02, 0x06, "viewer error"},
      {0x02, 0x07, "no signal"},
      {0x02, 0x08, "a test pattern or a filer is displayed"},
      {0x02, 0x09, "no PC card inserted"},
      {0x02, 0x0A, "memory operation error"},
      {0x02, 0x0C, "an entry list is displayed"},
      {0x02, 0x0D, "the power is off"},
      {0x02, 0x0E, "the command failed"},
      {0x02, 0x0F, "no authority for this operation"},
      {0x03, 0x00, "gain number incorrect"},
      {0x03, 0x01, "gain invalid"},
      {0x03, 0x02, "adjustment failed"},
      // Gaps and neighbours of the table: shown as bytes.
      {0x02, 0x01, "error 02 01"},
      {0x02, 0x05, "error 02 05"},
      {0x02, 0x0B, "error 02 0B"},
      {0x03, 0x03, "error 03 03"},
      {0xFF, 0x00, "error FF 00"},
  };
  // Pairs without a wording use the same check: their expected reason is simply the bytes, such as
  // "error 02 05", and err1 and err2 must hold the raw values either way.
  for (const auto& p : pairs) {
    const Bytes frame = Nak(0x02, 0x01, p.e1, p.e2);
    TReplyDecoder decoder;
    const auto meanings = decoder.Feed(frame.data(), frame.size());
    ASSERT_EQ(meanings.size(), 1u);
    EXPECT_EQ(meanings[0].kind, K::kRefused);
    EXPECT_EQ(meanings[0].text, std::string("refused POWER OFF: ") + p.reason);
    EXPECT_EQ(meanings[0].err1, p.e1);
    EXPECT_EQ(meanings[0].err2, p.e2);
  }
}

TEST(ReplyDecoder, GivesTheFieldsOfEachKind) {
  TReplyDecoder decoder;
  // The order of the parts fixes the indexes checked below. The fourth frame adds up to 0x8A but
  // ends in 00, and the last stops after its first id byte.
  const Bytes frames = Cat({{0x41},
                            Nak(0x02, 0x12, 0x02, 0x0D),
                            Ack(0x03, 0x8B),
                            {0x22, 0x00, 0x07, 0x61, 0x00, 0x00},
                            {0x22, 0x01, 0x05}});
  auto meanings = decoder.Feed(frames.data(), frames.size());
  // The cut-off frame comes out only here, as the fifth meaning.
  for (auto& m : decoder.Finish()) meanings.push_back(std::move(m));
  ASSERT_EQ(meanings.size(), 5u);

  EXPECT_EQ(meanings[0].kind, K::kNoFrame);
  EXPECT_EQ(meanings[0].command, "");
  // -1 stands for a value that was not received; it cannot be confused with a real byte, 0x00
  // included.
  EXPECT_EQ(meanings[0].id1, -1);
  EXPECT_EQ(meanings[0].id2, -1);

  EXPECT_EQ(meanings[1].kind, K::kRefused);
  EXPECT_EQ(meanings[1].bytes, Nak(0x02, 0x12, 0x02, 0x0D));
  EXPECT_EQ(meanings[1].command, "SOUND MUTE ON");
  EXPECT_EQ(meanings[1].id1, 0x01);
  EXPECT_EQ(meanings[1].id2, 0x60);
  EXPECT_EQ(meanings[1].err1, 0x02);
  EXPECT_EQ(meanings[1].err2, 0x0D);

  EXPECT_EQ(meanings[2].kind, K::kTaken);
  // A command without a name is given as its two bytes in hex.
  EXPECT_EQ(meanings[2].command, "03 8B");
  EXPECT_EQ(meanings[2].err1, -1);
  EXPECT_EQ(meanings[2].err2, -1);

  EXPECT_EQ(meanings[3].kind, K::kBadChecksum);
  // A wrong checksum does not blank the fields: command and ids are still filled from the frame.
  EXPECT_EQ(meanings[3].command, "POWER ON");
  EXPECT_EQ(meanings[3].id1, 0x07);
  EXPECT_EQ(meanings[3].id2, 0x61);

  EXPECT_EQ(meanings[4].kind, K::kTruncated);
  EXPECT_EQ(meanings[4].command, "POWER OFF");
  EXPECT_EQ(meanings[4].id1, 0x05);
  EXPECT_EQ(meanings[4].id2, -1);
}

TEST(ReplyDecoder, ResetForgetsAPartialFrame) {
  const Bytes powerOn = Ack(0x02, 0x00);
  TReplyDecoder decoder;
  // Three of the six bytes make no complete frame, so they are held and nothing is returned.
  EXPECT_TRUE(decoder.Feed(powerOn.data(), 3).empty());
  decoder.Reset();
  // If Reset kept the held bytes, the decoder would see 22 00 01 in front of this frame and could
  // not give a single clean "taken POWER ON".
  const auto meanings = decoder.Feed(powerOn.data(), powerOn.size());
  ASSERT_EQ(meanings.size(), 1u);
  EXPECT_EQ(meanings[0].text, "taken POWER ON");
  EXPECT_TRUE(decoder.Finish().empty());
}

TEST(ReplyDecoder, JoinsTextsForOneLine) {
  EXPECT_EQ(JoinMeanings({}), "");
  // Only the text is set, as the joined line is expected to consist of the texts alone, with "; "
  // between them and none at the end.
  TReplyMeaning a{}, b{};
  a.text = "taken POWER ON";
  b.text = "not a reply: 41";
  EXPECT_EQ(JoinMeanings({a}), "taken POWER ON");
  EXPECT_EQ(JoinMeanings({a, b}), "taken POWER ON; not a reply: 41");
}

}  // namespace
