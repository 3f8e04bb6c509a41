#pragma once
// The simulated projector's protocol: frame parsing, the power/mute state
// machine, the answers to the six commands and to the queries (queries.h:
// running status, running sense, error status, information). No I/O and no
// clock of its own: every call takes the current time in milliseconds, so
// it can be driven directly.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "queries.h"

namespace pjsim {

using TBytes = std::vector<std::uint8_t>;

// Low byte of the sum of the bytes.
std::uint8_t Checksum(const std::uint8_t* p, std::size_t n);

// Upper-case hex bytes separated by single blanks: "22 00 01".
std::string Hex(const TBytes& b);

// A frame is <first> <cmd> 00 00 <LEN> <LEN data bytes> <CKS>. The bounds
// come from the command and query tables: the first byte of every known
// frame is 00..kLastFirst (02 for the six commands, 00 and 03 for the
// queries), and no known frame carries more than kMaxData data bytes, so a
// longer LEN is no frame and garbage cannot make the parser wait for it.
constexpr std::uint8_t kCommandFirst = 0x02;  // the six commands
constexpr std::size_t kHeaderSize = 5;        // <first> <cmd> <ID1> <ID2> <LEN>
constexpr std::uint8_t kLastFirst = [] {
  std::uint8_t last = 0;
  for (const TCommand& c : kCommands) last = std::max(last, c.packet[0]);
  for (const TQuery& q : kQueries) last = std::max(last, q.bytes[0]);
  return last;
}();
constexpr std::size_t kMaxData = [] {
  std::size_t most = 0;
  for (const TCommand& c : kCommands) most = std::max<std::size_t>(most, c.packet[4]);
  for (const TQuery& q : kQueries) most = std::max<std::size_t>(most, q.bytes[4]);
  return most;
}();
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

// A taken answer to the frame that began <first> <command>:
// <first|20> <command> ID MODEL <LEN> <data> <CKS>.
TBytes Answer(std::uint8_t first, std::uint8_t command, std::uint8_t id, std::uint8_t model,
              const TBytes& data);
// A refusal: <first|A0> <command> ID MODEL 02 ERR1 ERR2 <CKS>.
TBytes Refusal(std::uint8_t first, std::uint8_t command, std::uint8_t id, std::uint8_t model,
               TErrorCode err);
// The answers to the six commands (first byte 02).
TBytes SuccessReply(std::uint8_t command, std::uint8_t id, std::uint8_t model);
TBytes ErrorReply(std::uint8_t command, std::uint8_t id, std::uint8_t model, TErrorCode err);

struct TParseEvent {
  enum TKind {
    kFrame,        // a well-formed frame (any command byte)
    kBadChecksum,  // a frame whose last byte is wrong: ignored
    kSkipped,      // bytes that start no frame
    kDropped,      // a partial frame abandoned after silence
  };
  TKind kind;
  TBytes bytes;
  bool operator==(const TParseEvent&) const = default;
};

// Cuts the byte stream into frames "<first> cmd 00 00 LEN <data> cks" with
// first 00..kLastFirst and LEN at most kMaxData (the six commands are
// "02 cmd 00 00 00 cks"). Anything that cannot be part of a frame is skipped
// and the parser resynchronises on the next possible first byte, also inside
// a candidate that turned out bad (bad checksum, non-zero ID bytes, a LEN
// too long), so garbage cannot swallow the frame that follows it.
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

  TBytes buf_;                // candidate frame, buf_[0] <= kLastFirst when not empty
  std::size_t reported_ = 0;  // leading bytes of buf_ already shown in an event
  TBytes skipped_;
  std::int64_t lastMs_ = 0;
};

enum class TPowerState { kStandby, kWarming, kOn, kCooling };
const char* Name(TPowerState s);

constexpr std::size_t kMaxNameLength = 48;  // DATA01..49 of the information, NUL included

struct TProjectorConfig {
  std::uint8_t id = 0x01;
  std::uint8_t model = 0x60;
  std::int64_t warmupMs = 3000;
  std::int64_t cooldownMs = 3000;
  bool busyReply = false;  // answer 02 0D while warming/cooling instead of staying silent
  // What the information request tells; a longer name is cut to kMaxNameLength.
  std::string name = "PJSIM";
  // Lamp and filter hours at start; both grow while the lamp is lit
  // (warming and on). Negative counts as 0; the seconds stop at 2^32-1.
  double lampHours = 0;
  double filterHours = 0;
  // Faults the error status reports, in every state; any fault makes
  // standby "idling after an error" in the running status.
  std::vector<const TFault*> faults = {};
  // Refuse the running status request (A0 85 ID MODEL 02 00 00) as an older
  // model does; the running sense still answers.
  bool refuseStatus = false;
};

class TProjector {
 public:
  explicit TProjector(TProjectorConfig cfg = {}) : cfg_(std::move(cfg)) {}

  // Handles one well-formed frame (as the parser gives it); the reply, or
  // nothing. The queries are answered in every state. A frame of no known
  // command is refused (ERR 00 00); one with first byte 02 goes to the
  // command path below, busy rules included.
  std::optional<TBytes> Handle(const TBytes& frame, std::int64_t nowMs);
  // Handles one of the commands "02 command 00 00 00 cks"; the reply, or
  // nothing (silent while warming or cooling unless busyReply).
  std::optional<TBytes> Handle(std::uint8_t command, std::int64_t nowMs);
  // Completes a warm-up or cool-down that is due; true when the state changed.
  bool Advance(std::int64_t nowMs);
  std::optional<std::int64_t> Deadline() const;

  TPowerState State() const { return state_; }
  bool PictureMuted() const { return pictureMute_; }
  bool SoundMuted() const { return soundMute_; }

  // The answers to the queries as of nowMs (Advance first).
  TBytes RunningStatus(std::int64_t nowMs);
  TBytes RunningSense(std::int64_t nowMs);
  TBytes ErrorStatus(std::int64_t nowMs);
  TBytes MuteStatus(std::int64_t nowMs);
  TBytes Information(std::int64_t nowMs);

 private:
  std::uint32_t HoursAsSeconds(double hours, std::int64_t nowMs) const;

  TProjectorConfig cfg_;
  TPowerState state_ = TPowerState::kStandby;
  std::int64_t until_ = 0;     // end of warming/cooling
  std::int64_t litMs_ = 0;     // lamp time before litSince_
  std::int64_t litSince_ = 0;  // when the lamp was last lit (warming, on)
  bool pictureMute_ = false;
  bool soundMute_ = false;
};

}  // namespace pjsim
