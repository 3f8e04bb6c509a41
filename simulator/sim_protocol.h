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

using TBytes = std::vector<std::uint8_t>;

// Low byte of the sum of the bytes.
std::uint8_t Checksum(const std::uint8_t* p, std::size_t n);

// Upper-case hex bytes separated by single blanks: "22 00 01".
std::string Hex(const TBytes& b);

constexpr std::uint8_t kFrameStart = 0x02;
constexpr std::size_t kFrameSize = 6;
constexpr std::int64_t kSilenceMs = 100;  // a partial frame older than this is dropped

namespace cmd {
constexpr std::uint8_t kPowerOn = 0x00, kPowerOff = 0x01, kPictureMuteOn = 0x10,
                       kPictureMuteOff = 0x11, kSoundMuteOn = 0x12, kSoundMuteOff = 0x13;
}

// Error codes (ERR1, ERR2) of an error reply.
struct TErrorCode {
  std::uint8_t e1, e2;
};
constexpr TErrorCode kUnknownCommand{0x00, 0x00};
constexpr TErrorCode kPowerIsOff{0x02, 0x0D};  // cannot accept: power is off (or changing)

TBytes SuccessReply(std::uint8_t command, std::uint8_t id, std::uint8_t model);
TBytes ErrorReply(std::uint8_t command, std::uint8_t id, std::uint8_t model, TErrorCode err);

struct TParseEvent {
  enum TKind {
    kFrame,        // a well-formed 6-byte frame (any command byte)
    kBadChecksum,  // a 6-byte frame whose last byte is wrong: ignored
    kSkipped,      // bytes that start no frame
    kDropped,      // a partial frame abandoned after silence
  };
  TKind kind;
  TBytes bytes;
  bool operator==(const TParseEvent&) const = default;
};

// Cuts the byte stream into frames "02 cmd 00 00 00 cks". Anything that
// cannot be part of a frame is skipped and the parser resynchronises on the
// next 0x02, also inside a candidate that turned out bad, so garbage that
// ends in 0x02 cannot swallow the frame that follows it.
class TFrameParser {
 public:
  std::vector<TParseEvent> Feed(const std::uint8_t* p, std::size_t n, std::int64_t nowMs);
  // Drops a partial frame when its silence has lasted more than kSilenceMs.
  std::vector<TParseEvent> Expire(std::int64_t nowMs);
  // When the partial frame (if any) is due to be dropped.
  std::optional<std::int64_t> Deadline() const;
  bool Partial() const { return !buf_.empty(); }

 private:
  void Scan(std::vector<TParseEvent>& out);
  void Skip(std::size_t n);
  void FlushSkipped(std::vector<TParseEvent>& out);

  TBytes buf_;                // candidate frame, buf_[0] == 0x02 when not empty
  std::size_t reported_ = 0;  // leading bytes of buf_ already shown in an event
  TBytes skipped_;
  std::int64_t lastMs_ = 0;
};

enum class TPowerState { kStandby, kWarming, kOn, kCooling };
const char* Name(TPowerState s);

struct TProjectorConfig {
  std::uint8_t id = 0x01;
  std::uint8_t model = 0x60;
  std::int64_t warmupMs = 3000;
  std::int64_t cooldownMs = 3000;
  bool busyReply = false;  // answer 02 0D while warming/cooling instead of staying silent
};

class TProjector {
 public:
  explicit TProjector(TProjectorConfig cfg = {}) : cfg_(cfg) {}

  // Handles one well-formed frame's command; the reply, or nothing.
  std::optional<TBytes> Handle(std::uint8_t command, std::int64_t nowMs);
  // Completes a warm-up or cool-down that is due; true when the state changed.
  bool Advance(std::int64_t nowMs);
  std::optional<std::int64_t> Deadline() const;

  TPowerState State() const { return state_; }
  bool PictureMuted() const { return pictureMute_; }
  bool SoundMuted() const { return soundMute_; }

 private:
  TProjectorConfig cfg_;
  TPowerState state_ = TPowerState::kStandby;
  std::int64_t until_ = 0;  // end of warming/cooling
  bool pictureMute_ = false;
  bool soundMute_ = false;
};

}  // namespace pjsim
