#pragma once
// The way received lines take to the reply pane. Chunks come on a task queue
// of their own (PostChunkToEventLoop), apart from the main thread's other
// tasks; each becomes a line, handed here. The delivery keeps the lines
// waiting and decides, by TDeliveryPolicy, when the pane draws them (a line
// after quiet at once, a stream gathered, a burst at full speed) and when
// the chunks' queue is held (while it gathers, and while much text waits),
// so back-pressure reaches from the pane to the link's reader without
// holding anything but chunks: a port's notices, take-backs and every other
// task run meanwhile.
//
// Order: lines are drawn in the order handed over. Before the user edits the
// pane, held chunks are run and every waiting line drawn, so what is typed,
// pasted or dropped lands after every line received before it.

#include <QObject>
#include <QTimer>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "delivery_policy.h"

class TReplyPane;

class TReplyDelivery : public QObject {
 public:
  // Draws into pane; a child of it, gone with it.
  explicit TReplyDelivery(TReplyPane* pane);
  ~TReplyDelivery() override;

  static constexpr std::size_t kWaitingBound = TDeliveryPolicy::kWaitingBound;
  static constexpr int kFlushInterval = TDeliveryPolicy::kFlushInterval.count();  // ms
  static constexpr int kQuietGap = TDeliveryPolicy::kQuietGap.count();            // ms

  // Adds one line; it is drawn on a later turn of the event loop.
  void Append(const std::string& line);
  // Runs the chunks held while gathering, then draws every waiting line now.
  void WriteWaiting();

  // Characters waiting to be drawn; for tests and benchmarks.
  std::size_t WaitingChars() const { return pendingLines_.size(); }
  // Whether lines may still be on their way to the pane: waiting here, or
  // held in the chunks' queue while a stream is gathered.
  bool HasWaiting() const { return policy_.HasWaiting() || policy_.Gathering(); }
  // Whether the chunks' queue is held now; for tests.
  bool HoldsChunks() const { return holdsChunks_; }

  // Told after the chunks' queue is held and before it is released, so the
  // link that posts them may hold back its wake-ups too, and post a chunk
  // that is due in time to run with the held ones (TSerialLink::ChunksHeld).
  // The link stays held from a stream's interval end to the write after it
  // (TDeliveryPolicy::TActions::holdLink).
  std::function<void(bool held)> OnChunksHeld;
  // Told, while the link stays held, before the queue is released or run
  // for an edit: post a chunk already quiet (TSerialLink::PostQuietChunk).
  std::function<void()> OnQuietChunkDue;

 private:
  void Apply(const TDeliveryPolicy::TActions& actions);
  // Hands the pane a budget's worth of waiting lines; unless `now`, not
  // before the pane may draw again (the accessibility bus).
  void Write(bool now = false);
  void Cleared();

  TReplyPane* const pane_;
  TDeliveryPolicy policy_;
  std::string pendingLines_;  // waiting lines joined by '\n'
  bool holdsChunks_ = false;
  bool linkHeld_ = false;  // OnChunksHeld's last word
  std::optional<TDeliveryPolicy::TTime> timerEnds_;
  QTimer flushTimer_;  // the end of the gathering interval
};
