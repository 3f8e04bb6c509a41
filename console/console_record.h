#pragma once
// The console's session beyond the window's defaults: the meanings that
// follow reply lines (--explain) and the record of the session (--log),
// both taken from the held port's events (held_port.h). Without options
// they cost nothing and change nothing: the reply line is the hex line.
//
// Each open period has its own decoder, fresh at "opened" and "taken back"
// and told its truncated frame at "lost" and "closed"; a chunk is explained
// and recorded under the period and port it came from, even after that
// period ended (the last few periods are kept). A record that cannot be
// written is said once on stderr and, through the main thread's queue, by
// OnFailure; the console goes on without it.
// Main thread only, but for the failure's report.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "console_options.h"
#include "held_port.h"
#include "reply_decoder.h"

class TSessionLog;

class TConsoleRecord {
 public:
  using TPoster = std::function<void(std::function<void()>)>;

  // Begins the session; with a record, its first line is "started" with
  // program (name and version) and the options. post runs a task on the
  // main thread later.
  TConsoleRecord(const TConsoleOptions& options, const std::string& program, TPoster post);
  // Writes what the record still holds.
  ~TConsoleRecord();
  TConsoleRecord(const TConsoleRecord&) = delete;
  TConsoleRecord& operator=(const TConsoleRecord&) = delete;

  // Raised on the main thread, once, when the record cannot be written:
  // the message, completed as a sentence.
  std::function<void(const std::string& message)> OnFailure;

  // Takes one event of the port into the meanings and the record.
  void Note(const TPortEvent& event);
  // The pane's line for a received chunk, noted as above: the hex line, and
  // with --explain the meanings of the frames it completes.
  std::string ReplyLine(const TPortEvent& received);

  // Waits until the record holds every event so far; for tests.
  bool Drain();

 private:
  struct TPeriod {
    std::uint64_t period = 0;
    TReplyDecoder decoder;
  };
  TPeriod& PeriodOf(std::uint64_t period);
  std::string EndLine(std::uint64_t period);
  std::string Received(const TPortEvent& event);
  void Record(const TPortEvent& event, const char* what, std::string meaning);

  bool explain_;
  std::unique_ptr<TSessionLog> log_;
  std::deque<TPeriod> periods_;             // the last few, newest last
  std::shared_ptr<TConsoleRecord*> alive_;  // the failure's task checks it
};
