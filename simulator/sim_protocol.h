#pragma once
// The simulated projector's protocol: frame parsing, the power/mute state
// machine and reply building. No I/O and no clock of its own: every call
// takes the current time in milliseconds, so it can be driven directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pjsim {

using Bytes = std::vector<std::uint8_t>;

// Low byte of the sum of the bytes.
std::uint8_t Checksum(const std::uint8_t* p, std::size_t n);

// Upper-case hex bytes separated by single blanks: "22 00 01".
std::string Hex(const Bytes& b);

constexpr std::uint8_t kFrameStart = 0x02;
constexpr std::size_t kFrameSize = 6;
constexpr std::int64_t kSilenceMs = 100;  // a partial frame older than this is dropped

namespace cmd {
constexpr std::uint8_t PowerOn = 0x00, PowerOff = 0x01, PictureMuteOn = 0x10, PictureMuteOff = 0x11,
                       SoundMuteOn = 0x12, SoundMuteOff = 0x13;
}

// Error codes (ERR1, ERR2) of an error reply.
struct ErrorCode {
  std::uint8_t e1, e2;
};
constexpr ErrorCode kUnknownCommand{0x00, 0x00};
constexpr ErrorCode kPowerOff{0x02, 0x0D};  // cannot accept: power is off (or changing)

Bytes SuccessReply(std::uint8_t command, std::uint8_t id, std::uint8_t model);
Bytes ErrorReply(std::uint8_t command, std::uint8_t id, std::uint8_t model, ErrorCode err);

struct ParseEvent {
  enum Kind {
    Frame,        // a well-formed 6-byte frame (any command byte)
    BadChecksum,  // a 6-byte frame whose last byte is wrong: ignored
    Skipped,      // bytes that start no frame
    Dropped,      // a partial frame abandoned after silence
  };
  Kind kind;
  Bytes bytes;
  bool operator==(const ParseEvent&) const = default;
};

// Cuts the byte stream into frames "02 cmd 00 00 00 cks". Anything that
// cannot be part of a frame is skipped and the parser resynchronises on the
// next 0x02, also inside a candidate that turned out bad, so garbage that
// ends in 0x02 cannot swallow the frame that follows it.
class FrameParser {
 public:
  std::vector<ParseEvent> Feed(const std::uint8_t* p, std::size_t n, std::int64_t now_ms);
  // Drops a partial frame when its silence has lasted more than kSilenceMs.
  std::vector<ParseEvent> Expire(std::int64_t now_ms);
  // When the partial frame (if any) is due to be dropped.
  std::optional<std::int64_t> Deadline() const;
  bool Partial() const { return !buf_.empty(); }

 private:
  void Scan(std::vector<ParseEvent>& out);
  void Skip(std::size_t n);
  void FlushSkipped(std::vector<ParseEvent>& out);

  Bytes buf_;                 // candidate frame, buf_[0] == 0x02 when not empty
  std::size_t reported_ = 0;  // leading bytes of buf_ already shown in an event
  Bytes skipped_;
  std::int64_t last_ms_ = 0;
};

enum class PowerState { Standby, Warming, On, Cooling };
const char* Name(PowerState s);

struct ProjectorConfig {
  std::uint8_t id = 0x01;
  std::uint8_t model = 0x60;
  std::int64_t warmup_ms = 3000;
  std::int64_t cooldown_ms = 3000;
  bool busy_reply = false;  // answer 02 0D while warming/cooling instead of staying silent
};

class Projector {
 public:
  explicit Projector(ProjectorConfig cfg = {}) : cfg_(cfg) {}

  // Handles one well-formed frame's command; the reply, or nothing.
  std::optional<Bytes> Handle(std::uint8_t command, std::int64_t now_ms);
  // Completes a warm-up or cool-down that is due; true when the state changed.
  bool Advance(std::int64_t now_ms);
  std::optional<std::int64_t> Deadline() const;

  PowerState State() const { return state_; }
  bool PictureMuted() const { return picture_mute_; }
  bool SoundMuted() const { return sound_mute_; }

 private:
  ProjectorConfig cfg_;
  PowerState state_ = PowerState::Standby;
  std::int64_t until_ = 0;  // end of warming/cooling
  bool picture_mute_ = false;
  bool sound_mute_ = false;
};

}  // namespace pjsim
