#pragma once
// What pjsend says: each reply line and its meaning, each command left
// without an answer, each port that would not open or was named twice, how
// each port ended, and a summary; as text tagged with the port, or as one
// JSON object per line (the schema is in the man page). Lines go to a
// TOutput, each port in its own slot, so they come out in the order the
// ports were given. Safe to call from the threads of several ports at once.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "reply_decoder.h"
#include "send_open.h"
#include "send_options.h"
#include "send_output.h"

namespace pjsend {

using TClock = std::chrono::steady_clock;

// Why a command got no answer.
enum class TNoAnswer { kTimeout, kLineLost, kCutShort };

// Where a received chunk stands to the commands.
struct TChunkPlace {
  const TSendCommand* sent = nullptr;  // the last command written, null before the first
  bool waiting = false;                // received while the answer to `sent` was awaited
  TClock::time_point since;            // when `sent` was written, or the port opened
  // A refusal of `sent` is not its answer: the running sense is asked next.
  bool fallsBack = false;
};

// How a --wait ended.
enum class TWaitEnd {
  kReached,     // the running status showed the state
  kNotReached,  // --wait-most passed first
  kBlind,       // the status cannot be asked: --wait-most was waited out
  kCutShort,    // a signal or --deadline
  kLineLost,    // the line went away
};

class TReporter {
 public:
  enum TForm { kText, kJson, kSilent };
  // Slot i + 1 of out is ports[i]'s; slot 0 holds what precedes them and
  // the last slot the summary. kSilent writes nothing (--metrics prints its
  // own text at the end).
  TReporter(TOutput& out, TForm form, std::chrono::milliseconds timeout);

  // A chunk received on a port; `counted` tells for each meaning whether it
  // was taken as the answer. False when the line was cut for want of room.
  bool Chunk(std::size_t slot, const std::string& port, const TChunkPlace& place,
             const std::uint8_t* data, std::size_t length,
             const std::vector<TReplyMeaning>& meanings, const std::vector<bool>& counted);
  void NoAnswer(std::size_t slot, const std::string& port, const TSendCommand& sent, TNoAnswer why,
                TClock::time_point since, const std::vector<TReplyMeaning>& left);
  // The running status request was refused: the running sense is asked.
  void FallBack(std::size_t slot, const std::string& port, const TSendCommand& sent);
  // How the wait after `sent` for `state` ("on", "standby") ended.
  void WaitEnded(std::size_t slot, const std::string& port, const TSendCommand& sent,
                 const char* state, TWaitEnd end, std::chrono::milliseconds most,
                 TClock::time_point since);
  void NotOpened(std::size_t slot, const std::string& port, const TOpenFailure& failure,
                 TClock::time_point since);
  void SamePort(std::size_t slot, const std::string& port, const std::string& as);
  // Bytes received on the port whose lines were cut.
  void OutputCut(std::size_t slot, const std::string& port, std::uint64_t bytes);
  // The last object of a port (JSON only: the text says it in the summary).
  void PortEnd(std::size_t slot, const std::string& port, TStatus outcome,
               TClock::time_point since);
  // The last line: how each port ended, and the exit status.
  void Summary(std::size_t slot, const std::vector<std::string>& ports,
               const std::vector<TStatus>& outcomes, TStatus status, TClock::time_point since);

 private:
  std::string Head(const char* event, const std::string& port, TClock::time_point since) const;

  TOutput& out_;
  const bool json_;
  const bool silent_;
  const std::string timeoutText_;
};

// "refused", "no_answer": the name of an outcome in JSON.
const char* OutcomeName(TStatus outcome);

}  // namespace pjsend
