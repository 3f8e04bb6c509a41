/*
 * Turns a stream of received bytes into worded meanings. Feed appends a chunk to pending_, and
 * Scan cuts that buffer into frames and stray runs, leaving an unfinished candidate for the next
 * chunk. Finish runs the same scan with final set, so the leftover is reported as truncated. Frame
 * names the command, tries the query readers on a taken answer and words whichever fields come
 * back. Meanings own copies of their bytes, so they outlive the buffer.
 */
#include "reply_decoder.h"

#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "hex_text.h"

namespace {

constexpr std::size_t kHeader = 5;       // first byte, command byte, ID1, ID2, length
constexpr std::size_t kShownBytes = 16;  // stray bytes named in a phrase

// A frame's first byte is a command's first byte with bit 5 set, and bit 7
// too for a refusal; bit 6 is never set (commands start 00..1F).
bool MayStartFrame(std::uint8_t b) { return (b & 0x60) == 0x20; }
bool IsRefusal(std::uint8_t b) { return (b & 0x80) != 0; }

enum class TCandidate { kNone, kIncomplete, kComplete };

// Whether a frame may start at p, and its length once its header is in.
TCandidate Candidate(const std::uint8_t* p, std::size_t avail, std::size_t& length) {
  // p[0] is read without looking at avail, so callers must pass at least one byte.
  if (!MayStartFrame(p[0])) return TCandidate::kNone;
  // length is left untouched here; it is set only once the length byte has arrived.
  if (avail < kHeader) return TCandidate::kIncomplete;
  // A refusal carries exactly its two error bytes.
  if (IsRefusal(p[0]) && p[4] != 2) return TCandidate::kNone;
  // The length byte allows up to 255 data bytes, so a frame is 6 to 261 bytes long and a candidate
  // can wait for that many.
  length = kHeader + p[4] + 1;
  return avail < length ? TCandidate::kIncomplete : TCandidate::kComplete;
}

std::uint8_t Sum(const std::uint8_t* p, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<std::uint8_t>(sum);
}

// The order of the two tests matters: length is a usable value for Sum only after Candidate has
// said kComplete.
bool CompleteAndSound(const std::uint8_t* p, std::size_t avail, std::size_t& length) {
  return Candidate(p, avail, length) == TCandidate::kComplete &&
         Sum(p, length - 1) == p[length - 1];
}

std::string HexByte(unsigned b) {
  const auto byte = static_cast<std::uint8_t>(b);
  return HexText(&byte, 1);
}

// "41 42 43", at most kShownBytes of them, then how many there were.
std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string text = HexText(bytes.data(), std::min(bytes.size(), kShownBytes));
  // Twenty stray bytes show the first 16, then " ... (20 bytes)".
  if (bytes.size() > kShownBytes) text += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

// The command a frame answers, from its first two bytes.
std::string CommandName(std::uint8_t first, std::uint8_t second) {
  if (const TCommand* known = CommandOfAnswer(first, second)) return std::string(known->title);
  if (const TQuery* query = QueryOfAnswer(first, second)) return std::string(query->title);
  // Clearing bits 5 to 7 gives back the command's own byte, so an answer 23 8B is named "03 8B".
  const std::uint8_t command = first & 0x1F;
  return HexByte(command) + ' ' + HexByte(second);
}

TReplyMeaning Frame(const std::uint8_t* p, std::size_t length) {
  TReplyMeaning m{};
  m.bytes.assign(p, p + length);
  m.command = CommandName(p[0], p[1]);
  m.id1 = p[2];
  m.id2 = p[3];
  const std::uint8_t sum = Sum(p, length - 1);
  // The checksum is tested first, so a damaged frame is never read as a refusal or for its fields.
  if (sum != p[length - 1]) {
    m.kind = TReplyMeaning::kBadChecksum;
    m.text = "checksum mismatch in a reply to " + m.command + ": " + HexByte(p[length - 1]) +
             ", expected " + HexByte(sum);
  } else if (IsRefusal(p[0])) {
    m.kind = TReplyMeaning::kRefused;
    // Both error bytes are there because Candidate accepts a refusal only with a data length of 2.
    m.err1 = p[5];
    m.err2 = p[6];
    m.text = "refused " + m.command + ": " + RefusalReason(m.err1, m.err2);
  } else {
    m.kind = TReplyMeaning::kTaken;
    m.text = "taken " + m.command;
    // Each reader wants its own command bytes, so at most one of them succeeds and the order of
    // the tests below does not change the result. The running sense shares the status field.
    m.status = ReadRunningStatus(p, length);
    if (!m.status) m.status = ReadRunningSense(p, length);
    m.faults = ReadErrorStatus(p, length);
    m.info = ReadInformation(p, length);
    m.mutes = ReadMuteStatus(p, length);
    if (m.status) {
      m.text += ": " + StatusWords(*m.status);
    } else if (m.faults) {
      m.text += ": " + FaultWords(*m.faults);
    } else if (m.info) {
      m.text += ": " + InformationWords(*m.info);
    } else if (m.mutes) {
      m.text += ": " + MuteWords(*m.mutes);
    } else {
      // A command without data adds nothing here and stays "taken POWER ON".
      const std::size_t data = p[4];
      if (data == 1) m.text += ", 1 byte of data";
      if (data > 1) m.text += ", " + std::to_string(data) + " bytes of data";
    }
  }
  return m;
}

TReplyMeaning Stray(std::vector<std::uint8_t> bytes) {
  TReplyMeaning m{};
  m.kind = TReplyMeaning::kNoFrame;
  // The text must be built before the bytes are moved away.
  m.text = "not a reply: " + HexBytes(bytes);
  m.bytes = std::move(bytes);
  return m;
}

TReplyMeaning Truncated(const std::uint8_t* p, std::size_t n) {
  TReplyMeaning m{};
  m.kind = TReplyMeaning::kTruncated;
  m.bytes.assign(p, p + n);
  // The fields are filled as far as the bytes reach, so a frame cut after three bytes has id1
  // while id2 stays -1.
  if (n >= 2) m.command = CommandName(p[0], p[1]);
  if (n >= 3) m.id1 = p[2];
  if (n >= 4) m.id2 = p[3];
  m.text = "truncated reply";
  if (!m.command.empty()) m.text += " to " + m.command;
  m.text += ": " + HexBytes(m.bytes);
  return m;
}

}  // namespace

std::string RefusalReason(int err1, int err2) {
  struct TReason {
    int err1, err2;
    const char* text;
  };
  // As the projectors' command references publish them. Older models used
  // some 02 xx codes otherwise, so a pair not listed is not guessed at.
  static constexpr TReason kReasons[] = {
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
  };
  for (const TReason& r : kReasons) {
    if (r.err1 == err1 && r.err2 == err2) return r.text;
  }
  return "error " + HexByte(static_cast<unsigned>(err1)) + ' ' +
         HexByte(static_cast<unsigned>(err2));
}

std::vector<TReplyMeaning> TReplyDecoder::Feed(const std::uint8_t* data, std::size_t len) {
  // A null chunk adds nothing, but the waiting bytes are still scanned.
  if (data != nullptr) pending_.insert(pending_.end(), data, data + len);
  std::vector<TReplyMeaning> out;
  Scan(out, false);
  return out;
}

std::vector<TReplyMeaning> TReplyDecoder::Finish() {
  std::vector<TReplyMeaning> out;
  Scan(out, true);
  pending_.clear();
  return out;
}

void TReplyDecoder::Reset() { pending_.clear(); }

// Cuts pending_ into frames. A candidate that fails its checksum, or waits
// for more bytes, gives way to a sound frame starting inside it: the bytes
// before that frame are stray (a lone 22 before a reply must not swallow
// the reply). Stray bytes never wait: no later byte makes them a frame.
void TReplyDecoder::Scan(std::vector<TReplyMeaning>& out, bool final) {
  const std::uint8_t* p = pending_.data();
  const std::size_t n = pending_.size();
  std::vector<std::uint8_t> stray;
  // A run of stray bytes becomes one meaning. It is flushed before a frame is reported, to keep
  // the order of arrival; the clear makes the moved-from vector usable again.
  auto flushStray = [&] {
    if (!stray.empty()) out.push_back(Stray(std::move(stray)));
    stray.clear();
  };

  std::size_t pos = 0;
  // Each pass either moves pos forward or leaves the loop, so the scan ends.
  while (pos < n) {
    std::size_t length = 0;
    const TCandidate c = Candidate(p + pos, n - pos, length);
    if (c == TCandidate::kNone) {
      stray.push_back(p[pos++]);
      continue;
    }
    if (c == TCandidate::kComplete && Sum(p + pos, length - 1) == p[pos + length - 1]) {
      flushStray();
      out.push_back(Frame(p + pos, length));
      pos += length;
      continue;
    }
    // A complete candidate is searched only within its own bytes, an incomplete one to the end of
    // the buffer. Take 22 22 00 01 10 00 33: the first 22 reads 10 as its length and wants 22
    // bytes, but from the second 22 a sound six-byte frame begins, since its first five bytes sum
    // to 33. The first byte becomes stray and the rest is "taken POWER ON".
    const std::size_t spanEnd = c == TCandidate::kComplete ? pos + length : n;
    std::size_t next = pos + 1;
    // Only receives the inner frame's length; the next pass works it out again from the new pos.
    // That frame may end beyond spanEnd, as just its start must lie inside.
    std::size_t ignored = 0;
    while (next < spanEnd && !CompleteAndSound(p + next, n - next, ignored)) ++next;
    if (next < spanEnd) {
      stray.insert(stray.end(), p + pos, p + next);
      pos = next;
      continue;
    }
    flushStray();
    // No sound frame begins inside, so the whole candidate is used up as one bad frame instead of
    // being tried again byte by byte.
    if (c == TCandidate::kComplete) {
      out.push_back(Frame(p + pos, length));  // says its checksum is wrong
      pos += length;
      continue;
    }
    // Without final, pos stays at the candidate and its bytes are kept for the next Feed.
    if (final) {
      out.push_back(Truncated(p + pos, n - pos));
      pos = n;
    }
    break;
  }
  flushStray();
  // This comes last because p points into pending_ and erasing moves the bytes under it.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
}

std::string StatusWords(const TRunningStatus& status) {
  std::string text = status.power ? "power on" : "standby";
  if (status.cooling) text += ", cooling";
  if (status.inProgress) text += ", power on/off in progress";
  // The running sense leaves operation at -1, which adds no words; code 0 is a real value and
  // gives "operation idling".
  if (status.operation >= 0) text += ", operation " + OperationWords(status.operation);
  return text;
}

std::string FaultWords(const std::vector<const TFault*>& faults) {
  // An answer with no fault bit set still gets a phrase, so it differs from a frame that is no
  // error status.
  if (faults.empty()) return "no faults";
  std::string text = "faults: ";
  for (std::size_t i = 0; i < faults.size(); ++i) {
    if (i > 0) text += ", ";
    text += faults[i]->words;
  }
  return text;
}

std::string InformationWords(const TInformation& info) {
  std::string name;
  for (const char c : info.name) {
    const auto u = static_cast<unsigned char>(c);
    name += (u < 0x20 || u >= 0x7F) ? '?' : c;  // a name is shown, never obeyed
  }
  // Integer division drops the part of an hour: 7199 seconds give "1 h".
  return "name \"" + name + "\", lamp " + std::to_string(info.lampSeconds / 3600) + " h, filter " +
         std::to_string(info.filterSeconds / 3600) + " h";
}

std::string MuteWords(const TMuteStatus& mutes) {
  const auto onOff = [](bool on) { return on ? " on" : " off"; };
  return std::string("picture mute") + onOff(mutes.picture) + ", sound mute" + onOff(mutes.sound) +
         ", on-screen mute" + onOff(mutes.onScreen);
}

std::string JoinMeanings(const std::vector<TReplyMeaning>& meanings) {
  std::string text;
  for (const TReplyMeaning& m : meanings) {
    if (!text.empty()) text += "; ";
    text += m.text;
  }
  return text;
}
