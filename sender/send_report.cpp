#include "send_report.h"

#include "reply_line.h"

namespace pjsend {

namespace {

const char* KindName(TReplyMeaning::TKind kind) {
  switch (kind) {
    case TReplyMeaning::kTaken:
      return "taken";
    case TReplyMeaning::kRefused:
      return "refused";
    case TReplyMeaning::kBadChecksum:
      return "bad-checksum";
    case TReplyMeaning::kNoFrame:
      return "not-a-reply";
    case TReplyMeaning::kTruncated:
      return "truncated";
  }
  return "?";
}

// "2 s", "0.5 s", "1.25 s".
std::string SecondsText(std::chrono::milliseconds ms) {
  std::string text = std::to_string(ms.count() / 1000);
  if (const auto part = ms.count() % 1000; part != 0) {
    std::string digits = std::to_string(1000 + part).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += '.' + digits;
  }
  return text + " s";
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string list = "[";
  for (const std::string& item : items) {
    if (list.size() > 1) list += ',';
    list += JsonString(item);
  }
  return list + ']';
}

// How many bytes of valid UTF-8 start at s[i] (0: none).
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned lead = b(i);
  std::size_t n = 0;
  unsigned min = 0, cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, min = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, min = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::size_t n = Utf8Length(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    } else {
      out += "\\ufffd";
    }
    ++i;
  }
  return out + '"';
}

std::string HexText(const std::vector<std::uint8_t>& bytes) {
  std::string line = ReplyLine(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
  return line.empty() ? line : line.substr(1);
}

TReporter::TReporter(std::FILE* out, bool json, std::chrono::milliseconds timeout)
    : out_(out), json_(json), timeoutText_(SecondsText(timeout)) {}

void TReporter::Write(const std::string& line) {
  const std::lock_guard lock(mutex_);
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);  // a watcher (cron's mail, a tool's log) sees each line as it happens
}

std::string TReporter::Reply(const std::string& port, const std::string& sent,
                             const TReplyMeaning& m) {
  std::string o = "{\"event\":\"reply\",\"port\":" + JsonString(port) +
                  ",\"sent\":" + JsonString(sent) + ",\"kind\":\"" + KindName(m.kind) +
                  "\",\"bytes\":\"" + HexText(m.bytes) + "\",\"meaning\":" + JsonString(m.text);
  if (!m.command.empty()) o += ",\"command\":" + JsonString(m.command);
  if (m.id1 >= 0) o += ",\"id1\":" + std::to_string(m.id1);
  if (m.id2 >= 0) o += ",\"id2\":" + std::to_string(m.id2);
  if (m.err1 >= 0) o += ",\"err1\":" + std::to_string(m.err1);
  if (m.err2 >= 0) o += ",\"err2\":" + std::to_string(m.err2);
  return o + '}';
}

void TReporter::Chunk(const std::string& port, const std::string& sent, const std::uint8_t* data,
                      std::size_t length, const std::vector<TReplyMeaning>& meanings) {
  if (json_) {
    for (const TReplyMeaning& m : meanings) Write(Reply(port, sent, m));
    return;
  }
  std::string line = port + ':' + ReplyLine(data, static_cast<std::uint16_t>(length));
  if (!meanings.empty()) line += "    " + JoinMeanings(meanings);
  Write(line);
}

void TReporter::NoAnswer(const std::string& port, const std::string& sent, bool lineLost,
                         const std::vector<TReplyMeaning>& left) {
  if (json_) {
    for (const TReplyMeaning& m : left) Write(Reply(port, sent, m));
    Write("{\"event\":\"no-answer\",\"port\":" + JsonString(port) + ",\"sent\":" +
          JsonString(sent) + ",\"reason\":\"" + (lineLost ? "line lost" : "timeout") + "\"}");
    return;
  }
  std::string line = port + ": no answer to " + sent +
                     (lineLost ? ": the line was lost" : " within " + timeoutText_);
  if (!left.empty()) line += " (" + JoinMeanings(left) + ')';
  Write(line);
}

void TReporter::NotOpened(const std::string& port, const std::string& error) {
  if (json_) {
    Write("{\"event\":\"not-opened\",\"port\":" + JsonString(port) +
          ",\"error\":" + JsonString(error) + '}');
    return;
  }
  Write(port + ": cannot open the port: " + error);
}

void TReporter::Summary(const std::vector<std::string>& ports, const std::vector<TStatus>& outcomes,
                        TStatus status) {
  std::vector<std::string> taken, refused, noAnswer, notOpened;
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
      case kUsage:
        break;
    }
  }
  if (json_) {
    Write("{\"event\":\"summary\",\"status\":" + std::to_string(status) +
          ",\"taken\":" + JsonList(taken) + ",\"refused\":" + JsonList(refused) +
          ",\"no_answer\":" + JsonList(noAnswer) + ",\"not_opened\":" + JsonList(notOpened) + '}');
    return;
  }
  auto part = [](std::size_t n, const char* what, const std::vector<std::string>& names) {
    std::string text = std::to_string(n) + ' ' + what;
    if (names.empty()) return text;
    text += " (";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", " : "") + names[i];
    return text + ')';
  };
  Write("summary: " + std::to_string(ports.size()) + (ports.size() == 1 ? " port: " : " ports: ") +
        part(taken.size(), "all taken", {}) + ", " + part(refused.size(), "refused", refused) +
        ", " + part(noAnswer.size(), "no answer", noAnswer) + ", " +
        part(notOpened.size(), "not opened", notOpened));
}

}  // namespace pjsend
