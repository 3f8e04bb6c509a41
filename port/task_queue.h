#pragma once
// The main thread's task queue: tasks posted from any thread run on the one
// thread that drains the queue, in the order posted, a time budget's worth
// per wake. No GUI toolkit: the owner supplies the wake, which schedules one Drain
// (on the console, a queued call into the event loop). The draining thread
// may hold the queue: tasks then wait, in order, until it releases it.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

class TTaskQueue {
 public:
  using TTask = std::function<void()>;
  // Schedules one later call of Drain on the draining thread. Called at most
  // once until that Drain starts, from Post's, Drain's or Release's thread,
  // with no lock held. May throw (out of memory): no wake is then counted as
  // outstanding, so the next Post or Release asks again.
  using TWake = std::function<void()>;
  // The time now on a monotonic clock; only differences are used.
  using TNow = std::function<std::chrono::nanoseconds()>;

  static constexpr std::chrono::nanoseconds kDefaultBudget = std::chrono::milliseconds(8);

  explicit TTaskQueue(TWake wake, std::chrono::nanoseconds budget = kDefaultBudget,
                      TNow now = SteadyNow);
  // Tasks still posted are destroyed without running. No Post may race it.
  ~TTaskQueue();
  TTaskQueue(const TTaskQueue&) = delete;
  TTaskQueue& operator=(const TTaskQueue&) = delete;

  // Any thread. Schedules a wake unless one is outstanding; an empty task is
  // dropped. Throws what the wake throws, the task then queued all the same:
  // it runs on a later wake (the next Post's), so a failed wake stops nothing
  // for good. Throws std::bad_alloc, queueing nothing, when the task cannot
  // be queued.
  void Post(TTask task);

  // The draining thread, from the wake. Runs tasks in order until none is
  // left or the budget is spent; then a wake stays scheduled for the rest.
  // A wake is scheduled before each task while others wait, so a task that
  // runs a nested loop (a modal box) still sees the later tasks run from it.
  // Never throws but what a task throws; a wake that fails here leaves no
  // task behind: this Drain then runs on past its budget.
  void Drain();

  // The draining thread. While held, Drain runs no task and no wake is
  // scheduled; tasks posted meanwhile wait, in order. Release schedules a
  // wake if tasks wait, and throws what that wake throws (the tasks stay
  // queued for the next Post). Neither nests: one holder.
  void Hold();
  void Release();

 private:
  static std::chrono::nanoseconds SteadyNow();
  // Called with the lock held; returns whether the caller must call wake_.
  bool ArmLocked();
  // Calls wake_; when it throws, no wake is outstanding any more.
  void WakeOrDisarm();
  // As WakeOrDisarm; false when the wake threw.
  bool TryWake();

  const TWake wake_;
  const std::chrono::nanoseconds budget_;
  const TNow now_;
  std::mutex mutex_;
  std::deque<TTask> tasks_;
  bool wakePosted_ = false;
  bool held_ = false;
};
