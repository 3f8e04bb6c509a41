#pragma once
// The reply pane: a plain-text log of reply lines that the user may also
// type into. Lines are collected and written in batches from the event
// loop, so a flood of chunks costs the loop little per chunk and input and
// timers are served between batches; what the user types, pastes or drops
// lands after every line received before it.
//
// The waiting text is bounded: while it is near kWaitingBound the pane holds
// the main thread's task queue, so further chunks wait there (and the link's
// reader, and the bytes in the system, behind them) until it has drained.
// That also bounds what an edit must write first.
//
// A line that comes kQuietGap or more after the one before is written at
// once; lines that come closer are gathered and written at most every
// kFlushInterval, so a steady stream costs one layout and paint per
// interval, not per line. Meanwhile the task queue is held too, so the
// chunks of an interval wake the main thread once, not one by one; not in a
// burst (a full chunk, a large write), which the loop should take at full
// speed. A write that ends such an interval starts the next one at once, so
// the stream's next chunk does not wake the loop either. After
// kCaretRest without input the caret stops blinking (the loop then sleeps
// while idle); the next key or click, or the focus coming back, restarts it.
//
// The pane keeps the newest lines only: once it holds more than kMaxLines
// lines or kMaxChars characters, the oldest lines leave from the top, a
// quarter of the bound at a time (one edit, so a screen reader hears one
// removal). The removal itself moves no view: one scrolled back stays on
// its lines, one at the end stays there; the caret and a selection keep
// their text.

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstddef>
#include <string>

class TReplyPane : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit TReplyPane(QWidget* parent = nullptr);
  ~TReplyPane() override;

  // Characters of lines received and not yet written (joining breaks
  // included): at most this much while lines come through the task queue.
  static constexpr std::size_t kWaitingBound = 256 * 1024;
  static constexpr int kFlushInterval = 200;  // ms
  static constexpr int kQuietGap = 100;       // ms
  static constexpr int kCaretRest = 10000;    // ms
  // The scroll-back: lines (not counting the last, open one) and characters
  // (line breaks included).
  static constexpr int kMaxLines = 100000;
  static constexpr int kMaxChars = 4 * 1024 * 1024;

  // Adds one line; it is shown on a later turn of the event loop.
  void Append(const std::string& line);
  // Empties the pane; lines still waiting count as shown and go too.
  void Clear();

  // Writes every waiting line now.
  void WriteWaiting();

  // Another bound for the scroll-back (tests reach a small one fast); the
  // pane is trimmed to it at once.
  void SetScrollBack(int maxLines, int maxChars);

  // Characters waiting to be written; for tests and benchmarks.
  std::size_t WaitingChars() const { return pendingLines_.size() - pendingPos_; }
  // Whether lines may still be on their way to the pane: waiting here, or
  // held in the task queue while the pane gathers a stream.
  bool HasWaiting() const { return WaitingChars() > 0 || gathering_; }

 protected:
  bool event(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void QueueFlush();
  void Flush();
  // Before an edit by the user: writes every waiting line.
  void FlushBeforeEdit(const QEvent* event);
  // Holds the task queue while one more line could pass the bound, or
  // while gathering.
  void UpdateHold();
  // The interval is over: the chunks held meanwhile run, then the write.
  void EndGathering();
  // Input or focus: the caret blinks again, and rests after kCaretRest.
  void WakeCaret();
  void RestCaret();
  // Gives back the layouts Qt keeps for lines that went by.
  void ShedLayouts();
  // Removes the oldest lines once the pane holds more than the bound.
  void TrimScrollBack();

  std::string pendingLines_;  // waiting lines joined by '\n'
  std::size_t pendingPos_ = 0;
  bool hasPending_ = false;
  bool flushQueued_ = false;
  bool holdsQueue_ = false;
  bool gathering_ = false;     // the flush timer runs, the queue is held for it
  bool streamWrite_ = false;   // the write queued ends an interval of gathering
  bool lastLineFull_ = false;  // the last line came from a full chunk
  std::size_t lastFlushChars_ = 0;
  QElapsedTimer sinceFlush_;    // since the last write; invalid before the first
  QElapsedTimer sinceLine_;     // since the last line came; invalid before the first
  qint64 lineGap_ = kQuietGap;  // ms between the last line and the one before
  QTimer flushTimer_;           // the next write while lines keep coming
  QTimer caretTimer_;
  int shedFrom_ = 0;  // the first block whose layout was not yet given back
  int maxLines_ = kMaxLines;
  int maxChars_ = kMaxChars;
  int restedFlashTime_ = 0;  // the blink period to restore while the caret rests, else 0
};
