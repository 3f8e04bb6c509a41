#pragma once
// Test helpers for the serial link: a main-thread task queue the test pumps,
// a recorder of what the link hands over, and process counters. The line's
// other end is a TPty (test_pty.h) whose master the test holds.

#include "serial_link.h"
#include "temp_dir.h"
#include "test_pty.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// Stands in for the window's event loop: tasks run only when the test pumps.
class TMainQueue {
 public:
  TSerialLink::TPoster Poster() {
    return [this](std::function<void()> Task) {
      {
        std::lock_guard<std::mutex> L(M_);
        Q_.push_back(std::move(Task));
      }
      Cv_.notify_all();
    };
  }

  // Runs tasks as they come until Done() holds or Limit passes; returns Done().
  bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit = 10s) {
    auto End = TClock::now() + Limit;
    while (!Done()) {
      std::function<void()> Task;
      {
        std::unique_lock<std::mutex> L(M_);
        if (!Cv_.wait_until(L, End, [&] { return !Q_.empty(); })) return Done();
        Task = std::move(Q_.front());
        Q_.pop_front();
      }
      Task();
    }
    return true;
  }

  // Runs whatever arrives during For.
  void PumpFor(std::chrono::milliseconds For) {
    PumpUntil([] { return false; }, For);
  }

  std::size_t Pending() {
    std::lock_guard<std::mutex> L(M_);
    return Q_.size();
  }

 private:
  std::mutex M_;
  std::condition_variable Cv_;
  std::deque<std::function<void()>> Q_;
};

// Collects what a link hands to the main thread.
struct TRecorder {
  std::vector<TBytes> Chunks;
  int Hangups = 0;

  void Attach(TSerialLink& L) {
    L.OnReceiveData = [this](TSerialLink*, const void* B, std::uint16_t N) {
      auto* P = static_cast<const std::uint8_t*>(B);
      Chunks.emplace_back(P, P + N);
    };
    L.OnRequestHangup = [this](TSerialLink*) { ++Hangups; };
  }
  std::size_t Bytes() const {
    std::size_t N = 0;
    for (const auto& C : Chunks) N += C.size();
    return N;
  }
  TBytes Joined() const {
    TBytes All;
    for (const auto& C : Chunks) All.insert(All.end(), C.begin(), C.end());
    return All;
  }
};

// Sets or unsets an environment variable for the life of the object.
class TEnvVar {
 public:
  TEnvVar(const char* Name, const char* Value) : Name_(Name) {
    if (const char* Old = ::getenv(Name)) Old_ = Old, HadOld_ = true;
    if (Value)
      ::setenv(Name, Value, 1);
    else
      ::unsetenv(Name);
  }
  ~TEnvVar() {
    if (HadOld_)
      ::setenv(Name_.c_str(), Old_.c_str(), 1);
    else
      ::unsetenv(Name_.c_str());
  }
  TEnvVar(const TEnvVar&) = delete;
  TEnvVar& operator=(const TEnvVar&) = delete;

 private:
  std::string Name_, Old_;
  bool HadOld_ = false;
};

inline int CountEntries(const char* Dir) {
  int N = 0;
  for ([[maybe_unused]] const auto& E : std::filesystem::directory_iterator(Dir)) ++N;
  return N;
}
inline int OpenFdCount() { return CountEntries("/proc/self/fd"); }
// A thread that was just joined may stay listed a moment while it finishes
// exiting (the join wakes before the kernel lets go of it), more so on a
// loaded machine: read until two reads a few milliseconds apart agree.
inline int ThreadCount() {
  int n = CountEntries("/proc/self/task");
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const int again = CountEntries("/proc/self/task");
    if (again == n) break;
    n = again;
  }
  return n;
}
// The thread count once it is down to Expected, or what it is after 5 s: a
// joined thread can stay listed for longer than ThreadCount waits when the
// machine is loaded (seen under ThreadSanitizer in a full run), while a thread
// left running stays listed for good.
inline int ThreadCountDownTo(int Expected) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = ThreadCount();
  while (n > Expected && std::chrono::steady_clock::now() < End) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = ThreadCount();
  }
  return n;
}
// The thread count before any link ran; ThreadSanitizer starts a helper
// thread of its own at the first thread creation, so create one first.
inline int BaselineThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

// Ends the test process with a message if it is still alive after Limit,
// for calls that would otherwise hang with no way to fail.
class TWatchdog {
 public:
  TWatchdog(const char* What, std::chrono::seconds Limit)
      : T_([this, What, Limit] {
          std::unique_lock<std::mutex> L(M_);
          if (!Cv_.wait_for(L, Limit, [this] { return Done_; })) {
            std::fprintf(stderr, "hung: %s\n", What);
            std::_Exit(3);
          }
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard<std::mutex> L(M_);
      Done_ = true;
    }
    Cv_.notify_all();
    T_.join();
  }
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

 private:
  std::mutex M_;
  std::condition_variable Cv_;
  bool Done_ = false;
  std::thread T_;
};

// N bytes First, First + 1, ... (wrapping), so order and loss show.
inline TBytes Iota(std::size_t N, std::uint8_t First = 0) {
  TBytes B(N);
  std::iota(B.begin(), B.end(), First);
  return B;
}

inline bool Write(TSerialLink& L, const TBytes& B) {
  return L.WritePort(B.data(), static_cast<std::uint16_t>(B.size()));
}

// The message OpenPort raised, or "" when it returned.
inline std::string OpenError(TSerialLink& L) {
  try {
    L.OpenPort();
  } catch (const ESerialError& E) {
    return E.what();
  }
  return "";
}
