/*
 * Turns what happens on a port into lines of output: text that begins with the port's name, or
 * JSON objects. Most methods first leave when silent, then write the JSON form, then the text
 * form. The JSON forms start from Head, which leaves its object open, so that each caller adds its
 * own members and the closing brace. Finished lines go to the shared output under the slot the
 * caller names. The reporter keeps no changing state: its members are constants and the reference
 * to that output.
 */
#include "send_report.h"

#include <ctime>

#include "hex_text.h"
#include "reply_line.h"
#include "send_text.h"

namespace pjsend {

namespace {

// These names are part of the JSON output, so a changed one changes what its readers see. A value
// that matches no case leaves the switch and gives "unknown".
const char* KindName(TReplyMeaning::TKind kind) {
  switch (kind) {
    case TReplyMeaning::kTaken:
      return "taken";
    case TReplyMeaning::kRefused:
      return "refused";
    case TReplyMeaning::kBadChecksum:
      return "bad_checksum";
    case TReplyMeaning::kNoFrame:
      return "not_a_reply";
    case TReplyMeaning::kTruncated:
      return "truncated";
  }
  return "unknown";
}

// The kinds that count as whole frames. Chunk puts its "not the answer" remark only on these, so
// noise, a bad checksum or a truncated frame does not earn it.
bool IsFrame(const TReplyMeaning& m) {
  return m.kind == TReplyMeaning::kTaken || m.kind == TReplyMeaning::kRefused;
}

// "2 s", "0.5 s", "1.25 s".
std::string SecondsText(std::chrono::milliseconds ms) {
  std::string text = std::to_string(ms.count() / 1000);
  if (const auto part = ms.count() % 1000; part != 0) {
    // Adding 1000 keeps the leading zeros. For 2050 ms the part is 50, 1050 without its first
    // digit is "050", and dropping the end zero gives "2.05 s". The loop stops in time because a
    // part other than zero has a digit other than zero.
    std::string digits = std::to_string(1000 + part).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += '.' + digits;
  }
  return text + " s";
}

// Now in ISO 8601, UTC, to the millisecond: "2026-03-01T22:00:01.250Z".
std::string IsoNow() {
  // Seconds and milliseconds both come from this one reading. Two readings could fall on either
  // side of a full second and pair the old second with the new fraction.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm utc{};
  // gmtime_r fills the caller's own buffer; gmtime would share one among the threads of several
  // ports.
  gmtime_r(&seconds, &utc);
  // The usual text takes 24 characters. Seven int fields of at most 11 characters and seven
  // separators make 84, so the buffer holds even absurd values.
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms.count()));
  return text;
}

// Seconds since `since`, to the millisecond: "0.125".
std::string Duration(TClock::time_point since) {
  // The clock is the steady one, so setting the system time does not disturb a duration. The start
  // must not lie in the future: 61050 ms gives "61.050", but a negative count would put a sign
  // into both halves.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - since).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

// The result carries its own quotes. Callers test for a negative value first, since -1 would be
// cast to 255 and look like a received byte.
std::string HexByte(int value) {
  const auto b = static_cast<std::uint8_t>(value);
  return '"' + HexText(&b, 1) + '"';
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string list = "[";
  for (const std::string& item : items) {
    // The bracket alone is one character, and even an empty item adds two quotes, so a size above
    // one means that an item is already there.
    if (list.size() > 1) list += ',';
    list += JsonString(item);
  }
  return list + ']';
}

// The fields of a query's answer (man pjsend: the schema).
std::string QueryFields(const TReplyMeaning& m) {
  // Each member begins with a comma, so the result can be appended straight after an earlier one.
  // It stays empty when the meaning carries no query data.
  std::string o;
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // The first piece is made a std::string because two character pointers cannot be added. A
  // negative operation is written as a bare null and never reaches OperationName.
  if (m.status) {
    o += std::string(",\"power\":\"") + (m.status->power ? "on" : "standby") +
         "\",\"cooling\":" + flag(m.status->cooling) +
         ",\"in_progress\":" + flag(m.status->inProgress) + ",\"operation\":" +
         (m.status->operation < 0 ? "null" : JsonString(OperationName(m.status->operation)));
  }
  // An answer that lists no faults still gives an empty list, which tells it apart from a reply
  // that is not about faults.
  if (m.faults) {
    std::vector<std::string> names;
    for (const TFault* f : *m.faults) names.emplace_back(f->name);
    o += ",\"faults\":" + JsonList(names);
  }
  if (m.info) {
    o += ",\"name\":" + JsonString(m.info->name) +
         ",\"lamp_seconds\":" + std::to_string(m.info->lampSeconds) +
         ",\"filter_seconds\":" + std::to_string(m.info->filterSeconds);
  }
  if (m.mutes) {
    o += std::string(",\"picture_mute\":") + flag(m.mutes->picture) +
         ",\"sound_mute\":" + flag(m.mutes->sound) +
         ",\"onscreen_mute\":" + flag(m.mutes->onScreen);
  }
  return o;
}

// The pointer is null before the first command; that becomes the JSON null, not a quoted word.
std::string SentJson(const TSendCommand* sent) {
  return sent != nullptr ? JsonString(sent->name) : "null";
}

}  // namespace

const char* OutcomeName(TStatus outcome) {
  switch (outcome) {
    case kAllTaken:
      return "taken";
    case kRefused:
      return "refused";
    case kNoAnswer:
      return "no_answer";
    case kNotOpened:
      return "not_opened";
    case kCutShort:
      return "cut_short";
    case kFault:
      return "fault";
    // These two get no name of their own and come out as "unknown".
    case kUsage:
    case kOutputFailed:
      break;
  }
  return "unknown";
}

// The output is held by reference and must outlive the reporter. The timeout is put into words
// once, as it is the same for each command.
TReporter::TReporter(TOutput& out, TForm form, std::chrono::milliseconds timeout)
    : out_(out),
      json_(form == kJson),
      silent_(form == kSilent),
      timeoutText_(SecondsText(timeout)) {}

// The event goes in unescaped, so it must be a plain word. An empty port leaves the member out,
// which Summary relies on because it speaks for all ports.
std::string TReporter::Head(const char* event, const std::string& port,
                            TClock::time_point since) const {
  std::string o = std::string("{\"event\":\"") + event + "\",\"time\":\"" + IsoNow() +
                  "\",\"duration\":" + Duration(since);
  if (!port.empty()) o += ",\"port\":" + JsonString(port);
  return o;
}

// JSON gets one object per meaning, text one line for the whole chunk. A chunk without meanings
// therefore writes nothing in JSON, and its raw bytes appear only in text. A silent reporter
// returns true, since no line was cut.
bool TReporter::Chunk(std::size_t slot, const std::string& port, const TChunkPlace& place,
                      const std::uint8_t* data, std::size_t length,
                      const std::vector<TReplyMeaning>& meanings,
                      const std::vector<bool>& counted) {
  const bool unsolicited = !place.waiting;
  if (silent_) return true;
  if (json_) {
    bool kept = true;
    for (std::size_t i = 0; i < meanings.size(); ++i) {
      const TReplyMeaning& m = meanings[i];
      std::string o = Head("reply", port, place.since) + ",\"sent\":" + SentJson(place.sent) +
                      ",\"kind\":\"" + KindName(m.kind) + "\",\"bytes\":\"" + HexText(m.bytes) +
                      "\",\"meaning\":" + JsonString(m.text);
      // An empty command or a negative byte means that the reply has none; the member is then left
      // out, not written as null.
      if (!m.command.empty()) o += ",\"command\":" + JsonString(m.command);
      if (m.id1 >= 0) o += ",\"id1\":" + HexByte(m.id1);
      if (m.id2 >= 0) o += ",\"id2\":" + HexByte(m.id2);
      if (m.err1 >= 0) o += ",\"err1\":" + HexByte(m.err1);
      if (m.err2 >= 0) o += ",\"err2\":" + HexByte(m.err2);
      o += QueryFields(m);
      // The counted list may be shorter than the meanings; an entry it lacks reads as false.
      o += std::string(",\"unsolicited\":") + (unsolicited ? "true" : "false") +
           ",\"counted\":" + (i < counted.size() && counted[i] ? "true" : "false") + '}';
      // Line stands first in the expression so that it runs for each meaning. With the operands
      // swapped, one cut line would keep the rest from being tried.
      kept = out_.Line(slot, o, false) && kept;
    }
    return kept;
  }
  std::string line = Printable(port) + ':';
  AppendHex(line, data, length, THexLayout::kBefore);
  if (!meanings.empty()) line += "    " + JoinMeanings(meanings);
  bool otherFrame = false;
  for (std::size_t i = 0; i < meanings.size(); ++i) {
    // Such a refusal is not counted as the answer, yet it does belong to the command sent. Without
    // this exception the line would call it a stranger's frame.
    const bool fellBack = place.fallsBack && meanings[i].kind == TReplyMeaning::kRefused;
    otherFrame =
        otherFrame || (IsFrame(meanings[i]) && !fellBack && !(i < counted.size() && counted[i]));
  }
  // The null test must come first, as the branches below read the command's name.
  if (place.sent == nullptr) {
    line += " (unsolicited: before any command was sent)";
  } else if (unsolicited) {
    line += " (unsolicited: after the wait for " + Printable(place.sent->name) + " ended)";
  } else if (otherFrame) {
    line += " (not the answer to " + Printable(place.sent->name) + ")";
  }
  // Lines of received data pass false here and hand back the result; the reporter's other lines
  // pass true and ignore it.
  return out_.Line(slot, line, false);
}

// The meanings left over from the wait come out as reply objects before the no_answer object in
// JSON, and in brackets at the end of the line in text.
void TReporter::NoAnswer(std::size_t slot, const std::string& port, const TSendCommand& sent,
                         TNoAnswer why, TClock::time_point since,
                         const std::vector<TReplyMeaning>& left) {
  // Indexed by the value of TNoAnswer, so the order must follow the enum.
  static constexpr const char* kReason[] = {"timeout", "line_lost", "cut_short"};
  if (silent_) return;
  if (json_) {
    // Marked as waiting, so these replies are not called unsolicited; the false beside each says
    // that it did not count. The null data is never read, because the JSON form of Chunk uses only
    // the meanings.
    const TChunkPlace place{&sent, true, since};
    for (const TReplyMeaning& m : left) Chunk(slot, port, place, nullptr, 0, {m}, {false});
    out_.Line(slot,
              Head("no_answer", port, since) + ",\"sent\":" + JsonString(sent.name) +
                  ",\"reason\":\"" + kReason[static_cast<int>(why)] + "\"}",
              true);
    return;
  }
  std::string line = Printable(port) + ": no answer to " + Printable(sent.name);
  switch (why) {
    case TNoAnswer::kTimeout:
      line += " within " + timeoutText_;
      break;
    case TNoAnswer::kLineLost:
      line += ": the line was lost";
      break;
    case TNoAnswer::kCutShort:
      line += ": cut short";
      break;
  }
  if (!left.empty()) line += " (" + JoinMeanings(left) + ')';
  out_.Line(slot, line, true);
}

// The event has no span of its own, so the JSON form passes the present moment as its start and
// the duration is about zero.
void TReporter::FallBack(std::size_t slot, const std::string& port, const TSendCommand& sent) {
  if (silent_) return;
  if (json_) {
    out_.Line(slot,
              Head("fallback", port, TClock::now()) + ",\"sent\":" + JsonString(sent.name) +
                  ",\"asking\":\"sense\"}",
              true);
    return;
  }
  out_.Line(slot,
            Printable(port) + ": " + Printable(sent.name) +
                ": the running status request is refused: asking the running sense",
            true);
}

void TReporter::WaitEnded(std::size_t slot, const std::string& port, const TSendCommand& sent,
                          const char* state, TWaitEnd end, std::chrono::milliseconds most,
                          TClock::time_point since) {
  if (silent_) return;
  // Indexed by the value of TWaitEnd; a new ending needs its name at the same position.
  static constexpr const char* kResult[] = {"reached", "not_reached", "blind", "cut_short",
                                            "line_lost"};
  if (json_) {
    out_.Line(slot,
              Head("wait", port, since) + ",\"sent\":" + JsonString(sent.name) + ",\"state\":\"" +
                  state + "\",\"result\":\"" + kResult[static_cast<int>(end)] + "\"}",
              true);
    return;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - since);
  std::string line = Printable(port) + ": ";
  switch (end) {
    // Integer division cuts the time to tenths: 3278 ms becomes 3200 and reads "3.2 s".
    case TWaitEnd::kReached:
      line += std::string(state) + " after " + SecondsText(took / 100 * 100) + " (waited after " +
              Printable(sent.name) + ")";
      break;
    case TWaitEnd::kNotReached:
      line += std::string("not ") + state + " within " + SecondsText(most) + " after " +
              Printable(sent.name);
      break;
    // The state is unknown here, so the line claims only that the longest wait was spent, not that
    // the state was missed.
    case TWaitEnd::kBlind:
      line += "the power state cannot be asked (status and sense refused): waited " +
              SecondsText(most) + " after " + Printable(sent.name);
      break;
    case TWaitEnd::kCutShort:
      line += std::string("the wait for ") + state + " after " + Printable(sent.name) +
              " was cut short";
      break;
    case TWaitEnd::kLineLost:
      line += std::string("the wait for ") + state + " after " + Printable(sent.name) +
              " ended: the line was lost";
      break;
  }
  out_.Line(slot, line, true);
}

void TReporter::NotOpened(std::size_t slot, const std::string& port, const TOpenFailure& failure,
                          TClock::time_point since) {
  if (silent_) return;
  if (json_) {
    out_.Line(slot,
              Head("not_opened", port, since) + ",\"error\":\"" + failure.code +
                  "\",\"message\":" + JsonString(failure.why) + '}',
              true);
    return;
  }
  out_.Line(slot, Printable(port) + ": cannot open the port: " + failure.why, true);
}

void TReporter::SamePort(std::size_t slot, const std::string& port, const std::string& as) {
  if (silent_) return;
  if (json_) {
    out_.Line(slot, Head("same_port", port, TClock::now()) + ",\"as\":" + JsonString(as) + '}',
              true);
    return;
  }
  out_.Line(slot, Printable(port) + ": the same port as " + Printable(as) + ": served once", true);
}

void TReporter::OutputCut(std::size_t slot, const std::string& port, std::uint64_t bytes) {
  if (silent_) return;
  if (json_) {
    out_.Line(
        slot,
        Head("output_cut", port, TClock::now()) + ",\"bytes_more\":" + std::to_string(bytes) + '}',
        true);
    return;
  }
  out_.Line(slot,
            Printable(port) + ": output cut: " + std::to_string(bytes) +
                " bytes more were received than shown (the output could not keep up)",
            true);
}

// The form is a single choice, so json_ is false whenever silent_ is true and one test covers
// both.
void TReporter::PortEnd(std::size_t slot, const std::string& port, TStatus outcome,
                        TClock::time_point since) {
  if (!json_) return;  // also when silent
  out_.Line(slot, Head("port", port, since) + ",\"outcome\":\"" + OutcomeName(outcome) + "\"}",
            true);
}

// Ports and outcomes belong together by index. The loop stops at the shorter list, while the total
// printed is still the number of ports.
void TReporter::Summary(std::size_t slot, const std::vector<std::string>& ports,
                        const std::vector<TStatus>& outcomes, TStatus status,
                        TClock::time_point since) {
  if (silent_) return;
  std::vector<std::string> taken, refused, noAnswer, notOpened, cutShort, fault;
  for (std::size_t i = 0; i < ports.size() && i < outcomes.size(); ++i) {
    switch (outcomes[i]) {
      case kAllTaken:
        taken.push_back(ports[i]);
        break;
      case kRefused:
        refused.push_back(ports[i]);
        break;
      case kNoAnswer:
        noAnswer.push_back(ports[i]);
        break;
      case kNotOpened:
        notOpened.push_back(ports[i]);
        break;
      case kCutShort:
        cutShort.push_back(ports[i]);
        break;
      case kFault:
        fault.push_back(ports[i]);
        break;
      case kUsage:
      case kOutputFailed:
        break;
    }
  }
  if (json_) {
    out_.Line(slot,
              Head("summary", "", since) + ",\"status\":" + std::to_string(status) +
                  ",\"ports\":" + std::to_string(ports.size()) + ",\"taken\":" + JsonList(taken) +
                  ",\"refused\":" + JsonList(refused) + ",\"no_answer\":" + JsonList(noAnswer) +
                  ",\"not_opened\":" + JsonList(notOpened) +
                  ",\"cut_short\":" + JsonList(cutShort) + ",\"fault\":" + JsonList(fault) + '}',
              true);
    return;
  }
  // The count is separate from the names so that a group can be counted without being listed, as
  // the ports that went well are. Two refused ports give "2 refused (COM1, COM2)".
  auto part = [](std::size_t n, const char* what, const std::vector<std::string>& names) {
    std::string text = std::to_string(n) + ' ' + what;
    if (names.empty()) return text;
    text += " (";
    for (std::size_t i = 0; i < names.size(); ++i)
      text += (i > 0 ? ", " : "") + Printable(names[i]);
    return text + ')';
  };
  // Four groups are shown even at zero, the other two only when they have a port. With one port
  // taken and COM2 refused: "summary: 2 ports: 1 all taken, 1 refused (COM2), 0 no answer, 0 not
  // opened".
  std::string line =
      "summary: " + std::to_string(ports.size()) + (ports.size() == 1 ? " port: " : " ports: ") +
      part(taken.size(), "all taken", {}) + ", " + part(refused.size(), "refused", refused) + ", " +
      part(noAnswer.size(), "no answer", noAnswer) + ", " +
      part(notOpened.size(), "not opened", notOpened);
  if (!cutShort.empty()) line += ", " + part(cutShort.size(), "cut short", cutShort);
  if (!fault.empty()) line += ", " + part(fault.size(), "fault reported", fault);
  out_.Line(slot, line, true);
}

}  // namespace pjsend
