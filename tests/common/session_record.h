#pragma once
// Reads a session record back as its lines split into fields.

#include <fstream>
#include <string>
#include <vector>

// One line: time, process id, open period, port, what happened, hex, meaning.
using TRecordLine = std::vector<std::string>;
enum TRecordField { kTime, kPid, kPeriod, kPort, kWhat, kHex, kMeaning, kRecordFields };

inline std::vector<TRecordLine> ReadRecord(const std::string& path) {
  std::vector<TRecordLine> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    TRecordLine fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    lines.push_back(fields);
  }
  return lines;
}

// Local time to the millisecond: "2026-12-13 17:50:02.501".
inline bool IsRecordTime(const std::string& field) {
  static const std::string kShape = "dddd-dd-dd dd:dd:dd.ddd";  // d: a digit
  if (field.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = field[i] >= '0' && field[i] <= '9';
    if (kShape[i] == 'd' ? !digit : field[i] != kShape[i]) return false;
  }
  return true;
}

// What happened, of every line ("opened", "sent", ...).
inline std::vector<std::string> RecordWhats(const std::vector<TRecordLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.size() > kWhat ? l[kWhat] : std::string());
  return out;
}
