#include "sim_protocol.h"

#include <algorithm>

namespace pjsim {

std::uint8_t Checksum(const std::uint8_t* p, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<std::uint8_t>(sum & 0xFF);
}

std::string Hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(b.size() * 3);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 0x0F];
  }
  return s;
}

Bytes SuccessReply(std::uint8_t command, std::uint8_t id, std::uint8_t model) {
  Bytes r{0x22, command, id, model, 0x00};
  r.push_back(Checksum(r.data(), r.size()));
  return r;
}

Bytes ErrorReply(std::uint8_t command, std::uint8_t id, std::uint8_t model, ErrorCode err) {
  Bytes r{0xA2, command, id, model, 0x02, err.e1, err.e2};
  r.push_back(Checksum(r.data(), r.size()));
  return r;
}

// --- FrameParser ---

std::vector<ParseEvent> FrameParser::Feed(const std::uint8_t* p, std::size_t n,
                                          std::int64_t now_ms) {
  std::vector<ParseEvent> out = Expire(now_ms);
  for (std::size_t i = 0; i < n; ++i) {
    buf_.push_back(p[i]);
    Scan(out);
  }
  FlushSkipped(out);
  if (n) last_ms_ = now_ms;
  return out;
}

std::vector<ParseEvent> FrameParser::Expire(std::int64_t now_ms) {
  std::vector<ParseEvent> out;
  if (Partial() && now_ms - last_ms_ > kSilenceMs) {
    if (reported_ < buf_.size()) {
      out.push_back({ParseEvent::Dropped,
                     Bytes(buf_.begin() + static_cast<std::ptrdiff_t>(reported_), buf_.end())});
    }
    buf_.clear();
    reported_ = 0;
  }
  return out;
}

std::optional<std::int64_t> FrameParser::Deadline() const {
  if (!Partial()) return std::nullopt;
  return last_ms_ + kSilenceMs + 1;
}

void FrameParser::Skip(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (reported_ > 0) {
      --reported_;
    } else {
      skipped_.push_back(buf_[i]);
    }
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
}

void FrameParser::FlushSkipped(std::vector<ParseEvent>& out) {
  if (skipped_.empty()) return;
  out.push_back({ParseEvent::Skipped, std::move(skipped_)});
  skipped_.clear();
}

void FrameParser::Scan(std::vector<ParseEvent>& out) {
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
    Bytes frame(buf_.begin(), buf_.begin() + kFrameSize);
    FlushSkipped(out);
    if (Checksum(frame.data(), kFrameSize - 1) == frame[kFrameSize - 1]) {
      out.push_back({ParseEvent::Frame, std::move(frame)});
      buf_.erase(buf_.begin(), buf_.begin() + kFrameSize);
      reported_ = reported_ > kFrameSize ? reported_ - kFrameSize : 0;
    } else {
      // Ignored, but a real frame may start inside it: rescan from its second byte.
      out.push_back({ParseEvent::BadChecksum, std::move(frame)});
      reported_ = std::max(reported_, kFrameSize);
      Skip(1);
    }
  }
}

// --- Projector ---

const char* Name(PowerState s) {
  switch (s) {
    case PowerState::Standby:
      return "standby";
    case PowerState::Warming:
      return "warming";
    case PowerState::On:
      return "on";
    case PowerState::Cooling:
      return "cooling";
  }
  return "?";
}

bool Projector::Advance(std::int64_t now_ms) {
  if ((state_ == PowerState::Warming || state_ == PowerState::Cooling) && now_ms >= until_) {
    state_ = state_ == PowerState::Warming ? PowerState::On : PowerState::Standby;
    return true;
  }
  return false;
}

std::optional<std::int64_t> Projector::Deadline() const {
  if (state_ == PowerState::Warming || state_ == PowerState::Cooling) return until_;
  return std::nullopt;
}

std::optional<Bytes> Projector::Handle(std::uint8_t command, std::int64_t now_ms) {
  Advance(now_ms);
  const auto ok = [&] { return SuccessReply(command, cfg_.id, cfg_.model); };
  const auto err = [&](ErrorCode e) { return ErrorReply(command, cfg_.id, cfg_.model, e); };

  if (state_ == PowerState::Warming || state_ == PowerState::Cooling) {
    if (cfg_.busy_reply) return err(kPowerOff);
    return std::nullopt;
  }
  const bool on = state_ == PowerState::On;
  switch (command) {
    case cmd::PowerOn:
      if (!on) {
        state_ = PowerState::Warming;
        until_ = now_ms + cfg_.warmup_ms;
      }
      return ok();
    case cmd::PowerOff:
      if (on) {
        state_ = PowerState::Cooling;
        until_ = now_ms + cfg_.cooldown_ms;
        picture_mute_ = sound_mute_ = false;  // a fresh start comes up unmuted
      }
      return ok();
    case cmd::PictureMuteOn:
    case cmd::PictureMuteOff:
    case cmd::SoundMuteOn:
    case cmd::SoundMuteOff:
      if (!on) return err(kPowerOff);
      if (command == cmd::PictureMuteOn || command == cmd::PictureMuteOff) {
        picture_mute_ = command == cmd::PictureMuteOn;
      } else {
        sound_mute_ = command == cmd::SoundMuteOn;
      }
      return ok();
    default:
      return err(kUnknownCommand);
  }
}

}  // namespace pjsim
