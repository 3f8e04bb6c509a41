/*
 * Turns a byte stream into frames and frames into reply bytes. TFrameParser buffers input and
 * returns events; the bytes of a kFrame event suit TProjector::Handle, which tries the query table
 * first, then the command codes, and builds its reply through Answer or Refusal. Time enters only
 * as nowMs: a timed state change takes effect when Advance is next called, so the code that reads
 * the power state for a reply advances first. Both classes offer a Deadline that tells the caller
 * when to call again.
 */
#include "sim_protocol.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "hex_text.h"

namespace pjsim {

std::uint8_t Checksum(const std::uint8_t* p, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<std::uint8_t>(sum & 0xFF);
}

std::string Hex(const TBytes& b) { return HexText(b); }

// SuccessReply(0x00, 0x01, 0x60) gives 22 00 01 60 00 83, the last byte being the low byte of the
// sum of the others. LEN is a single byte, so data may hold at most 255 bytes; the longest built
// here is 98.
TBytes Answer(std::uint8_t first, std::uint8_t command, std::uint8_t id, std::uint8_t model,
              const TBytes& data) {
  TBytes r(kHeaderSize + data.size() + 1);
  r[0] = static_cast<std::uint8_t>(first | 0x20);
  r[1] = command;
  r[2] = id;
  r[3] = model;
  r[4] = static_cast<std::uint8_t>(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) r[kHeaderSize + i] = data[i];
  r.back() = Checksum(r.data(), r.size() - 1);
  return r;
}

TBytes Refusal(std::uint8_t first, std::uint8_t command, std::uint8_t id, std::uint8_t model,
               TErrorCode err) {
  // With command 0x10, id 0x01, model 0x60 and kPowerIsOff this becomes A2 10 01 60 02 02 0D,
  // whose sum 0x124 leaves 24 as the checksum.
  TBytes r{static_cast<std::uint8_t>(first | 0xA0), command, id, model, 0x02, err.e1, err.e2};
  r.push_back(Checksum(r.data(), r.size()));
  return r;
}

TBytes SuccessReply(std::uint8_t command, std::uint8_t id, std::uint8_t model) {
  return Answer(kCommandFirst, command, id, model, {});
}

TBytes ErrorReply(std::uint8_t command, std::uint8_t id, std::uint8_t model, TErrorCode err) {
  return Refusal(kCommandFirst, command, id, model, err);
}

// --- TFrameParser ---

std::vector<TParseEvent> TFrameParser::Feed(const std::uint8_t* p, std::size_t n,
                                            std::int64_t nowMs) {
  // Expiring first keeps bytes from before a long silence from being joined to the new ones.
  std::vector<TParseEvent> out = Expire(nowMs);
  for (std::size_t i = 0; i < n; ++i) {
    buf_.push_back(p[i]);
    Scan(out);
  }
  // Skipped bytes gather across the loop, so a run of garbage in one call comes out as one event.
  FlushSkipped(out);
  if (n) lastMs_ = nowMs;
  return out;
}

std::vector<TParseEvent> TFrameParser::Expire(std::int64_t nowMs) {
  std::vector<TParseEvent> out;
  // Strictly greater, which is why Deadline adds 1: after a byte at 1000 the partial frame still
  // stands at 1100 and goes at 1101.
  if (Partial() && nowMs - lastMs_ > kSilenceMs) {
    // After a bad checksum the rest of that frame stays buffered though already reported; only
    // bytes not yet shown go into the event, and with none left the buffer is cleared silently.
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
    // A byte already shown in a kBadChecksum event only lowers the count; it must not appear again
    // as skipped. n must not exceed buf_.size().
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
    if (buf_[0] > kLastFirst) {
      Skip(1);
      continue;
    }
    // The ID bytes are zero and LEN within what a known frame carries; a
    // candidate breaking that is no frame.
    bool bad = false;
    // Checks just the ID bytes that have arrived, so a bad candidate is given up without waiting
    // for a full header.
    for (std::size_t i = 2; i < std::min<std::size_t>(buf_.size(), 4); ++i)
      bad = bad || buf_[i] != 0;
    if (buf_.size() > 4) bad = bad || buf_[4] > kMaxData;
    if (bad) {
      Skip(1);
      continue;
    }
    if (buf_.size() < kHeaderSize) return;
    const std::size_t size = kHeaderSize + buf_[4] + 1;
    if (buf_.size() < size) return;
    const auto end = buf_.begin() + static_cast<std::ptrdiff_t>(size);
    TBytes frame(buf_.begin(), end);
    // Garbage before this frame is reported first, which keeps events in stream order.
    FlushSkipped(out);
    if (Checksum(frame.data(), size - 1) == frame[size - 1]) {
      out.push_back({TParseEvent::kFrame, std::move(frame)});
      buf_.erase(buf_.begin(), end);
      reported_ = reported_ > size ? reported_ - size : 0;
    } else {
      // Ignored, but a real frame may start inside it: rescan from its second byte.
      out.push_back({TParseEvent::kBadChecksum, std::move(frame)});
      // Take 02 02 00 00 00 00 02: the first six bytes fail (the sum is 04), so reported_ becomes
      // 6, then 5 after Skip. The last byte completes 02 00 00 00 00 02, a valid frame, and
      // reported_ returns to 0.
      reported_ = std::max(reported_, size);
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
  // The end time itself counts as due. With a duration of 0 the state still reads warming or
  // cooling until the next call.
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

// Example: 1.5 hours at start and 2500 ms lit give 5400 + 2 = 5402. litMs_ holds finished lit
// periods; the running one is added only while lit. The limit is tested before the cast because
// converting a too large double is undefined.
std::uint32_t TProjector::HoursAsSeconds(double hours, std::int64_t nowMs) const {
  const bool lit = state_ == TPowerState::kWarming || state_ == TPowerState::kOn;
  const std::int64_t litMs = litMs_ + (lit ? nowMs - litSince_ : 0);
  const double seconds =
      std::floor(std::max(hours, 0.0) * 3600) + static_cast<double>(litMs / 1000);
  constexpr double kMost = std::numeric_limits<std::uint32_t>::max();
  return seconds >= kMost ? std::numeric_limits<std::uint32_t>::max()
                          : static_cast<std::uint32_t>(seconds);
}

// Power: warming counts as on (the unit has been switched on; the flags say
// it is in progress), cooling as standby (it has been switched off and the
// lamp is out; only the fan still runs).
TBytes TProjector::RunningStatus(std::int64_t nowMs) {
  Advance(nowMs);
  TBytes d(16, 0);
  const bool power = state_ == TPowerState::kWarming || state_ == TPowerState::kOn;
  const bool cooling = state_ == TPowerState::kCooling;
  d[2] = power ? 0x01 : 0x00;
  d[3] = cooling ? 0x01 : 0x00;
  d[4] = state_ == TPowerState::kWarming || cooling ? 0x01 : 0x00;
  // Order matters: faults show here only in standby, since power and cooling are tested first.
  d[5] = power ? 0x04 : cooling ? 0x05 : cfg_.faults.empty() ? 0x00 : 0x06;
  return Answer(0x00, 0x85, cfg_.id, cfg_.model, d);
}

TBytes TProjector::RunningSense(std::int64_t nowMs) {
  Advance(nowMs);
  // The bits combine to 0x82 while warming, 0x02 when on, 0xA0 while cooling and 0 in standby.
  std::uint8_t bits = 0;
  if (state_ == TPowerState::kWarming || state_ == TPowerState::kCooling) bits |= 0x80;
  if (state_ == TPowerState::kCooling) bits |= 0x20;
  if (state_ == TPowerState::kWarming || state_ == TPowerState::kOn) bits |= 0x02;
  return Answer(0x00, 0x81, cfg_.id, cfg_.model, {bits});
}

TBytes TProjector::ErrorStatus(std::int64_t nowMs) {
  Advance(nowMs);
  TBytes d(12, 0);
  // Fault data numbers count from 1 and must lie in 1..12 to stay inside d; OR lets faults share a
  // byte.
  for (const TFault* f : cfg_.faults) d[f->data - 1] |= static_cast<std::uint8_t>(1u << f->bit);
  return Answer(0x00, 0x88, cfg_.id, cfg_.model, d);
}

TBytes TProjector::Information(std::int64_t nowMs) {
  Advance(nowMs);
  TBytes d(98, 0);
  // The cut at 48 leaves d[48] zero, so even the longest name stays terminated.
  const std::size_t n = std::min(cfg_.name.size(), kMaxNameLength);
  std::copy_n(cfg_.name.begin(), n, d.begin());  // DATA01.., NUL-ended by the zeros
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    // Low byte first: 5402 is 0x151A and is stored as 1A 15 00 00.
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(82, HoursAsSeconds(cfg_.lampHours, nowMs));    // DATA83..86
  put32(86, HoursAsSeconds(cfg_.filterHours, nowMs));  // DATA87..90
  return Answer(0x03, 0x8A, cfg_.id, cfg_.model, d);
}

TBytes TProjector::MuteStatus(std::int64_t nowMs) {
  Advance(nowMs);
  TBytes d(16, 0);
  d[0] = pictureMute_ ? 0x01 : 0x00;
  d[1] = soundMute_ ? 0x01 : 0x00;
  return Answer(0x00, 0x89, cfg_.id, cfg_.model, d);
}

std::optional<TBytes> TProjector::Handle(const TBytes& frame, std::int64_t nowMs) {
  if (frame.size() < kHeaderSize + 1) return std::nullopt;  // not from the parser
  const auto query = std::find_if(kQueries.begin(), kQueries.end(), [&](const TQuery& q) {
    // A query must match whole, length included; a near miss falls through to the tests below.
    return frame.size() == q.length && std::equal(frame.begin(), frame.end(), q.bytes.begin());
  });
  if (query != kQueries.end()) {
    const std::string_view name = query->name;
    if (name == "status" && cfg_.refuseStatus)
      return Refusal(frame[0], frame[1], cfg_.id, cfg_.model, kUnknownCommand);
    if (name == "status") return RunningStatus(nowMs);
    if (name == "sense") return RunningSense(nowMs);
    if (name == "errors") return ErrorStatus(nowMs);
    if (name == "info") return Information(nowMs);
    if (name == "mutes") return MuteStatus(nowMs);
  }
  // Only a frame without data counts as a command; one starting with 02 but carrying data is
  // refused below.
  if (frame.size() == kHeaderSize + 1 && frame[0] == kCommandFirst) return Handle(frame[1], nowMs);
  Advance(nowMs);
  return Refusal(frame[0], frame[1], cfg_.id, cfg_.model, kUnknownCommand);
}

std::optional<TBytes> TProjector::Handle(std::uint8_t command, std::int64_t nowMs) {
  Advance(nowMs);
  const auto ok = [&] { return SuccessReply(command, cfg_.id, cfg_.model); };
  const auto err = [&](TErrorCode e) { return ErrorReply(command, cfg_.id, cfg_.model, e); };

  // This stands before the switch, so while the state is changing even unknown codes get the busy
  // treatment.
  if (state_ == TPowerState::kWarming || state_ == TPowerState::kCooling) {
    if (cfg_.busyReply) return err(kPowerIsOff);
    return std::nullopt;
  }
  const bool on = state_ == TPowerState::kOn;
  switch (command) {
    case cmd::kPowerOn:
      // Repeating the command when already on is acknowledged without restarting the warm-up.
      if (!on) {
        state_ = TPowerState::kWarming;
        until_ = nowMs + cfg_.warmupMs;
        litSince_ = nowMs;
      }
      return ok();
    case cmd::kPowerOff:
      if (on) {
        state_ = TPowerState::kCooling;
        until_ = nowMs + cfg_.cooldownMs;
        // Banks the finished period, warm-up included: lit at 1000 and switched off at 61000 adds
        // 60000 ms. litSince_ is then unused until the next power-on.
        litMs_ += nowMs - litSince_;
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
