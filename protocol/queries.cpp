/*
 * Looks names and answer bytes up in constant tables, and reads answer frames into named fields.
 * Each reader first passes its frame to AnswerData, which matches the command bytes and both
 * lengths, and then indexes the data from d[0], which is DATA01. The count a reader asks for must
 * therefore cover the highest index it touches.
 */
#include "queries.h"

#include "hex_text.h"

namespace {

constexpr std::size_t kHeader = 5;  // DATA01 is frame[kHeader]

// The frame's data when it is a taken answer to cmd1/cmd2 with at least
// `need` data bytes; null otherwise.
const std::uint8_t* AnswerData(const std::uint8_t* frame, std::size_t length, std::uint8_t cmd1,
                               std::uint8_t cmd2, std::size_t need) {
  // Six bytes are the header and a checksum, the shortest frame; this also makes reading frame[4]
  // below possible.
  if (frame == nullptr || length < kHeader + 1) return nullptr;
  // The whole first byte is compared, so a refusal of 00 85, which starts with A0 and not 20,
  // gives null.
  if (frame[0] != (cmd1 | 0x20) || frame[1] != cmd2) return nullptr;
  const std::size_t data = frame[4];
  // The frame must also hold the data it announces and the checksum: 16 data bytes need 22 bytes
  // in all.
  if (data < need || length < kHeader + data + 1) return nullptr;
  return frame + kHeader;
}

// Each byte is widened before its shift, as a promoted int could overflow at 24. 10 0E 00 00 gives
// 0x0E10, 3600.
std::uint32_t LittleEndian32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

const TQuery* QueryByName(std::string_view name) {
  for (const TQuery& q : kQueries) {
    if (q.name == name) return &q;
  }
  return nullptr;
}

const TQuery* QueryOfAnswer(std::uint8_t first, std::uint8_t second) {
  for (const TQuery& q : kQueries) {
    if (q.bytes[0] == (first & 0x1F) && q.bytes[1] == second) return &q;
  }
  return nullptr;
}

const TFault* FaultByName(std::string_view name) {
  for (const TFault& f : kFaults) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string OperationWords(int operation) {
  switch (operation) {
    case -1:
      return std::string();
    case 0x00:
      return "idling";
    case 0x04:
      return "power on";
    case 0x05:
      return "cooling";
    case 0x06:
      return "idling after an error";
    default: {
      const auto code = static_cast<std::uint8_t>(operation);
      return "code " + HexText(&code, 1);
    }
  }
}

std::string OperationName(int operation) {
  std::string name = OperationWords(operation);
  // Replacing blanks alone would give "idling_after_an_error", which is not the published name.
  if (operation == 0x06) return "idling_after_error";
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
}

std::optional<TRunningStatus> ReadRunningStatus(const std::uint8_t* frame, std::size_t length) {
  const std::uint8_t* d = AnswerData(frame, length, 0x00, 0x85, 6);
  if (d == nullptr) return std::nullopt;
  TRunningStatus s;
  s.power = d[2] == 0x01;
  s.cooling = d[3] == 0x01;
  s.inProgress = d[4] == 0x01;
  s.operation = d[5];
  return s;
}

std::optional<TRunningStatus> ReadRunningSense(const std::uint8_t* frame, std::size_t length) {
  const std::uint8_t* d = AnswerData(frame, length, 0x00, 0x81, 1);
  if (d == nullptr) return std::nullopt;
  TRunningStatus s;
  // A2 sets all three flags. operation keeps its -1, since this answer carries no such code.
  s.inProgress = (d[0] & 0x80) != 0;
  s.cooling = (d[0] & 0x20) != 0;
  s.power = (d[0] & 0x02) != 0;
  return s;
}

std::optional<std::vector<const TFault*>> ReadErrorStatus(const std::uint8_t* frame,
                                                          std::size_t length) {
  const std::uint8_t* d = AnswerData(frame, length, 0x00, 0x88, 4);
  if (d == nullptr) return std::nullopt;
  std::vector<const TFault*> faults;
  for (const TFault& f : kFaults) {
    // f.data counts from 1, so "fan" (1, 4) is mask 0x10 of d[0]. An empty list means no fault bit
    // is set, unlike nullopt.
    if ((d[f.data - 1] >> f.bit) & 1) faults.push_back(&f);
  }
  return faults;
}

std::optional<TInformation> ReadInformation(const std::uint8_t* frame, std::size_t length) {
  // The filter seconds end at DATA90, which is d[89], so 90 bytes are the least that will do.
  const std::uint8_t* d = AnswerData(frame, length, 0x03, 0x8A, 90);
  if (d == nullptr) return std::nullopt;
  TInformation info;
  // The bound ends a name that fills all 49 bytes without a NUL.
  for (std::size_t i = 0; i < 49 && d[i] != 0; ++i) info.name += static_cast<char>(d[i]);
  info.lampSeconds = LittleEndian32(d + 82);
  info.filterSeconds = LittleEndian32(d + 86);
  return info;
}

std::optional<TMuteStatus> ReadMuteStatus(const std::uint8_t* frame, std::size_t length) {
  const std::uint8_t* d = AnswerData(frame, length, 0x00, 0x89, 3);
  if (d == nullptr) return std::nullopt;
  TMuteStatus m;
  m.picture = d[0] == 0x01;
  m.sound = d[1] == 0x01;
  m.onScreen = d[2] == 0x01;
  return m;
}
