// Fuzzes the reply decoder: the input's first byte picks how the rest is cut
// into chunks. Whatever the bytes and the cuts, every byte must come out in
// exactly one meaning, in order; each meaning must be whole (a frame's
// checksum and length as its kind says, a phrase, no command for stray
// bytes); and no sound frame may hide inside stray bytes or a bad frame.
#include "fuzz_check.h"
#include "reply_decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t Sum(const Bytes& b, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += b[i];
  return static_cast<std::uint8_t>(sum);
}

void CheckMeaning(const TReplyMeaning& m) {
  FUZZ_CHECK(!m.text.empty());
  FUZZ_CHECK(!m.bytes.empty());
  switch (m.kind) {
    case TReplyMeaning::kTaken:
    case TReplyMeaning::kRefused:
    case TReplyMeaning::kBadChecksum: {
      FUZZ_CHECK(m.bytes.size() >= 6);
      FUZZ_CHECK(m.bytes.size() == 6u + m.bytes[4]);
      FUZZ_CHECK(!m.command.empty());
      FUZZ_CHECK(m.id1 == m.bytes[2] && m.id2 == m.bytes[3]);
      const bool sound = Sum(m.bytes, m.bytes.size() - 1) == m.bytes.back();
      FUZZ_CHECK(sound == (m.kind != TReplyMeaning::kBadChecksum));
      FUZZ_CHECK((m.kind == TReplyMeaning::kRefused) == (m.err1 >= 0));
      if (m.kind != TReplyMeaning::kBadChecksum) {
        FUZZ_CHECK(((m.bytes[0] & 0x80) != 0) == (m.kind == TReplyMeaning::kRefused));
      }
      // A query's fields come only from a taken answer to that query.
      if (m.status)
        FUZZ_CHECK(m.kind == TReplyMeaning::kTaken && (m.bytes[1] == 0x85 || m.bytes[1] == 0x81));
      if (m.mutes) FUZZ_CHECK(m.kind == TReplyMeaning::kTaken && m.bytes[1] == 0x89);
      if (m.faults) FUZZ_CHECK(m.kind == TReplyMeaning::kTaken && m.bytes[1] == 0x88);
      if (m.info)
        FUZZ_CHECK(m.kind == TReplyMeaning::kTaken && m.bytes[1] == 0x8A &&
                   m.info->name.size() < 50);
      break;
    }
    case TReplyMeaning::kNoFrame:
      FUZZ_CHECK(m.command.empty() && m.id1 == -1 && m.err1 == -1);
      break;
    case TReplyMeaning::kTruncated:
      FUZZ_CHECK(m.bytes.size() < 6u + (m.bytes.size() > 4 ? m.bytes[4] : 255));
      break;
  }
}

// Runs the decoder over data in chunks of the given sizes (cycled).
std::vector<TReplyMeaning> Decode(const std::uint8_t* data, std::size_t size, const Bytes& cuts) {
  TReplyDecoder decoder;
  std::vector<TReplyMeaning> all;
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < size; ++i) {
    const std::size_t n =
        cuts.empty() ? size : std::min<std::size_t>(cuts[i % cuts.size()], size - pos);
    for (auto& m : decoder.Feed(data + pos, n)) all.push_back(std::move(m));
    pos += n;
  }
  for (auto& m : decoder.Finish()) all.push_back(std::move(m));
  FUZZ_CHECK(decoder.Finish().empty());
  return all;
}

// A sound frame found nowhere but in a taken or refused meaning: none lies
// whole inside stray bytes, a truncated frame, or after the first byte of a
// frame with a bad checksum.
void CheckNoFrameHidden(const TReplyMeaning& m) {
  if (m.kind == TReplyMeaning::kTaken || m.kind == TReplyMeaning::kRefused) return;
  const Bytes& b = m.bytes;
  const std::size_t from = m.kind == TReplyMeaning::kBadChecksum ? 1 : 0;
  for (std::size_t i = from; i + 6 <= b.size(); ++i) {
    const bool start = (b[i] & 0x60) == 0x20 && ((b[i] & 0x80) == 0 || b[i + 4] == 2);
    const std::size_t length = 6u + b[i + 4];
    if (!start || i + length > b.size()) continue;
    unsigned sum = 0;
    for (std::size_t k = i; k + 1 < i + length; ++k) sum += b[k];
    FUZZ_CHECK(static_cast<std::uint8_t>(sum) != b[i + length - 1]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte: how many chunk sizes follow (0..3), each 1..16.
  const std::size_t cutCount = data[0] & 3;
  if (size < 1 + cutCount) return 0;
  Bytes cuts;
  for (std::size_t i = 0; i < cutCount; ++i)
    cuts.push_back(static_cast<std::uint8_t>(1 + (data[1 + i] & 15)));
  const std::uint8_t* body = data + 1 + cutCount;
  const std::size_t bodySize = size - 1 - cutCount;

  const std::vector<TReplyMeaning> meanings = Decode(body, bodySize, cuts);
  Bytes accounted;
  for (const TReplyMeaning& m : meanings) {
    CheckMeaning(m);
    CheckNoFrameHidden(m);
    accounted.insert(accounted.end(), m.bytes.begin(), m.bytes.end());
  }
  FUZZ_CHECK(accounted == Bytes(body, body + bodySize));
  FUZZ_CHECK(!JoinMeanings(meanings).empty() || meanings.empty());
  return 0;
}
