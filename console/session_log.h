#pragma once
// A record of the session in a text file, written by a thread of its own so
// that the disk never holds up the caller.
//
// One line per event, fields split by tabs:
//   local time to the millisecond, the writing process's id, the open
//   period (empty for none), port, what happened, bytes in hex, meaning
//   2026-12-13 17:50:02.501  4711  1  COM1  received  22 00 01 60 00 83  taken POWER ON
//   (tabs shown as two blanks)
//
// Record() only queues the event: it takes a lock that the writer holds
// just long enough to take the queue away, and never waits for the disk.
// The queue is bounded; an event that finds it full is dropped and counted,
// and a line saying how many were dropped goes into the file at the gap.
//
// The file's name is fixed once, at the start: a symbolic link given as the
// path is followed to its target (for a missing file, the folder is resolved
// and the name kept), and every open afterwards is of that resolved name
// without following a link. A link put at the name later is never followed:
// the record ends with a failure that says so.
// A path that is no file (a terminal, a pipe, /dev/stderr, /dev/null) is
// written as it is, with no name to watch and nothing to rotate.
//
// Before each write the writer checks that the file it holds is still the
// one at the name. One that was renamed or removed under it (a clean-up,
// logrotate with or without `create`) is left, and the record goes on in the
// file at the name, created if missing; the first console to come to that
// file while it is still empty says so in it with one "reopened" line. A
// file truncated in place (logrotate's `copytruncate`) is simply written on:
// sizes are always the file's own, never a running count.
//
// Past maxBytes the file starts afresh after the previous one is kept as
// PATH.1 (replacing an older PATH.1). Several processes may record into one
// file: each write, its checks and a rotation happen under flock(LOCK_EX) on
// the file, so one rotates at a time, at the file's real size, and each
// batch of whole lines goes in with one append.
//
// A file that cannot be opened or written (no directory, no permission, a
// full or vanished disk, a file size limit: SIGXFSZ must be ignored for that
// one to be seen, a link at the name) ends the record: onFailure is called
// once, on the writer's thread, and later events are ignored. A line cut by
// a failed write is taken off again where the file allows it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct TSessionEvent {
  std::chrono::system_clock::time_point time;
  std::uint64_t period = 0;  // the open period the event belongs to, 1 on; 0: none
  std::string port;
  // "started", "opened", "not opened", "lost", "taken back", "closed",
  // "sent", "not sent", "dropped at close", "received"
  std::string what;
  std::vector<std::uint8_t> bytes;
  std::string meaning;
};

// The event's line, with its line break; tabs and line breaks inside a field
// become blanks so that the fields stay split.
std::string SessionLogLine(const TSessionEvent& event);

class TSessionLog {
 public:
  static constexpr std::uint64_t kDefaultMaxBytes = 10 * 1024 * 1024;
  static constexpr std::size_t kDefaultQueueBound = 4096;  // events
  // How long the destructor waits for the writer before leaving it behind
  // (a hung disk must not hold up the program's exit).
  static constexpr std::chrono::milliseconds kStopWait{2000};

  // Called on the writer's thread, at most once, and never after the
  // destructor has returned (a writer left behind on a hung disk calls
  // nothing). It must not call into a GUI toolkit directly, nor wait for the
  // thread that destroys the log: hand the message to the main thread's queue.
  using TFailure = std::function<void(const std::string& message)>;

  // Starts the writer, which resolves `path` (see above) and opens it for
  // appending (its size so far counts towards maxBytes).
  TSessionLog(std::string path, std::uint64_t maxBytes, TFailure onFailure,
              std::size_t queueBound = kDefaultQueueBound);
  // Writes what is queued, then stops the writer (waiting kStopWait at most);
  // onFailure is not called once this has returned.
  ~TSessionLog();
  TSessionLog(const TSessionLog&) = delete;
  TSessionLog& operator=(const TSessionLog&) = delete;

  // Queues one event; returns at once. Ignored after a failure.
  void Record(TSessionEvent event);

  // Waits until the file was opened (or its failure reported) and every event
  // queued so far is written (or the record failed),
  // `limit` at most; true when it got there.
  bool Drain(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Events dropped so far because the queue was full.
  std::uint64_t Dropped() const;
  bool Failed() const;

  // Holds the writer before its next write until Release(), so that tests
  // can fill the queue.
  void HoldForTesting();
  void ReleaseForTesting();

  struct TState;

 private:
  std::shared_ptr<TState> state_;
};
