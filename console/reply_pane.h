#pragma once
// The reply pane: a plain-text log of reply lines that the user may also
// type into. Lines are collected and written in batches from the event
// loop, so a flood of chunks costs the loop little per chunk and input and
// timers are served between batches; what the user types, pastes or drops
// lands after every line received before it.
//
// A write inserts whole lines in pieces and ends its turn once a few
// milliseconds are spent; while an AT-SPI client listens, the next write
// waits until the accessibility bus has taken the last one's events
// (TBusPace), so neither the loop nor memory pays for a source that never
// pauses.
//
// When to write (a line after quiet at once, a stream gathered, a burst at
// full speed, the task queue held meanwhile and while much text waits) is
// TPaneWritePolicy's, and so is when the caret rests; the pane carries out
// its actions and owns the text. After kCaretRest without input the caret
// stops blinking (the loop then sleeps while idle); the next key or click,
// or the focus coming back, restarts it.
//
// The pane keeps the newest lines only: once it holds more than kMaxLines
// lines or kMaxChars characters, the oldest lines leave from the top, an
// eighth of the bound at a time (one edit, so a screen reader hears one
// removal). The removal itself moves no view: one scrolled back stays on
// its lines, one at the end stays there; the caret and a selection keep
// their text.

#include <QPlainTextEdit>
#include <QTimer>

#include <cstddef>
#include <optional>
#include <string>

#include "bus_pace.h"
#include "pane_write_policy.h"

class TReplyPane : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit TReplyPane(QWidget* parent = nullptr);
  ~TReplyPane() override;

  static constexpr std::size_t kWaitingBound = TPaneWritePolicy::kWaitingBound;
  static constexpr int kFlushInterval = TPaneWritePolicy::kFlushInterval.count();  // ms
  static constexpr int kQuietGap = TPaneWritePolicy::kQuietGap.count();            // ms
  static constexpr int kCaretRest = TPaneWritePolicy::kCaretRest.count();          // ms
  static constexpr int kMaxLines = TPaneWritePolicy::kMaxLines;
  static constexpr int kMaxChars = TPaneWritePolicy::kMaxChars;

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
  std::size_t WaitingChars() const { return pendingLines_.size(); }
  // Whether lines may still be on their way to the pane: waiting here, or
  // held in the task queue while the pane gathers a stream.
  bool HasWaiting() const { return policy_.HasWaiting() || policy_.Gathering(); }

 protected:
  bool event(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void Apply(const TPaneWritePolicy::TActions& actions);
  // Writes waiting lines, a budget's worth; unless `now`, not before the
  // accessibility bus has taken the events of the last write.
  void Flush(bool now = false);
  // Before an edit by the user: writes every waiting line.
  void FlushBeforeEdit(const QEvent* event);
  // Input or focus: the caret blinks again, and rests when the policy says.
  void WakeCaret();
  void RestCaret();
  // Gives back the layouts Qt keeps for lines that went by.
  void ShedLayouts();
  // Removes the oldest lines once the pane holds more than the bound.
  void TrimScrollBack();

  TPaneWritePolicy policy_;
  TBusPace busPace_;
  bool writeDeferred_ = false;  // a write waits for the bus
  std::string pendingLines_;    // waiting lines joined by '\n'
  bool holdsQueue_ = false;
  std::optional<TPaneWritePolicy::TTime> timerEnds_;
  std::optional<TPaneWritePolicy::TTime> caretRestsAt_;
  QTimer flushTimer_;  // the end of the gathering interval
  QTimer caretTimer_;
  int shedFrom_ = 0;  // the first block whose layout was not yet given back
  int maxLines_ = kMaxLines;
  int maxChars_ = kMaxChars;
  int restedFlashTime_ = 0;  // the blink period to restore while the caret rests, else 0
};
