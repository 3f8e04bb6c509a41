#include "reply_delivery.h"

#include <algorithm>

#include "event_loop_queue.h"
#include "pane_write_policy.h"
#include "reply_pane.h"
#include "steady_ms.h"

TReplyDelivery::TReplyDelivery(TReplyPane* pane) : QObject(pane), pane_(pane), policy_(SteadyMs) {
  flushTimer_.setSingleShot(true);
  flushTimer_.setTimerType(Qt::PreciseTimer);
  connect(&flushTimer_, &QTimer::timeout, this, [this] { Apply(policy_.IntervalEnded()); });
  connect(pane_, &TReplyPane::EditComing, this, [this] { WriteWaiting(); });
  connect(pane_, &TReplyPane::Cleared, this, [this] { Cleared(); });
}

TReplyDelivery::~TReplyDelivery() {
  if (linkHeld_ && OnChunksHeld) OnChunksHeld(false);
  if (holdsChunks_) HoldChunkQueue(false);
}

// Carries out the policy's actions. A hold starts with the queue, then the
// link; a release ends with the queue, after the link has posted the chunk
// already quiet, so that it runs with the ones held and its wake is queued
// before the write's.
void TReplyDelivery::Apply(const TDeliveryPolicy::TActions& actions) {
  const bool releasing = holdsChunks_ && !actions.holdChunks;
  if (actions.holdChunks && !holdsChunks_) HoldChunkQueue(true);
  holdsChunks_ = actions.holdChunks;
  if (actions.holdLink != linkHeld_) {
    linkHeld_ = actions.holdLink;
    if (OnChunksHeld) OnChunksHeld(linkHeld_);
  } else if (releasing && linkHeld_ && OnQuietChunkDue) {
    OnQuietChunkDue();
  }
  if (releasing) HoldChunkQueue(false);
  if (actions.gatherUntil != timerEnds_) {
    timerEnds_ = actions.gatherUntil;
    if (timerEnds_) {
      flushTimer_.start(static_cast<int>(std::max<qint64>(0, (*timerEnds_ - SteadyMs()).count())));
    } else {
      flushTimer_.stop();
    }
  }
  if (actions.postWrite) {
    QMetaObject::invokeMethod(
        this, [this] { Write(); }, Qt::QueuedConnection);
  }
}

void TReplyDelivery::Append(const std::string& line) {
  if (policy_.HasWaiting()) pendingLines_ += '\n';
  pendingLines_ += line;
  Apply(policy_.LineArrived(line.size()));
}

void TReplyDelivery::Cleared() {
  pendingLines_.clear();
  Apply(policy_.Cleared());
}

void TReplyDelivery::Write(bool now) {
  // Deferred, the policy still counts the write as queued.
  if (!now && pane_->Paced([this] { Write(); })) {
    Apply(policy_.WriteDeferred());
    return;
  }
  if (!policy_.WriteStarts()) {
    Apply(policy_.Current());
    return;
  }
  const std::size_t taken = pane_->Draw(pendingLines_);
  const bool more = taken < pendingLines_.size();
  if (more) {
    // What is drawn leaves the buffer now: kept until the stream pauses,
    // it would hold everything received meanwhile, and each append would
    // copy it all again when the buffer grows.
    pendingLines_.erase(0, taken);
  } else if (pendingLines_.capacity() > TPaneWritePolicy::kWriteBudget) {
    // A backlog's buffer goes back once it is shown: kept, it would hold
    // as much memory again as the largest burst ever received.
    std::string().swap(pendingLines_);
  } else {
    pendingLines_.clear();
  }
  Apply(policy_.Written(more ? taken - 1 : taken, more));
}

void TReplyDelivery::WriteWaiting() {
  const TDeliveryPolicy::TActions actions = policy_.EditComing();
  Apply(actions);
  if (actions.drainChunks) {
    // Chunks received before the edit first, the link's quiet one included.
    if (linkHeld_ && OnQuietChunkDue) OnQuietChunkDue();
    DrainChunkQueue();
  }
  while (policy_.HasWaiting()) Write(true);
}
