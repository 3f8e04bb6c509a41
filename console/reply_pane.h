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

#include <QPlainTextEdit>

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

  // Adds one line; it is shown on a later turn of the event loop.
  void Append(const std::string& line);
  // Empties the pane; lines still waiting count as shown and go too.
  void Clear();

  // Characters waiting to be written; for tests and benchmarks.
  std::size_t WaitingChars() const { return pendingLines_.size() - pendingPos_; }

 protected:
  bool event(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void QueueFlush();
  void Flush();
  // Before an edit by the user: writes every waiting line.
  void FlushBeforeEdit(const QEvent* event);
  // Holds the task queue while one more line could pass the bound.
  void UpdateHold();

  std::string pendingLines_;  // waiting lines joined by '\n'
  std::size_t pendingPos_ = 0;
  bool hasPending_ = false;
  bool flushQueued_ = false;
  bool holdsQueue_ = false;
};
