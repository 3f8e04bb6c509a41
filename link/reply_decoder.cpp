// TEMPORARY stand-in with the decoder's API; replaced by the real decoder.
#include "reply_decoder.h"

namespace {
// Accepted and refused frames share the same second byte, so a refusal names the command just as
// an acceptance does.
std::string Command(std::uint8_t a, std::uint8_t b) {
  if (a == 0x22 || a == 0xA2) {
    switch (b) {
      case 0x00:
        return "POWER ON";
      case 0x01:
        return "POWER OFF";
      case 0x10:
        return "PICTURE MUTE ON";
      case 0x11:
        return "PICTURE MUTE OFF";
      case 0x12:
        return "SOUND MUTE ON";
      case 0x13:
        return "SOUND MUTE OFF";
      default:
        break;
    }
  }
  return "other";
}
}  // namespace

// The first held byte alone sets the length to cut: 6 for 0x22, 8 for 0xA2, otherwise 1. An
// incomplete frame waits for the next call: 0x22 0x00 yields nothing until four more bytes come,
// then "took POWER ON".
std::vector<TReplyMeaning> TReplyDecoder::Feed(const std::uint8_t* data, std::size_t len) {
  std::vector<TReplyMeaning> out;
  held_.insert(held_.end(), data, data + len);
  while (!held_.empty()) {
    const std::uint8_t first = held_[0];
    std::size_t need = first == 0x22 ? 6 : first == 0xA2 ? 8 : 1;
    if (held_.size() < need) break;
    TReplyMeaning m;
    m.bytes.assign(held_.begin(), held_.begin() + static_cast<long>(need));
    if (need == 1) {
      m.kind = TReplyMeaning::kNoFrame;
      m.text = "no frame";
    } else {
      m.command = Command(first, held_[1]);
      m.kind = first == 0x22 ? TReplyMeaning::kTaken : TReplyMeaning::kRefused;
      m.text = (first == 0x22 ? "took " : "refused ") + m.command;
      // Index 6 is in range because an 0xA2 frame has 8 bytes here; this must read held_ before
      // the erase below.
      if (first == 0xA2 && held_[5] == 0x02 && held_[6] == 0x0D) m.text += ": the power is off";
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(need));
    out.push_back(std::move(m));
  }
  return out;
}

// Leftover bytes become one truncated meaning, and clearing them lets the next Feed start on a new
// frame.
std::vector<TReplyMeaning> TReplyDecoder::Finish() {
  std::vector<TReplyMeaning> out;
  if (!held_.empty()) {
    TReplyMeaning m;
    m.kind = TReplyMeaning::kTruncated;
    m.bytes = held_;
    m.text = "truncated frame";
    out.push_back(m);
  }
  held_.clear();
  return out;
}

void TReplyDecoder::Reset() { held_.clear(); }

// An empty list gives an empty string.
std::string JoinMeanings(const std::vector<TReplyMeaning>& meanings) {
  std::string s;
  for (const auto& m : meanings) {
    if (!s.empty()) s += "; ";
    s += m.text;
  }
  return s;
}
