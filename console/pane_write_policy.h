#pragma once
// How the reply pane draws, with no Qt and no clock of its own: how much a
// write takes, how much scroll-back it keeps, and when the caret rests.
// When lines reach the pane is the delivery's (TDeliveryPolicy).
//
// The caret rests (stops blinking) kCaretRest after the user's last input
// while the pane has the focus; writes do not move that time.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

class TPaneWritePolicy {
 public:
  using TTime = std::chrono::milliseconds;  // on a monotonic clock
  using TNow = std::function<TTime()>;

  // Characters written per turn of the event loop: a batch costs little per
  // line and takes a few milliseconds.
  static constexpr std::size_t kWriteBudget = 96 * 1024;
  // The scroll-back the pane keeps: lines, and characters (breaks included).
  static constexpr int kMaxLines = 100000;
  static constexpr int kMaxChars = 4 * 1024 * 1024;
  static constexpr TTime kCaretRest{10000};

  // What the pane does after an event.
  struct TActions {
    std::optional<TTime> restCaretAt;  // the caret timer runs until then; none: stopped
    bool restCaret = false;            // the caret rests now
  };

  explicit TPaneWritePolicy(TNow now);

  // A key or click, or the focus came or went: the caret blinks again and
  // rests later if the pane has the focus.
  TActions UserInput(bool focused);
  TActions CaretTimerEnded();

  TActions Current() const;

 private:
  const TNow now_;
  std::optional<TTime> caretRestsAt_;
};
