#include "delivery_policy.h"

#include "pane_write_policy.h"

#include <utility>

TDeliveryPolicy::TDeliveryPolicy(TNow now) : now_(std::move(now)) {}

TDeliveryPolicy::TActions TDeliveryPolicy::Current() const {
  TActions actions;
  actions.gatherUntil = intervalEnds_;
  actions.holdChunks = gathering_ || waiting_ + kLongestLine > kWaitingBound;
  actions.holdLink = actions.holdChunks || (writeQueued_ && streamWrite_ && !writeDeferred_);
  return actions;
}

TDeliveryPolicy::TActions TDeliveryPolicy::LineArrived(std::size_t size) {
  const TTime now = now_();
  lastLineFull_ = size + 1 >= kLongestLine;
  lineGap_ = lastLineAt_ ? now - *lastLineAt_ : kQuietGap;
  lastLineAt_ = now;
  waiting_ += size + (hasWaiting_ ? 1 : 0);
  hasWaiting_ = true;
  TActions actions;
  Schedule(actions);
  return actions;
}

void TDeliveryPolicy::Schedule(TActions& actions) {
  if (!writeQueued_) {
    const TTime now = now_();
    const TTime since = lastWriteAt_ ? now - *lastWriteAt_ : kFlushInterval;
    if (lineGap_ < kQuietGap && since < kFlushInterval &&
        waiting_ < TPaneWritePolicy::kWriteBudget) {
      if (!intervalEnds_) intervalEnds_ = now + (kFlushInterval - since);
      gathering_ = !lastLineFull_ && lastWriteChars_ < kStreamWrite;
    } else {
      writeQueued_ = true;
      actions.postWrite = true;
    }
  }
  const TActions state = Current();
  actions.gatherUntil = state.gatherUntil;
  actions.holdChunks = state.holdChunks;
  actions.holdLink = state.holdLink;
}

bool TDeliveryPolicy::WriteStarts() {
  writeQueued_ = false;
  writeDeferred_ = false;
  intervalEnds_.reset();
  gathering_ = false;
  if (!hasWaiting_) streamWrite_ = false;
  if (hasWaiting_) lastWriteAt_ = now_();
  return hasWaiting_;
}

TDeliveryPolicy::TActions TDeliveryPolicy::Written(std::size_t chars, bool more) {
  lastWriteChars_ = chars;
  const bool streamWrite = std::exchange(streamWrite_, false);
  TActions actions;
  if (more) {
    waiting_ -= chars + 1;  // and the break that joined the next line
    Schedule(actions);
    return actions;
  }
  waiting_ = 0;
  hasWaiting_ = false;
  if (streamWrite) {
    // The stream goes on, most likely: its next lines are gathered from
    // now, so they do not wake the loop one by one until the next write.
    intervalEnds_ = now_() + kFlushInterval;
    gathering_ = true;
  }
  return Current();
}

TDeliveryPolicy::TActions TDeliveryPolicy::WriteDeferred() {
  writeDeferred_ = true;
  return Current();
}

TDeliveryPolicy::TActions TDeliveryPolicy::IntervalEnded() {
  intervalEnds_.reset();
  gathering_ = false;
  streamWrite_ = true;
  const bool post = !writeQueued_;
  writeQueued_ = true;           // the link holds on until that write
  TActions actions = Current();  // the held chunks run before the write
  actions.postWrite = post;
  return actions;
}

TDeliveryPolicy::TActions TDeliveryPolicy::EditComing() {
  const bool wasGathering = gathering_;
  const bool linkHeld = Current().holdLink;
  if (gathering_) {
    // Each line the held chunks bring is then written as it comes.
    intervalEnds_.reset();
    gathering_ = false;
    lastWriteAt_.reset();
  }
  TActions actions = Current();
  // The link's quiet chunk too, and chunks posted but not yet run.
  actions.drainChunks = wasGathering || linkHeld;
  return actions;
}

TDeliveryPolicy::TActions TDeliveryPolicy::Cleared() {
  waiting_ = 0;
  hasWaiting_ = false;
  return Current();
}
