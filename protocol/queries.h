#pragma once
// What the projector is asked, and its answers read into named fields:
// running status, running sense (older models), error status, information.
// No GUI toolkit, no I/O.
//
// Answers (DATAnn is byte 4 + nn of the frame):
//   20 85 ID1 ID2 10 DATA01..16 CKS   DATA03 power, DATA04 cooling,
//                                     DATA05 power on/off in progress, DATA06 operation
//   20 81 ID1 ID2 01 DATA01 CKS       bit 7 in progress, bit 5 cooling, bit 1 power
//   20 88 ID1 ID2 0C DATA01..12 CKS   a bit per fault (kFaults)
//   23 8A ID1 ID2 62 DATA01..98 CKS   DATA01-49 name (NUL-ended), DATA83-86 lamp
//                                     seconds, DATA87-90 filter seconds (little-endian)
//   20 89 ID1 ID2 10 DATA01..16 CKS   DATA01 picture mute, DATA02 sound mute,
//                                     DATA03 on-screen mute (00 off, 01 on)
// Any of them may be refused (A0 ../A3 ..) by a model that lacks it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TQuery {
  std::string_view name;   // as pjsend spells it: "status"
  std::string_view title;  // as the meanings say it: "RUNNING STATUS REQUEST"
  std::array<std::uint8_t, 7> bytes;
  std::size_t length;
};

inline constexpr std::array<TQuery, 5> kQueries = {{
    {"status", "RUNNING STATUS REQUEST", {0x00, 0x85, 0x00, 0x00, 0x01, 0x01, 0x87}, 7},
    {"sense", "RUNNING SENSE", {0x00, 0x81, 0x00, 0x00, 0x00, 0x81}, 6},
    {"errors", "ERROR STATUS REQUEST", {0x00, 0x88, 0x00, 0x00, 0x00, 0x88}, 6},
    {"info", "INFORMATION REQUEST", {0x03, 0x8A, 0x00, 0x00, 0x00, 0x8D}, 6},
    {"mutes", "MUTE STATUS REQUEST", {0x00, 0x89, 0x00, 0x00, 0x00, 0x89}, 6},
}};

// The query of that name ("status"); null for none.
const TQuery* QueryByName(std::string_view name);
// The query an answer frame is for, from its first two bytes; null for none.
const TQuery* QueryOfAnswer(std::uint8_t first, std::uint8_t second);

// One fault of the error status: its name in snake_case (pjsend, its JSON,
// pjsim --fault, metrics), its words, and where its bit is.
struct TFault {
  std::string_view name;
  std::string_view words;
  std::uint8_t data;  // DATA01..DATA04
  std::uint8_t bit;
};

inline constexpr std::array<TFault, 21> kFaults = {{
    {"lamp_cover", "lamp cover", 1, 0},
    {"temperature", "temperature (bimetal)", 1, 1},
    {"fan", "fan", 1, 4},
    {"power", "power", 1, 5},
    {"lamp", "lamp", 1, 6},
    {"lamp_end_of_life", "lamp at the end of its life", 1, 7},
    {"lamp_beyond_limit", "lamp used beyond its limit", 2, 0},
    {"formatter", "formatter", 2, 1},
    {"lamp2", "lamp 2", 2, 2},
    {"fpga", "FPGA", 3, 1},
    {"temperature_sensor", "temperature (sensor)", 3, 2},
    {"lamp_housing", "lamp housing", 3, 3},
    {"lamp_data", "lamp data", 3, 4},
    {"mirror_cover", "mirror cover", 3, 5},
    {"lamp2_end_of_life", "lamp 2 at the end of its life", 3, 6},
    {"lamp2_beyond_limit", "lamp 2 used beyond its limit", 3, 7},
    {"lamp2_housing", "lamp 2 housing", 4, 0},
    {"lamp2_data", "lamp 2 data", 4, 1},
    {"dust_temperature", "high temperature from dust", 4, 2},
    {"foreign_object", "foreign object sensor", 4, 3},
    {"pump", "pump", 4, 4},
}};

// The fault of that name; null for none.
const TFault* FaultByName(std::string_view name);

struct TRunningStatus {
  bool power = false;  // on (else standby)
  bool cooling = false;
  bool inProgress = false;  // power on or off in progress
  int operation = -1;       // DATA06; -1 when the answer has none (running sense)
};

// "idling", "power on", "cooling", "idling after an error", else "code XX";
// empty for -1.
std::string OperationWords(int operation);
// The same in snake_case, for JSON: "idling", "power_on", "cooling",
// "idling_after_error", else "code_XX"; empty for -1.
std::string OperationName(int operation);

struct TInformation {
  std::string name;  // up to the first NUL of DATA01..49
  std::uint32_t lampSeconds = 0;
  std::uint32_t filterSeconds = 0;
};

struct TMuteStatus {
  bool picture = false;
  bool sound = false;
  bool onScreen = false;
};

// Each reads a whole, sound answer frame (checksum not checked here: the
// decoder has done that) of its kind; nullopt for any other frame, a
// refusal, or one whose data is shorter than the fields need. Longer data
// is read as far as the fields go.
std::optional<TRunningStatus> ReadRunningStatus(const std::uint8_t* frame, std::size_t length);
std::optional<TRunningStatus> ReadRunningSense(const std::uint8_t* frame, std::size_t length);
// The faults whose bits are set, in table order.
std::optional<std::vector<const TFault*>> ReadErrorStatus(const std::uint8_t* frame,
                                                          std::size_t length);
std::optional<TInformation> ReadInformation(const std::uint8_t* frame, std::size_t length);
std::optional<TMuteStatus> ReadMuteStatus(const std::uint8_t* frame, std::size_t length);
