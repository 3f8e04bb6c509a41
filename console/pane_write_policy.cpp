/*
 * Keeps one optional deadline for resting the caret; each event sets or clears it and returns the
 * resulting actions.
 */
#include "pane_write_policy.h"

#include <utility>

TPaneWritePolicy::TPaneWritePolicy(TNow now) : now_(std::move(now)) {}

TPaneWritePolicy::TActions TPaneWritePolicy::Current() const {
  TActions actions;
  actions.restCaretAt = caretRestsAt_;
  return actions;
}

TPaneWritePolicy::TActions TPaneWritePolicy::UserInput(bool focused) {
  caretRestsAt_.reset();
  // Input at 5000 ms sets the deadline to 15000, replacing any earlier one.
  if (focused) caretRestsAt_ = now_() + kCaretRest;
  return Current();
}

TPaneWritePolicy::TActions TPaneWritePolicy::CaretTimerEnded() {
  caretRestsAt_.reset();
  TActions actions = Current();
  actions.restCaret = true;
  return actions;
}
