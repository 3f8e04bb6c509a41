// When received lines reach the reply pane, and when its caret rests, on a
// fake clock: timelines of lines arriving (and keys), carried out as the
// delivery, the pane and the chunks' task queue carry them out, and the
// writes and caret rests they give.

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "delivery_policy.h"
#include "pane_write_policy.h"

namespace {

using TTime = TDeliveryPolicy::TTime;
static_assert(std::is_same_v<TTime, TPaneWritePolicy::TTime>);
using namespace std::chrono_literals;

constexpr std::size_t kShort = 3 * 64;   // a 64-byte reply
constexpr std::size_t kFull = 3 * 2048;  // a full chunk

struct TWrite {
  TTime at;
  int lines;
  bool operator==(const TWrite&) const = default;
};

void PrintTo(const TWrite& w, std::ostream* os) { *os << w.lines << " at " << w.at.count(); }

// The delivery, the pane and the chunks' queue around the policies: a posted
// write runs on the next turn of the loop, lines arriving while the queue is
// held wait in it and come, in order, once it is released; the interval
// timer fires on time.
class TPaneModel {
 public:
  TTime now{0};
  TDeliveryPolicy policy{[this] { return now; }};
  TPaneWritePolicy caret{[this] { return now; }};
  std::vector<TWrite> writes;
  std::vector<TTime> caretRests;
  int linesHeld = 0;     // lines that waited in the held queue
  int linkReleases = 0;  // times the link was told to watch quiet again
  std::size_t peakWaiting = 0;

  // `count` lines of `size` characters, handed over within one turn.
  void Lines(int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
      if (held_) {
        queued_.push_back(size);
        ++linesHeld;
      } else {
        Deliver(size);
      }
    }
    RunLoop();
  }
  // A key in the pane (which has the focus): what waits is written first.
  void Edit() {
    const TDeliveryPolicy::TActions actions = policy.EditComing();
    Apply(actions);
    if (actions.drainChunks) {
      while (!held_ && !queued_.empty()) Deliver(Pop());
    }
    while (policy.HasWaiting()) Write();
    Apply(caret.UserInput(true));
    RunLoop();
  }
  // The timers fire on time, the earlier first.
  void RunUntil(TTime t) {
    for (;;) {
      const bool interval = timer_ && *timer_ <= t && (!caretTimer_ || *timer_ <= *caretTimer_);
      if (interval) {
        now = *timer_;
        Apply(policy.IntervalEnded());
      } else if (caretTimer_ && *caretTimer_ <= t) {
        now = *caretTimer_;
        Apply(caret.CaretTimerEnded());
      } else {
        break;
      }
      RunLoop();
    }
    now = t;
  }

 private:
  void Apply(const TDeliveryPolicy::TActions& actions) {
    held_ = actions.holdChunks;
    if (linkHeld_ && !actions.holdLink) ++linkReleases;
    linkHeld_ = actions.holdLink;
    timer_ = actions.gatherUntil;
    if (actions.postWrite) ++posted_;
  }
  void Apply(const TPaneWritePolicy::TActions& actions) {
    caretTimer_ = actions.restCaretAt;
    if (actions.restCaret) caretRests.push_back(now);
  }
  std::size_t Pop() {
    const std::size_t size = queued_.front();
    queued_.pop_front();
    return size;
  }
  void Deliver(std::size_t size) {
    waiting_.push_back(size);
    peakWaiting = std::max(peakWaiting, WaitingChars());
    Apply(policy.LineArrived(size));
  }
  std::size_t WaitingChars() const {
    std::size_t chars = waiting_.empty() ? 0 : waiting_.size() - 1;
    for (const std::size_t size : waiting_) chars += size;
    return chars;
  }
  // The released queue's wake runs before a write posted after it.
  void RunLoop() {
    for (;;) {
      if (!held_ && !queued_.empty()) {
        Deliver(Pop());
      } else if (posted_ > 0) {
        --posted_;
        Write();
      } else {
        return;
      }
    }
  }
  // Whole lines up to the budget, as the pane cuts them.
  void Write() {
    if (!policy.WriteStarts()) {
      Apply(policy.Current());
      return;
    }
    std::size_t chars = 0;
    int lines = 0;
    while (!waiting_.empty() && (lines == 0 || chars < TPaneWritePolicy::kWriteBudget)) {
      chars += waiting_.front() + (lines > 0 ? 1 : 0);
      waiting_.pop_front();
      ++lines;
    }
    writes.push_back({now, lines});
    Apply(policy.Written(chars, !waiting_.empty()));
  }

  bool held_ = false;
  bool linkHeld_ = false;
  std::optional<TTime> timer_;
  std::optional<TTime> caretTimer_;
  int posted_ = 0;
  std::deque<std::size_t> queued_;
  std::deque<std::size_t> waiting_;
};

struct TStep {
  TTime at;
  int lines = 0;  // handed over in one turn; 0: a key in the pane
  std::size_t size = kShort;
};

struct TTimeline {
  const char* name;
  std::vector<TStep> steps;
  std::vector<TWrite> writes;
  int held;  // lines that waited in the held queue
  std::vector<TTime> caretRests = {};
};

void PrintTo(const TTimeline& timeline, std::ostream* os) { *os << timeline.name; }

// A case's name is its sentence in camel case: "a key while gathering" reads
// AKeyWhileGathering in ctest's list.
std::string CaseName(const char* sentence) {
  std::string name;
  bool upper = true;
  for (const char* c = sentence; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
    upper = false;
  }
  return name;
}

// Lines every `every` from `from` to before `to`.
std::vector<TStep> Every(TTime from, TTime to, TTime every, std::size_t size = kShort) {
  std::vector<TStep> steps;
  for (TTime t = from; t < to; t += every) steps.push_back({t, 1, size});
  return steps;
}

std::vector<TStep> Then(std::vector<TStep> a, const std::vector<TStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const TTimeline kTimelines[] = {
    {"a line after a quiet gap is written at once, also within the interval",
     {{0ms, 1}, {150ms, 1}, {400ms, 1}},
     {{0ms, 1}, {150ms, 1}, {400ms, 1}},
     0},
    {"a stream is gathered into one write an interval, its chunks held meanwhile",
     Then(Every(0ms, 600ms, 30ms), {{1000ms, 1}}),
     {{0ms, 1}, {200ms, 6}, {400ms, 7}, {600ms, 6}, {1000ms, 1}},
     5 + 7 + 6},
    {"a burst of full chunks is written at full speed, a budget at a time, never held",
     Every(0ms, 41ms, 1ms, kFull),
     {{0ms, 1}, {16ms, 16}, {32ms, 16}, {232ms, 8}},
     0},
    {"a key while gathering writes the held lines first, then the stream goes on",
     {{0ms, 1}, {30ms, 1}, {60ms, 1}, {90ms, 1}, {100ms, 0}, {120ms, 1}},
     {{0ms, 1}, {100ms, 3}, {300ms, 1}},
     2},
    {"more than the waiting bound in one turn: held at the bound, written a budget at a time",
     {{0ms, 100, kFull}},
     {{0ms, 16}, {0ms, 16}, {0ms, 16}, {0ms, 16}, {0ms, 16}, {0ms, 16}, {200ms, 4}},
     100 - 42},
    {"the caret rests a while after the last key; lines written meanwhile do not delay it",
     {{0ms, 0}, {4000ms, 1}, {9990ms, 1}, {12000ms, 0}, {21000ms, 1}},
     {{4000ms, 1}, {9990ms, 1}, {21000ms, 1}},
     0,
     {10000ms, 22000ms}},
};

class PaneWritePolicy : public ::testing::TestWithParam<TTimeline> {};

TEST_P(PaneWritePolicy, GivesItsWrites) {
  const TTimeline& timeline = GetParam();
  TPaneModel pane;
  int lines = 0;
  for (const TStep& step : timeline.steps) {
    pane.RunUntil(step.at);
    if (step.lines == 0) {
      pane.Edit();
    } else {
      pane.Lines(step.lines, step.size);
      lines += step.lines;
    }
  }
  pane.RunUntil(timeline.steps.back().at + 2s);
  EXPECT_EQ(pane.writes, timeline.writes);
  EXPECT_EQ(pane.linesHeld, timeline.held);
  EXPECT_EQ(pane.caretRests, timeline.caretRests);
  EXPECT_LE(pane.peakWaiting, TDeliveryPolicy::kWaitingBound);
  EXPECT_FALSE(pane.policy.HasWaiting());
  EXPECT_FALSE(pane.policy.Current().holdChunks);
  EXPECT_FALSE(pane.policy.Current().holdLink) << "a last chunk's quiet left unwatched";
  int written = 0;
  for (const TWrite& w : pane.writes) written += w.lines;
  EXPECT_EQ(written, lines);
}

// Between a stream's intervals the link holds on, so its reader is not woken
// to watch a quiet that the next interval ends anyway; it lets go once, when
// the stream has ended, and a line after quiet holds nothing.
TEST(PaneWritePolicyLink, HoldsOnAcrossAStreamsIntervalsAndLetsGoOnceAtItsEnd) {
  TPaneModel pane;
  for (const TStep& step : Then(Every(0ms, 600ms, 30ms), {{1000ms, 1}})) {
    pane.RunUntil(step.at);
    pane.Lines(step.lines, step.size);
  }
  pane.RunUntil(3s);
  EXPECT_EQ(pane.writes.size(), 5u);
  EXPECT_EQ(pane.linkReleases, 1);
}

// A stream's write that waits for the pane (the accessibility bus) may come
// late: meanwhile the link watches the quiet, so the last chunk is not kept
// waiting for the write after it; the write holds on again.
TEST(PaneWritePolicyLink, LetsGoWhileAStreamsWriteWaitsForThePane) {
  TTime now{0};
  TDeliveryPolicy policy{[&] { return now; }};
  policy.LineArrived(kShort);
  ASSERT_TRUE(policy.WriteStarts());
  policy.Written(kShort, false);
  now = 30ms;
  EXPECT_TRUE(policy.LineArrived(kShort).holdLink) << "a stream's lines are gathered";
  now = 200ms;
  TDeliveryPolicy::TActions actions = policy.IntervalEnded();
  EXPECT_TRUE(actions.postWrite);
  EXPECT_FALSE(actions.holdChunks);
  EXPECT_TRUE(actions.holdLink);
  EXPECT_FALSE(policy.WriteDeferred().holdLink);
  now = 230ms;
  EXPECT_FALSE(policy.LineArrived(kShort).holdLink) << "held again while the write waits";
  ASSERT_TRUE(policy.WriteStarts());
  actions = policy.Written(2 * kShort + 1, false);
  EXPECT_TRUE(actions.holdChunks);
  EXPECT_TRUE(actions.holdLink);
}

INSTANTIATE_TEST_SUITE_P(Timelines, PaneWritePolicy, ::testing::ValuesIn(kTimelines),
                         [](const ::testing::TestParamInfo<TTimeline>& info) {
                           return CaseName(info.param.name);
                         });

}  // namespace
