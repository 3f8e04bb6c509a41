#pragma once
// pjsend's standard output: lines in the order of their slots (one slot per
// port, as `parallel --keep-order`), written by a thread of its own so that
// a reader who stops reading holds no port. Each slot queues at most a bound
// of unwritten bytes; lines beyond it are cut (the caller says how much),
// never queued without end. A write that fails (a full disk, a closed pipe)
// ends the writing: the rest is dropped and Error() says why.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pjsend {

class TOutput {
 public:
  // Writes to fd (not owned) through `slots` slots, each holding at most
  // `slotLimit` unwritten bytes of lines that may be cut. Throws
  // std::system_error when the thread or its wake-up cannot be made.
  TOutput(int fd, std::size_t slots, std::size_t slotLimit);
  // Stops writing (what is unwritten is dropped) and joins the thread.
  ~TOutput();
  TOutput(const TOutput&) = delete;
  TOutput& operator=(const TOutput&) = delete;

  // Queues line and a newline in slot. A line that may be cut (`essential`
  // false) is dropped when the slot has no room; returns false then.
  bool Line(std::size_t slot, const std::string& line, bool essential);
  // The slot takes no more lines; the next one's are written after it.
  void Done(std::size_t slot);
  // Waits until every slot is done and written, writing failed, or `until`
  // passed (nullopt: no bound). True when all was written.
  bool Flush(std::optional<std::chrono::steady_clock::time_point> until);
  // Why writing failed ("No space left on device"); empty while it has not.
  std::string Error() const;

 private:
  struct TSlot {
    std::string pending;
    bool done = false;
  };
  void Run();
  bool WriteAll(const std::string& bytes);

  const int fd_;
  const std::size_t slotLimit_;
  int stopFd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TSlot> slots_;
  std::size_t cursor_ = 0;  // the slot being written
  bool stop_ = false;
  std::string error_;
  std::thread writer_;
};

}  // namespace pjsend
