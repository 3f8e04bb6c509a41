#pragma once
// The reply pane: a plain-text log of reply lines that the user may also
// type into. Lines are collected and written in batches from the event
// loop, so a flood of chunks costs the loop little per chunk and input and
// timers are served between batches; what the user types, pastes or drops
// lands after every line received before it.

#include <QPlainTextEdit>

#include <cstddef>
#include <string>

class TReplyPane : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit TReplyPane(QWidget* parent = nullptr);

  // Adds one line; it is shown on a later turn of the event loop.
  void Append(const std::string& line);
  // Empties the pane; lines still waiting count as shown and go too.
  void Clear();

 protected:
  bool event(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void QueueFlush();
  void Flush();
  // Before an edit by the user: writes every waiting line.
  void FlushBeforeEdit(const QEvent* event);

  std::string pendingLines_;  // waiting lines joined by '\n'
  std::size_t pendingPos_ = 0;
  bool hasPending_ = false;
  bool flushQueued_ = false;
};
