// The task queues' wakes on the Qt event loop: tasks of other threads run on
// the main thread, in order, also from a nested loop such as a modal box's.
#include "event_loop_queue.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Serves the event loop until done() holds or 10 s pass.
bool LoopUntil(const std::function<bool()>& done) {
  const QDeadlineTimer deadline(10000);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return done();
}

TEST(EventLoopQueue, TasksOfOtherThreadsRunOnTheMainThreadInOrder) {
  StartEventLoopQueue(*QCoreApplication::instance());
  constexpr int kPosters = 3;
  constexpr int kEach = 2000;
  std::vector<int> next(kPosters, 0);  // main thread only
  int outOfOrder = 0;
  int offMain = 0;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        PostToEventLoop([&, p, i] {
          if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++offMain;
          if (next[p] != i) ++outOfOrder;
          next[p] = i + 1;
        });
      }
    });
  }
  for (std::thread& t : posters) t.join();
  EXPECT_TRUE(LoopUntil([&] {
    for (int n : next) {
      if (n != kEach) return false;
    }
    return true;
  }));
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(offMain, 0);
}

TEST(EventLoopQueue, ATaskInANestedLoopSeesTheLaterTasksRun) {
  StartEventLoopQueue(*QCoreApplication::instance());
  std::string log;
  PostToEventLoop([&] {
    log += "box(";
    QEventLoop box;  // as a modal box runs its own loop
    PostToEventLoop([&] { box.quit(); });
    QTimer::singleShot(10000, &box, &QEventLoop::quit);  // no hang if it never comes
    box.exec();
    log += ")";
  });
  PostToEventLoop([&] { log += "b"; });
  EXPECT_TRUE(LoopUntil([&] { return log.size() == 6; }));
  EXPECT_EQ(log, "box(b)");
}

// Chunks have a queue of their own: held, it holds no other task; its
// chunks wait in order and run once it is released.
TEST(EventLoopQueue, AHeldChunkQueueHoldsOnlyChunks) {
  StartEventLoopQueue(*QCoreApplication::instance());
  std::string log;
  HoldChunkQueue(true);
  PostChunkToEventLoop([&] { log += "1"; });
  PostChunkToEventLoop([&] { log += "2"; });
  PostToEventLoop([&] { log += "n"; });
  EXPECT_TRUE(LoopUntil([&] { return log.size() == 1; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(log, "n");
  HoldChunkQueue(false);
  EXPECT_TRUE(LoopUntil([&] { return log.size() == 3; }));
  EXPECT_EQ(log, "n12");
}

}  // namespace
