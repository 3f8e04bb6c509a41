#include "sim_protocol.h"

#include <algorithm>

#include "hex_text.h"

namespace pjsim {

std::uint8_t Checksum(const std::uint8_t* p, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<std::uint8_t>(sum & 0xFF);
}

std::string Hex(const TBytes& b) { return HexText(b); }

TBytes SuccessReply(std::uint8_t command, std::uint8_t id, std::uint8_t model) {
  TBytes r{0x22, command, id, model, 0x00};
  r.push_back(Checksum(r.data(), r.size()));
  return r;
}

TBytes ErrorReply(std::uint8_t command, std::uint8_t id, std::uint8_t model, TErrorCode err) {
  TBytes r{0xA2, command, id, model, 0x02, err.e1, err.e2};
  r.push_back(Checksum(r.data(), r.size()));
  return r;
}

// --- TFrameParser ---

std::vector<TParseEvent> TFrameParser::Feed(const std::uint8_t* p, std::size_t n,
                                            std::int64_t nowMs) {
  std::vector<TParseEvent> out = Expire(nowMs);
  for (std::size_t i = 0; i < n; ++i) {
    buf_.push_back(p[i]);
    Scan(out);
  }
  FlushSkipped(out);
  if (n) lastMs_ = nowMs;
  return out;
}

std::vector<TParseEvent> TFrameParser::Expire(std::int64_t nowMs) {
  std::vector<TParseEvent> out;
  if (Partial() && nowMs - lastMs_ > kSilenceMs) {
    if (reported_ < buf_.size()) {
      out.push_back({TParseEvent::kDropped,
                     TBytes(buf_.begin() + static_cast<std::ptrdiff_t>(reported_), buf_.end())});
    }
    buf_.clear();
    reported_ = 0;
  }
  return out;
}

std::optional<std::int64_t> TFrameParser::Deadline() const {
  if (!Partial()) return std::nullopt;
  return lastMs_ + kSilenceMs + 1;
}

void TFrameParser::Skip(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (reported_ > 0) {
      --reported_;
    } else {
      skipped_.push_back(buf_[i]);
    }
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
}

void TFrameParser::FlushSkipped(std::vector<TParseEvent>& out) {
  if (skipped_.empty()) return;
  out.push_back({TParseEvent::kSkipped, std::move(skipped_)});
  skipped_.clear();
}

void TFrameParser::Scan(std::vector<TParseEvent>& out) {
  while (!buf_.empty()) {
    if (buf_[0] != kFrameStart) {
      Skip(1);
      continue;
    }
    // Bytes 3 to 5 of a frame are zero; a candidate breaking that is no frame.
    bool bad = false;
    for (std::size_t i = 2; i < std::min<std::size_t>(buf_.size(), 5); ++i)
      bad = bad || buf_[i] != 0;
    if (bad) {
      Skip(1);
      continue;
    }
    if (buf_.size() < kFrameSize) return;
    TBytes frame(buf_.begin(), buf_.begin() + kFrameSize);
    FlushSkipped(out);
    if (Checksum(frame.data(), kFrameSize - 1) == frame[kFrameSize - 1]) {
      out.push_back({TParseEvent::kFrame, std::move(frame)});
      buf_.erase(buf_.begin(), buf_.begin() + kFrameSize);
      reported_ = reported_ > kFrameSize ? reported_ - kFrameSize : 0;
    } else {
      // Ignored, but a real frame may start inside it: rescan from its second byte.
      out.push_back({TParseEvent::kBadChecksum, std::move(frame)});
      reported_ = std::max(reported_, kFrameSize);
      Skip(1);
    }
  }
}

// --- TProjector ---

const char* Name(TPowerState s) {
  switch (s) {
    case TPowerState::kStandby:
      return "standby";
    case TPowerState::kWarming:
      return "warming";
    case TPowerState::kOn:
      return "on";
    case TPowerState::kCooling:
      return "cooling";
  }
  return "?";
}

bool TProjector::Advance(std::int64_t nowMs) {
  if ((state_ == TPowerState::kWarming || state_ == TPowerState::kCooling) && nowMs >= until_) {
    state_ = state_ == TPowerState::kWarming ? TPowerState::kOn : TPowerState::kStandby;
    return true;
  }
  return false;
}

std::optional<std::int64_t> TProjector::Deadline() const {
  if (state_ == TPowerState::kWarming || state_ == TPowerState::kCooling) return until_;
  return std::nullopt;
}

std::optional<TBytes> TProjector::Handle(std::uint8_t command, std::int64_t nowMs) {
  Advance(nowMs);
  const auto ok = [&] { return SuccessReply(command, cfg_.id, cfg_.model); };
  const auto err = [&](TErrorCode e) { return ErrorReply(command, cfg_.id, cfg_.model, e); };

  if (state_ == TPowerState::kWarming || state_ == TPowerState::kCooling) {
    if (cfg_.busyReply) return err(kPowerIsOff);
    return std::nullopt;
  }
  const bool on = state_ == TPowerState::kOn;
  switch (command) {
    case cmd::kPowerOn:
      if (!on) {
        state_ = TPowerState::kWarming;
        until_ = nowMs + cfg_.warmupMs;
      }
      return ok();
    case cmd::kPowerOff:
      if (on) {
        state_ = TPowerState::kCooling;
        until_ = nowMs + cfg_.cooldownMs;
        pictureMute_ = soundMute_ = false;  // a fresh start comes up unmuted
      }
      return ok();
    case cmd::kPictureMuteOn:
    case cmd::kPictureMuteOff:
    case cmd::kSoundMuteOn:
    case cmd::kSoundMuteOff:
      if (!on) return err(kPowerIsOff);
      if (command == cmd::kPictureMuteOn || command == cmd::kPictureMuteOff) {
        pictureMute_ = command == cmd::kPictureMuteOn;
      } else {
        soundMute_ = command == cmd::kSoundMuteOn;
      }
      return ok();
    default:
      return err(kUnknownCommand);
  }
}

}  // namespace pjsim
