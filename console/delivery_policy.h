#pragma once
// When received lines go to the reply pane, with no Qt and no clock of its
// own: events in (a line arrived, a write started and finished, the
// gathering interval ended, the user is about to edit), and after each the
// actions the delivery carries out (post a write to the next turn of the
// loop, run the interval timer until a time, hold the chunks' task queue).
// The delivery owns the waiting text; this only counts it. The pane draws
// what a write hands it, a budget's worth (TPaneWritePolicy::kWriteBudget).
//
// A line that comes kQuietGap or more after the one before is written at
// once. Lines that come closer are gathered and written at most every
// kFlushInterval, one layout and paint for the lot; meanwhile the chunks'
// queue is held, so an interval's chunks wake the main thread once, not one
// by one. Not in a burst (a full chunk, or a last write large enough to tell
// of a backlog), which is written at full speed. A write that ends an
// interval starts the next, so the stream's next chunk does not wake the
// loop either. Whatever happens, the chunks' queue is held while one more
// line could take the waiting text past kWaitingBound. Only chunks wait:
// the main thread's other tasks (the port's notices) never do.
//
// The link holds on from an interval's end to the write that holds the
// queue again: a stream's last chunk then needs no watch of its quiet in
// between, the next byte or interval ends it. It lets go once no stream
// write follows, and while that write waits for the pane, so a chunk's
// quiet is watched again whenever no interval may come soon to end it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

class TDeliveryPolicy {
 public:
  using TTime = std::chrono::milliseconds;  // on a monotonic clock
  using TNow = std::function<TTime()>;

  static constexpr TTime kQuietGap{100};
  static constexpr TTime kFlushInterval{200};
  // Characters of lines waiting (joining breaks included): at most this
  // much while lines come through the chunks' queue.
  static constexpr std::size_t kWaitingBound = 256 * 1024;
  // The longest line a chunk makes (2048 bytes) and the break that joins it.
  static constexpr std::size_t kLongestLine = 3 * 2048 + 1;
  // The most a write of a steady stream takes; more tells of a backlog.
  static constexpr std::size_t kStreamWrite = 16 * 1024;

  // What the delivery does after an event.
  struct TActions {
    bool postWrite = false;            // queue one write for the next turn of the loop
    std::optional<TTime> gatherUntil;  // the interval timer runs until then; none: stopped
    bool holdChunks = false;           // the chunks' queue is held
    // The link need not watch the quiet after its last chunk: the queue is
    // held, or a stream's write is queued, after which it is held again.
    bool holdLink = false;
    bool drainChunks = false;  // before the edit: run the held chunks now
  };

  explicit TDeliveryPolicy(TNow now);

  // A line of `size` characters is added to the waiting text (after a
  // break if lines were waiting already).
  TActions LineArrived(std::size_t size);
  // The posted write runs (or the delivery writes at once before an edit).
  // Returns false when nothing waits.
  bool WriteStarts();
  // The queued write waits for the pane (its accessibility bus) and may come
  // late: until it starts the link watches the quiet again, as without a
  // stream.
  TActions WriteDeferred();
  // `chars` were written; `more` lines still wait past the one joining break.
  TActions Written(std::size_t chars, bool more);
  TActions IntervalEnded();
  // The user is about to edit: lines gathered come first. The delivery then
  // writes while HasWaiting().
  TActions EditComing();
  // The pane was emptied; waiting lines go too.
  TActions Cleared();

  bool HasWaiting() const { return hasWaiting_; }
  bool Gathering() const { return gathering_; }
  TActions Current() const;

 private:
  // Queues a write, or gathers while lines keep coming.
  void Schedule(TActions& actions);

  const TNow now_;
  std::size_t waiting_ = 0;
  bool hasWaiting_ = false;
  bool writeQueued_ = false;
  bool gathering_ = false;      // the interval runs and holds the chunks
  bool streamWrite_ = false;    // the queued write ends an interval
  bool writeDeferred_ = false;  // the queued write waits for the pane
  bool lastLineFull_ = false;
  std::size_t lastWriteChars_ = 0;
  std::optional<TTime> lastWriteAt_;
  std::optional<TTime> lastLineAt_;
  TTime lineGap_ = kQuietGap;  // between the last line and the one before
  std::optional<TTime> intervalEnds_;
};
