/*
 * Cuts a byte stream, fed in slices of any size, into frames with a readable meaning each; Finish
 * reports an incomplete frame left at the end.
 */
#pragma once
// TEMPORARY stand-in with the decoder's API; replaced by the real decoder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TReplyMeaning {
  enum TKind { kTaken, kRefused, kBadChecksum, kNoFrame, kTruncated } kind = kNoFrame;
  std::vector<std::uint8_t> bytes;
  std::string command;
  int id1 = -1, id2 = -1, err1 = -1, err2 = -1;
  std::string text;
};

class TReplyDecoder {
 public:
  std::vector<TReplyMeaning> Feed(const std::uint8_t* data, std::size_t len);
  std::vector<TReplyMeaning> Finish();
  void Reset();

 private:
  // Between calls, empty or one incomplete frame, at most 7 bytes.
  std::vector<std::uint8_t> held_;
};

std::string JoinMeanings(const std::vector<TReplyMeaning>& meanings);
