/*
 * Turns the port's events into entries of the session log and, when asked, into meanings appended
 * to the reply lines. Received bytes go through the decoder of their period, whose state carries
 * over from chunk to chunk; the other events reset or finish that decoder, or only add an entry. A
 * received event goes through either Note or ReplyLine, not both, or its bytes would be decoded
 * and recorded twice.
 */
#include "console_record.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "commands.h"
#include "reply_line.h"
#include "session_log.h"
#include "version.h"

namespace {

constexpr const char* kMeaningGap = "    ";
// Periods whose late chunks still find their decoder.
constexpr std::size_t kKeptPeriods = 8;

// The six packets of the buttons, named in the record.
std::string PacketName(std::span<const std::uint8_t> p) {
  const TCommand* known = CommandByPacket(p.data(), p.size());
  return known != nullptr ? std::string(known->title) : std::string();
}

// "NAME: why", or either alone.
std::string Because(std::string name, const std::string& why) {
  if (why.empty()) return name;
  return name.empty() ? why : name + ": " + why;
}

// The options in effect, as they would be written on the command line.
std::string OptionsText(const TConsoleOptions& options) {
  // Each part starts with a space, so the text can directly follow the version in the "started"
  // entry.
  std::string text;
  if (options.explain) text += " --explain";
  text += " --log " + options.logPath;
  text += " --log-size " + std::to_string(options.logSize);
  return text;
}

}  // namespace

TConsoleRecord::TConsoleRecord(const TConsoleOptions& options, const std::string& program,
                               TPoster post)
    : explain_(options.explain), alive_(std::make_shared<TConsoleRecord*>(this)) {
  if (options.logPath.empty()) return;
  // A file size limit then ends the record with EFBIG instead of the program.
  signal(SIGXFSZ, SIG_IGN);
  // The failure may be reported after this object is gone, so the task holds only a weak pointer
  // and does nothing once alive_ has been destroyed.
  std::weak_ptr<TConsoleRecord*> alive = alive_;
  log_ = std::make_unique<TSessionLog>(
      options.logPath, options.logSize,
      [program, alive, post = std::move(post)](const std::string& message) {
        // On the writer's thread: stderr here, the window on the main thread.
        std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
        std::string sentence = message;
        if (!sentence.empty() && sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] -= 'a' - 'A';
        sentence += '.';
        try {
          post([alive, sentence] {
            auto self = alive.lock();
            if (!self) return;
            auto handler = (*self)->OnFailure;
            if (handler) handler(sentence);
          });
        } catch (...) {
          // said on stderr only
        }
      });
  log_->Record({std::chrono::system_clock::now(),
                0,
                "",
                "started",
                {},
                program + " " + kProgramVersion + OptionsText(options)});
}

// Defined here, where TSessionLog is complete. Members go in reverse order, so alive_ expires
// before log_ is destroyed, and a failure during that last writing no longer reaches OnFailure.
TConsoleRecord::~TConsoleRecord() = default;

bool TConsoleRecord::Drain() { return !log_ || log_->Drain(); }

// Finds the period's decoder or adds a fresh one, dropping the oldest beyond kKeptPeriods: with 1
// to 8 kept, adding 9 drops 1.
TConsoleRecord::TPeriod& TConsoleRecord::PeriodOf(std::uint64_t period) {
  for (TPeriod& p : periods_) {
    if (p.period == period) return p;
  }
  periods_.push_back({period, {}});
  if (periods_.size() > kKeptPeriods) periods_.pop_front();
  return periods_.back();
}

// The meaning of a truncated frame left by the line that ends.
std::string TConsoleRecord::EndLine(std::uint64_t period) {
  TReplyDecoder& decoder = PeriodOf(period).decoder;
  // Finish must come before Reset, which discards the unfinished frame. Late chunks of the same
  // period then start a new one.
  std::string rest = JoinMeanings(decoder.Finish());
  decoder.Reset();
  return rest;
}

void TConsoleRecord::Record(const TPortEvent& event, const char* what, std::string meaning) {
  if (!log_) return;
  log_->Record({std::chrono::system_clock::now(), event.period, event.port, what,
                std::vector<std::uint8_t>(event.bytes.begin(), event.bytes.end()),
                std::move(meaning)});
}

std::string TConsoleRecord::Received(const TPortEvent& event) {
  // With neither option in use, no decoder is made. With only a log, chunks are still decoded, for
  // the entry's meaning.
  if (!explain_ && !log_) return {};
  const std::string meaning =
      JoinMeanings(PeriodOf(event.period).decoder.Feed(event.bytes.data(), event.bytes.size()));
  Record(event, "received", meaning);
  return meaning;
}

void TConsoleRecord::Note(const TPortEvent& event) {
  if (!explain_ && !log_) return;
  switch (event.kind) {
    case TPortEvent::kOpened:
      PeriodOf(event.period).decoder.Reset();
      Record(event, "opened", event.text);
      break;
    case TPortEvent::kNotOpened:
      Record(event, "not opened", event.text);
      break;
    case TPortEvent::kLost:
      Record(event, "lost", EndLine(event.period));
      break;
    case TPortEvent::kTakenBack:
      PeriodOf(event.period).decoder.Reset();
      Record(event, "taken back", event.text);
      break;
    case TPortEvent::kClosed:
      Record(event, "closed", EndLine(event.period));
      break;
    case TPortEvent::kWritten:
      Record(event, "sent", PacketName(event.bytes));
      break;
    case TPortEvent::kNotWritten:
      Record(event, "not sent", Because(PacketName(event.bytes), event.text));
      break;
    case TPortEvent::kDroppedAtClose:
      Record(event, "dropped at close", PacketName(event.bytes));
      break;
    case TPortEvent::kReceived:
      Received(event);
      break;
  }
}

std::string TConsoleRecord::ReplyLine(const TPortEvent& received) {
  // The "::" picks the free function that makes the hex line; without it the name would mean this
  // method.
  std::string line = ::ReplyLine(received.bytes.data(), received.bytes.size());
  const std::string meaning = Received(received);
  if (explain_ && !meaning.empty()) line += kMeaningGap + meaning;
  return line;
}
