#pragma once
// Test helpers for the serial link: a main-thread task queue the test pumps,
// and a pseudo-terminal whose master end the test holds.

#include "serial_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using TBytes = std::vector<std::uint8_t>;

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

// A pseudo-terminal: the test writes what a projector sends at Master and
// reads there what the link sent. The test keeps a slave descriptor too, to
// set up and inspect the line without being the one who opens the port.
class TPty {
 public:
  int Master = -1;
  int Slave = -1;
  std::string Path;

  TPty() {
    if (::openpty(&Master, &Slave, nullptr, nullptr, nullptr) != 0) return;
    Path = ::ttyname(Slave);
    ::fcntl(Master, F_SETFD, FD_CLOEXEC);
    ::fcntl(Slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(Master, F_SETFL, ::fcntl(Master, F_GETFL) | O_NONBLOCK);
    // No echo before the link configures the line.
    termios T;
    ::tcgetattr(Slave, &T);
    ::cfmakeraw(&T);
    ::tcsetattr(Slave, TCSANOW, &T);
  }
  ~TPty() {
    CloseMaster();
    if (Slave >= 0) ::close(Slave);
  }
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;

  void CloseMaster() {
    if (Master >= 0) ::close(Master);
    Master = -1;
  }

  // Writes all of Data at the master (the projector's side).
  bool Send(const TBytes& Data) {
    std::size_t Off = 0;
    auto End = TClock::now() + 10s;
    while (Off < Data.size()) {
      ssize_t N = ::write(Master, Data.data() + Off, Data.size() - Off);
      if (N > 0) {
        Off += static_cast<std::size_t>(N);
        continue;
      }
      if (N < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (TClock::now() > End) return false;
      pollfd P{Master, POLLOUT, 0};
      ::poll(&P, 1, 100);
    }
    return true;
  }

  // Reads at the master until Count bytes came or Limit passed.
  TBytes Receive(std::size_t Count, std::chrono::milliseconds Limit = 10s) {
    TBytes Out;
    auto End = TClock::now() + Limit;
    while (Out.size() < Count) {
      std::uint8_t Buf[4096];
      ssize_t N = ::read(Master, Buf, std::min(sizeof Buf, Count - Out.size()));
      if (N > 0) {
        Out.insert(Out.end(), Buf, Buf + N);
        continue;
      }
      auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(End - TClock::now());
      if (Left.count() <= 0) break;
      pollfd P{Master, POLLIN, 0};
      ::poll(&P, 1, static_cast<int>(std::min<long long>(Left.count(), 100)));
    }
    return Out;
  }

  // Everything that arrives at the master within For.
  TBytes Drain(std::chrono::milliseconds For) {
    TBytes Out = Receive(SIZE_MAX, For);
    return Out;
  }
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

// A fresh directory under /tmp, removed with everything in it.
class TTempDir {
 public:
  TTempDir() {
    char Tmpl[] = "/tmp/pjtest.XXXXXX";
    if (::mkdtemp(Tmpl)) Path = Tmpl;
  }
  ~TTempDir() {
    std::error_code Ec;
    if (!Path.empty()) std::filesystem::remove_all(Path, Ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  std::string Path;
};

inline int CountEntries(const char* Dir) {
  int N = 0;
  for ([[maybe_unused]] const auto& E : std::filesystem::directory_iterator(Dir)) ++N;
  return N;
}
inline int OpenFdCount() { return CountEntries("/proc/self/fd"); }
inline int ThreadCount() { return CountEntries("/proc/self/task"); }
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
