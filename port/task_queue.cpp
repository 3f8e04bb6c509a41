#include "task_queue.h"

#include <utility>

TTaskQueue::TTaskQueue(TWake wake, std::chrono::nanoseconds budget, TNow now)
    : wake_(std::move(wake)), budget_(budget), now_(std::move(now)) {}

TTaskQueue::~TTaskQueue() = default;

std::chrono::nanoseconds TTaskQueue::SteadyNow() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

bool TTaskQueue::ArmLocked() {
  if (wakePosted_) return false;
  wakePosted_ = true;
  return true;
}

bool TTaskQueue::TryWake() {
  try {
    WakeOrDisarm();
    return true;
  } catch (...) {
    return false;
  }
}

void TTaskQueue::WakeOrDisarm() {
  try {
    wake_();
  } catch (...) {
    const std::lock_guard<std::mutex> lock(mutex_);
    wakePosted_ = false;
    throw;
  }
}

void TTaskQueue::Post(TTask task) {
  if (!task) return;
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    wake = !held_ && ArmLocked();
  }
  // Outside the lock: the wake may take locks of its own (the event loop's).
  if (wake) WakeOrDisarm();
}

void TTaskQueue::Drain() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    wakePosted_ = false;
  }
  const std::chrono::nanoseconds start = now_();
  bool unbounded = false;  // a wake failed: nothing else would run the rest
  for (;;) {
    TTask task;
    bool wake = false;
    bool spent = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (tasks_.empty() || held_) return;  // Release wakes for the rest
      spent = !unbounded && now_() - start > budget_;
      if (spent) {
        wake = ArmLocked();
      } else {
        task = std::move(tasks_.front());
        tasks_.pop_front();
        if (!tasks_.empty()) wake = ArmLocked();
      }
    }
    if (wake) {
      // A wake that failed leaves no one to run the rest but this Drain.
      unbounded = !TryWake();
      if (unbounded && spent) continue;
    }
    if (spent) return;  // the wake runs the rest
    task();
  }
}

void TTaskQueue::Hold() {
  const std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
}

void TTaskQueue::Release() {
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    wake = !tasks_.empty() && ArmLocked();
  }
  if (wake) WakeOrDisarm();
}
