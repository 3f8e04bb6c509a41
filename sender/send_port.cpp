#include "send_port.h"

#include <poll.h>

#include <algorithm>
#include <optional>

#include "commands.h"
#include "fd_io.h"
#include "send_open.h"

namespace pjsend {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kReadInterval{25};  // the console's chunk rule: quiet that ends a chunk
constexpr std::size_t kChunkMost = 2048;   // and its largest chunk

int MsUntil(TClock::time_point end) {
  const auto left = std::chrono::ceil<milliseconds>(end - TClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// One open port and what has been read from it.
class TPortLine {
 public:
  TPortLine(TTransport& port, int stopFd) : port_(port), stopFd_(stopFd) {}

  enum TWait { kData, kQuiet, kLost, kStopped };

  // Reads one chunk: waits until `end` for a first byte (looks once even
  // when `end` has passed), then gathers until kReadInterval passes without
  // one, kChunkMost bytes came, or `end`: a peer that never pauses still
  // gives chunks that end in time.
  TWait ReadChunk(TClock::time_point end, std::vector<std::uint8_t>& chunk) {
    chunk.clear();
    for (;;) {
      const bool gathering = !chunk.empty();
      const TClock::time_point until = gathering ? std::min(end, lastByte_ + kReadInterval) : end;
      if (gathering && TClock::now() >= until) return kData;
      const TWait w = Wait(until);
      if (w == kLost) lost_ = true;
      if (w == kStopped) return kStopped;  // a chunk being gathered is dropped
      if (w != kData) return gathering ? kData : w;
      std::uint8_t buf[kChunkMost];
      TTransportBytes reply;
      const std::ptrdiff_t n = port_.Read(buf, kChunkMost - chunk.size(), reply);
      if (!reply.empty() && !Send(reply, end)) lost_ = true;
      if (n < 0) {
        lost_ = true;
        return gathering ? kData : kLost;
      }
      if (n > 0) {
        chunk.insert(chunk.end(), buf, buf + n);
        lastByte_ = TClock::now();
        if (chunk.size() >= kChunkMost) return kData;
      } else if (!gathering && TClock::now() >= end) {
        return kQuiet;  // only a peer's own bytes (Telnet) came
      }
    }
  }

  // Writes all of bytes before `end`; false when the line failed or the time passed.
  bool Send(const TTransportBytes& bytes, TClock::time_point end) {
    for (std::size_t done = 0; done < bytes.size();) {
      const std::ptrdiff_t n = port_.Write(bytes.data() + done, bytes.size() - done);
      if (n < 0) return false;
      done += static_cast<std::size_t>(n);
      if (n > 0) continue;
      pollfd p[2] = {{port_.Fd(), POLLOUT, 0}, {stopFd_, POLLIN, 0}};
      if (TClock::now() >= end || PollFds(p, stopFd_ >= 0 ? 2 : 1, MsUntil(end)) < 0) return false;
      if (p[1].revents != 0 && stopFd_ >= 0) return false;
    }
    return true;
  }

  bool Lost() const { return lost_; }
  bool Stopped() const {
    pollfd p{stopFd_, POLLIN, 0};
    return stopFd_ >= 0 && PollFds(&p, 1, 0) > 0;
  }

 private:
  // Until the port is readable (kData), `until` passes (kQuiet), or a stop.
  TWait Wait(TClock::time_point until) {
    if (lost_) return kLost;
    pollfd p[2] = {{port_.Fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int r = PollFds(p, stopFd_ >= 0 ? 2 : 1, MsUntil(until));
    if (r < 0) return kLost;
    if (stopFd_ >= 0 && p[1].revents != 0) return kStopped;
    if (p[0].revents & POLLNVAL) return kLost;
    if (p[0].revents != 0) return kData;  // a hang-up is read as the end below
    return kQuiet;
  }

  TTransport& port_;
  const int stopFd_;
  bool lost_ = false;
  TClock::time_point lastByte_;
};

// A port's run, its state between the steps.
class TPortRun {
 public:
  TPortRun(std::size_t slot, const std::string& name, TTransport& port, const TRunLimits& limits,
           TReporter& report, TPortFacts* facts)
      : slot_(slot),
        name_(name),
        port_(port),
        line_(port, limits.stopFd),
        limits_(limits),
        report_(report),
        facts_(facts) {
    place_.since = TClock::now();
  }

  // Sends what the port's kind sends before any packet (Telnet's options).
  void Greet() {
    const TTransportBytes hello = port_.Opening();
    if (!hello.empty() && !line_.Send(hello, TClock::now() + limits_.timeout)) lostGreeting_ = true;
  }

  // Reads off what the line says before any command: a greeting, a replay.
  void AwaitQuiet() {
    const TClock::time_point most = TClock::now() + limits_.quietMost;
    TClock::time_point quietEnd = TClock::now() + limits_.quiet;
    std::vector<std::uint8_t> chunk;
    while (TClock::now() < std::min(quietEnd, most)) {
      const auto w = line_.ReadChunk(std::min(quietEnd, most), chunk);
      if (w == TPortLine::kData) {
        Received(chunk, nullptr);
        quietEnd = TClock::now() + limits_.quiet;
      }
      if (w == TPortLine::kLost || w == TPortLine::kStopped) return;
    }
  }

  // Sends command and, with --wait, waits for its effect: the outcome.
  TStatus Do(const TSendCommand& command) {
    TStatus outcome = command.query != nullptr ? Ask(command) : Run(command, false);
    if (!limits_.wait || outcome != kAllTaken) return outcome;
    const TCommand* known = CommandByPacket(command.packet.data(), command.packet.size());
    if (known == nullptr) return outcome;
    if (known->name == "power-on") return Await(command, true);
    if (known->name == "power-off") return Await(command, false);
    return outcome;
  }

  // Says how much the output left out.
  void Finish() {
    if (cutBytes_ > 0) report_.OutputCut(slot_, name_, cutBytes_);
  }

 private:
  // Asks a query; for status, the running sense when the request is
  // refused (then at once on later asks). Its answer goes to the facts; a
  // fault reported is kFault.
  TStatus Ask(const TSendCommand& query) {
    const bool status = query.query->name == "status";
    TStatus outcome = status && statusRefused_ ? kRefused : Run(query, status);
    if (status && outcome == kRefused) {
      if (!statusRefused_) report_.FallBack(slot_, name_, query);
      statusRefused_ = true;
      const TQuery* sense = QueryByName("sense");
      sense_ = {query.name, {sense->bytes.begin(), sense->bytes.begin() + sense->length}, sense};
      outcome = Run(sense_, false);
    }
    if (!answer_) return outcome;
    if (facts_ != nullptr) {
      facts_->answered = true;
      facts_->answerTime += answerTook_;
      if (answer_->status) facts_->status = answer_->status;
      if (answer_->faults) facts_->faults = answer_->faults;
      if (answer_->info) facts_->info = answer_->info;
    }
    if (answer_->faults && !answer_->faults->empty()) outcome = Worse(outcome, kFault);
    return outcome;
  }

  // After power-on (on) or power-off: asks the running status every
  // pollEvery until the projector is on with nothing in progress, or in
  // standby and not cooling; at most waitMost. A projector whose status
  // cannot be asked is given waitMost in full.
  TStatus Await(const TSendCommand& after, bool on) {
    const char* state = on ? "on" : "standby";
    const TClock::time_point since = TClock::now();
    const TClock::time_point end = since + limits_.waitMost;
    const TQuery* query = QueryByName("status");
    poll_ = {"status", {query->bytes.begin(), query->bytes.begin() + query->length}, query};
    auto ended = [&](TWaitEnd how, TStatus outcome) {
      report_.WaitEnded(slot_, name_, after, state, how, limits_.waitMost, since);
      return outcome;
    };
    for (;;) {
      const TStatus asked = Ask(poll_);
      if (asked == kCutShort) return ended(TWaitEnd::kCutShort, kCutShort);
      if (line_.Lost()) return ended(TWaitEnd::kLineLost, kNoAnswer);
      if (asked == kRefused) {
        if (!Pause(end))
          return line_.Lost() ? ended(TWaitEnd::kLineLost, kNoAnswer)
                              : ended(TWaitEnd::kCutShort, kCutShort);
        return ended(TWaitEnd::kBlind, kAllTaken);
      }
      if (answer_ && answer_->status) {
        const TRunningStatus& s = *answer_->status;
        const bool done = on ? s.power && !s.inProgress : !s.power && !s.cooling && !s.inProgress;
        if (done) return ended(TWaitEnd::kReached, kAllTaken);
      }
      if (TClock::now() >= end) return ended(TWaitEnd::kNotReached, kNoAnswer);
      if (!Pause(std::min(end, TClock::now() + limits_.pollEvery))) {
        return line_.Lost() ? ended(TWaitEnd::kLineLost, kNoAnswer)
                            : ended(TWaitEnd::kCutShort, kCutShort);
      }
    }
  }

  // Reads what comes until `until`; false when stopped or the line was lost.
  bool Pause(TClock::time_point until) {
    std::vector<std::uint8_t> chunk;
    while (TClock::now() < until) {
      const auto w = line_.ReadChunk(until, chunk);
      if (w == TPortLine::kData) Received(chunk, nullptr);
      if (w == TPortLine::kLost || w == TPortLine::kStopped) return false;
    }
    return !line_.Stopped();
  }

  // Sends command and waits for its answer: the outcome for it. With
  // fallsBack, a refusal is not counted as the answer (the caller asks
  // another query in its place).
  TStatus Run(const TSendCommand& command, bool fallsBack) {
    if (line_.Stopped()) return Missed(command, TNoAnswer::kCutShort, TClock::now());
    if (line_.Lost() || lostGreeting_) return Missed(command, TNoAnswer::kLineLost, TClock::now());
    // Whatever came before the write is read off first: it cannot be the
    // answer. Bounded, for a peer that never pauses.
    std::vector<std::uint8_t> chunk;
    const TClock::time_point drained = TClock::now() + kReadInterval;
    while (line_.ReadChunk(std::min(TClock::now(), drained), chunk) == TPortLine::kData) {
      Received(chunk, nullptr);
      if (TClock::now() >= drained) break;
    }
    EndFrames();

    TTransportBytes wire;
    port_.Encode(command.packet.data(), command.packet.size(), wire);
    const TClock::time_point start = TClock::now();
    const TClock::time_point end = start + limits_.timeout;
    place_ = {&command, true, start, fallsBack};
    if (!line_.Send(wire, end)) {
      place_.waiting = false;
      if (line_.Stopped()) return Missed(command, TNoAnswer::kCutShort, start);
      return Missed(command, TNoAnswer::kLineLost, start);
    }
    answer_.reset();
    while (!answer_) {
      const auto w = line_.ReadChunk(end, chunk);
      if (w == TPortLine::kData) {
        Received(chunk, &command);
        if (answer_) answerTook_ = std::chrono::duration_cast<milliseconds>(TClock::now() - start);
        if (answer_ || TClock::now() < end) continue;
      }
      place_.waiting = false;
      const TNoAnswer why = w == TPortLine::kQuiet || w == TPortLine::kData ? TNoAnswer::kTimeout
                            : w == TPortLine::kLost                         ? TNoAnswer::kLineLost
                                                                            : TNoAnswer::kCutShort;
      return Missed(command, why, start);
    }
    place_.waiting = false;
    return answer_->kind == TReplyMeaning::kRefused ? kRefused : kAllTaken;
  }

  // A chunk received; `awaited` is the command whose answer it may be.
  void Received(const std::vector<std::uint8_t>& chunk, const TSendCommand* awaited) {
    const std::vector<TReplyMeaning> meanings = decoder_.Feed(chunk.data(), chunk.size());
    std::vector<bool> counted(meanings.size(), false);
    for (std::size_t i = 0; i < meanings.size(); ++i) {
      if (awaited != nullptr && !answer_ && Answers(meanings[i], awaited->packet)) {
        counted[i] = !(place_.fallsBack && meanings[i].kind == TReplyMeaning::kRefused);
        answer_ = meanings[i];
      }
    }
    if (!report_.Chunk(slot_, name_, place_, chunk.data(), chunk.size(), meanings, counted)) {
      cutBytes_ += chunk.size();
    }
  }

  // A frame begun before a write cannot be finished by bytes after it.
  void EndFrames() {
    const std::vector<TReplyMeaning> left = decoder_.Finish();
    if (left.empty()) return;
    TChunkPlace before = place_;
    before.waiting = false;
    for (const TReplyMeaning& m : left) {
      report_.Chunk(slot_, name_, before, m.bytes.data(), m.bytes.size(), {m}, {false});
    }
  }

  TStatus Missed(const TSendCommand& command, TNoAnswer why, TClock::time_point since) {
    report_.NoAnswer(slot_, name_, command, why, since, decoder_.Finish());
    answer_.reset();
    return why == TNoAnswer::kCutShort ? kCutShort : kNoAnswer;
  }

  const std::size_t slot_;
  const std::string& name_;
  TTransport& port_;
  TPortLine line_;
  const TRunLimits& limits_;
  TReporter& report_;
  TReplyDecoder decoder_;
  TChunkPlace place_;
  TPortFacts* const facts_;
  std::optional<TReplyMeaning> answer_;  // the awaited command's, once it came
  milliseconds answerTook_{0};           // from its write
  bool statusRefused_ = false;           // the running sense is asked in its place
  TSendCommand sense_, poll_;            // written in the run, so they outlive the output
  bool lostGreeting_ = false;
  std::uint64_t cutBytes_ = 0;  // received bytes whose lines the output cut
};

}  // namespace

bool Answers(const TReplyMeaning& m, const std::vector<std::uint8_t>& packet) {
  if (m.kind != TReplyMeaning::kTaken && m.kind != TReplyMeaning::kRefused) return false;
  if (packet.size() < 2 || packet[0] > 0x1F) return true;
  return (m.bytes[0] & 0x1F) == packet[0] && m.bytes[1] == packet[1];
}

TStatus SendToPort(std::size_t slot, const std::string& port,
                   const std::vector<TSendCommand>& commands, const TRunLimits& limits,
                   TReporter& report, TPortFacts* facts) {
  const TClock::time_point start = TClock::now();
  TOpenResult opened = OpenForSend(port);
  if (!opened.port) {
    report.NotOpened(slot, port, opened.failure, start);
    report.PortEnd(slot, port, kNotOpened, start);
    return kNotOpened;
  }
  TStatus outcome = kAllTaken;
  {
    TPortRun run(slot, port, *opened.port, limits, report, facts);
    run.Greet();
    run.AwaitQuiet();
    for (const TSendCommand& command : commands) outcome = Worse(outcome, run.Do(command));
    run.Finish();
  }
  opened.port->DropUnsent();
  opened.port.reset();
  report.PortEnd(slot, port, outcome, start);
  return outcome;
}

}  // namespace pjsend
