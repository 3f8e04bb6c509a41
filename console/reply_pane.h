#pragma once
// The reply pane: a plain-text log of reply lines that the user may also
// type into. It only draws: received lines reach it through the delivery
// (TReplyDelivery), which gathers them and hands them over in batches, so a
// flood of chunks costs the loop little per chunk and input and timers are
// served between batches. Before an edit by the user the pane says so
// (EditComing), and the delivery hands over every line received before it,
// so that what is typed, pasted or dropped lands after them.
//
// A draw inserts whole lines in pieces and ends once a budget's worth or a
// few milliseconds are spent; while an AT-SPI client listens, the next draw
// waits until the accessibility bus has taken the last one's events
// (TBusPace), so neither the loop nor memory pays for a source that never
// pauses.
//
// After kCaretRest without input the caret stops blinking (the loop then
// sleeps while idle), as TPaneWritePolicy says; the next key or click, or
// the focus coming back, restarts it.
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
#include <functional>
#include <optional>
#include <string_view>

#include "bus_pace.h"
#include "pane_write_policy.h"

class TReplyPane : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit TReplyPane(QWidget* parent = nullptr);
  ~TReplyPane() override;

  static constexpr int kCaretRest = TPaneWritePolicy::kCaretRest.count();  // ms
  static constexpr int kMaxLines = TPaneWritePolicy::kMaxLines;
  static constexpr int kMaxChars = TPaneWritePolicy::kMaxChars;

  // Draws whole lines from the front of `lines` (joined by '\n'), each as it
  // would be appended on its own, until kWriteBudget characters or a few
  // milliseconds are spent. Returns the characters taken: all of `lines`,
  // or the lines drawn and the break after the last of them. The caret
  // moves after the new text, the end comes into view.
  std::size_t Draw(std::string_view lines);
  // Whether a draw now would outrun the accessibility bus (its client has
  // not yet taken the last draw's events); `ready` then runs on a later
  // turn of the loop once it has. The last `ready` given is the one run.
  bool Paced(std::function<void()> ready);
  // Empties the pane and says so (Cleared), so lines on their way go too.
  void Clear();

  // Another bound for the scroll-back (tests reach a small one fast); the
  // pane is trimmed to it at once.
  void SetScrollBack(int maxLines, int maxChars);

 signals:
  // The user is about to edit (a key, a click, a paste, a drop): whatever
  // was received before must be drawn first, now.
  void EditComing();
  void Cleared();

 protected:
  bool event(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void Apply(const TPaneWritePolicy::TActions& actions);
  // Before an edit by the user: lines received before it are drawn first.
  void BeforeEdit(const QEvent* event);
  // Input or focus: the caret blinks again, and rests when the policy says.
  void WakeCaret();
  void RestCaret();
  // Gives back the layouts Qt keeps for lines that went by.
  void ShedLayouts();
  // Removes the oldest lines once the pane holds more than the bound.
  void TrimScrollBack();

  TPaneWritePolicy policy_;
  TBusPace busPace_;
  std::function<void()> ready_;  // a draw waits for the bus
  std::optional<TPaneWritePolicy::TTime> caretRestsAt_;
  QTimer caretTimer_;
  int shedFrom_ = 0;  // the first block whose layout was not yet given back
  int maxLines_ = kMaxLines;
  int maxChars_ = kMaxChars;
  int restedFlashTime_ = 0;  // the blink period to restore while the caret rests, else 0
};
