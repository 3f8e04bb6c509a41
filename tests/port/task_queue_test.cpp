// The main thread's task queue without the GUI toolkit: a test thread stands in for the
// event loop and drains on each wake.
#include "task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Wakes counted by hand: the test drains when it chooses.
struct TManualWakes {
  int posted = 0;  // wakes the queue asked for
  int taken = 0;   // wakes answered with a Drain
  TTaskQueue::TWake Wake() {
    return [this] { ++posted; };
  }
  // Drains once per outstanding wake until none is left.
  std::vector<int> DrainAll(TTaskQueue& queue, const int& ran) {
    std::vector<int> perWake;
    while (taken < posted) {
      ++taken;
      const int before = ran;
      queue.Drain();
      perWake.push_back(ran - before);
    }
    return perWake;
  }
};

TEST(TaskQueue, SeveralPostersKeepTheirOrderWithOneWakeOutstanding) {
  constexpr int kPosters = 4;
  constexpr int kEach = 5000;
  std::mutex wakeMutex;
  std::condition_variable wakeCv;
  int outstanding = 0;
  int doubleWakes = 0;
  // A small budget: most wakes end with tasks left, so re-arming races the
  // posters all the time.
  TTaskQueue queue(
      [&] {
        {
          const std::lock_guard<std::mutex> lock(wakeMutex);
          if (outstanding != 0) ++doubleWakes;
          ++outstanding;
        }
        wakeCv.notify_one();
      },
      50us);

  std::vector<int> next(kPosters, 0);  // drain thread only
  int outOfOrder = 0;
  std::atomic<int> ran = 0;
  std::thread loop([&] {
    while (ran < kPosters * kEach) {
      {
        std::unique_lock<std::mutex> lock(wakeMutex);
        if (!wakeCv.wait_for(lock, 10s, [&] { return outstanding > 0; })) return;
        --outstanding;
      }
      queue.Drain();
    }
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        queue.Post([&, p, i] {
          if (next[p] != i) ++outOfOrder;
          next[p] = i + 1;
          ++ran;
        });
      }
    });
  }
  for (std::thread& t : posters) t.join();
  loop.join();

  EXPECT_EQ(ran, kPosters * kEach);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(doubleWakes, 0);
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(next[p], kEach) << "poster " << p;
}

TEST(TaskQueue, EachWakeRunsTasksForItsBudgetThenRearms) {
  struct TCase {
    const char* name;
    nanoseconds budget;
    nanoseconds cost;  // clock time each task takes
    std::vector<int> perWake;
  };
  const TCase cases[] = {
      {"three fit in 8 ms", 8ms, 3ms, {3, 3, 3, 1}},
      {"a task ending on the budget leaves room for one more", 8ms, 4ms, {3, 3, 3, 1}},
      // The wake posted for the waiting tasks finds none left.
      {"free tasks all run at once", 8ms, 0ns, {10, 0}},
      {"a spent budget still runs one", 0ns, 1ms, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"a slow task ends the wake", 8ms, 20ms, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    nanoseconds now = 1h;
    TManualWakes wakes;
    TTaskQueue queue(wakes.Wake(), c.budget, [&] { return now; });
    int ran = 0;
    for (int i = 0; i < 10; ++i) {
      queue.Post([&] {
        now += c.cost;
        ++ran;
      });
    }
    EXPECT_EQ(wakes.posted, 1);  // one wake for the whole burst
    EXPECT_EQ(wakes.DrainAll(queue, ran), c.perWake);
    EXPECT_EQ(ran, 10);
    EXPECT_EQ(wakes.posted, static_cast<int>(c.perWake.size()));  // none left behind

    queue.Post([&] { ++ran; });  // an idle queue wakes again
    EXPECT_EQ(wakes.posted, static_cast<int>(c.perWake.size()) + 1);
  }
}

// A task that runs a nested loop, as a modal box does, finds the wake for
// the later tasks already posted and runs them from there.
TEST(TaskQueue, ANestedLoopInATaskRunsTheLaterTasks) {
  TManualWakes wakes;
  TTaskQueue queue(wakes.Wake());
  std::string log;
  int ran = 0;
  queue.Post([&] {
    log += "box(";
    wakes.DrainAll(queue, ran);  // the box's loop
    log += ")";
    ++ran;
  });
  queue.Post([&] {
    log += "b";
    ++ran;
  });
  queue.Post([&] {
    log += "c";
    ++ran;
  });
  wakes.DrainAll(queue, ran);
  EXPECT_EQ(log, "box(bc)");
  EXPECT_EQ(ran, 3);
}

// A task may hold the queue (its consumer has enough waiting): the tasks
// after it wait, in order, with no wake spent on them, and run once released.
TEST(TaskQueue, AHeldQueueRunsNothingUntilReleased) {
  TManualWakes wakes;
  TTaskQueue queue(wakes.Wake());
  std::string log;
  int ran = 0;
  queue.Post([&] {
    log += "a";
    ++ran;
    queue.Hold();
  });
  queue.Post([&] {
    log += "b";
    ++ran;
  });
  wakes.DrainAll(queue, ran);
  EXPECT_EQ(log, "a");
  queue.Post([&] {
    log += "c";
    ++ran;
  });
  const int wakesWhileHeld = wakes.posted;
  wakes.DrainAll(queue, ran);  // a wake that comes anyway runs nothing
  EXPECT_EQ(log, "a");
  EXPECT_EQ(wakes.posted, wakesWhileHeld);

  queue.Release();
  EXPECT_EQ(wakes.posted, wakesWhileHeld + 1);
  wakes.DrainAll(queue, ran);
  EXPECT_EQ(log, "abc");

  const int wakesBefore = wakes.posted;
  queue.Hold();  // releasing an empty queue wakes nobody
  queue.Release();
  EXPECT_EQ(wakes.posted, wakesBefore);
}

TEST(TaskQueue, DestroyedWithTasksPostedRunsNoneAndFreesThem) {
  auto held = std::make_shared<int>(0);
  bool anyRan = false;
  int wakes = 0;
  {
    TTaskQueue queue([&] { ++wakes; });
    for (int i = 0; i < 3; ++i) queue.Post([&anyRan, held] { anyRan = true; });
    queue.Post({});  // an empty task is dropped, not run
    EXPECT_EQ(held.use_count(), 4);
  }
  EXPECT_FALSE(anyRan);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(wakes, 1);
}

// A wake that throws (no memory for the queued call) is not counted as
// outstanding: Post reports it, the task stays queued, and the next Post
// wakes again, so reception goes on. A wake that fails inside Drain strands
// nothing either: that Drain runs on past its budget.
TEST(TaskQueue, AWakeThatThrowsIsAskedAgainByTheNextPost) {
  int failures = 0;  // how many wakes from now on throw
  TManualWakes wakes;
  TTaskQueue queue([&] {
    if (failures > 0) {
      --failures;
      throw std::bad_alloc();
    }
    ++wakes.posted;
  });
  std::string log;
  int ran = 0;
  failures = 1;
  EXPECT_THROW(queue.Post([&] {
    log += "a";
    ++ran;
  }),
               std::bad_alloc);
  EXPECT_EQ(wakes.posted, 0);
  queue.Post([&] {
    log += "b";
    ++ran;
  });
  EXPECT_EQ(wakes.posted, 1);
  wakes.DrainAll(queue, ran);
  EXPECT_EQ(log, "ab");

  // Held, then released with the wake failing: the next Post wakes.
  queue.Hold();
  queue.Post([&] { log += "c"; });
  failures = 1;
  EXPECT_THROW(queue.Release(), std::bad_alloc);
  queue.Post([&] { log += "d"; });
  wakes.DrainAll(queue, ran);
  EXPECT_EQ(log, "abcd");

  // Every wake from inside Drain fails, and the budget is spent at once.
  TTaskQueue spent(
      [&] {
        if (failures > 0) {
          --failures;
          throw std::bad_alloc();
        }
        ++wakes.posted;
      },
      nanoseconds(-1));
  const int before = wakes.posted;
  for (const char* step : {"e", "f", "g"}) spent.Post([&log, step] { log += step; });
  EXPECT_EQ(wakes.posted, before + 1);
  failures = 100;
  ++wakes.taken;
  spent.Drain();
  EXPECT_EQ(log, "abcdefg");
}

}  // namespace
