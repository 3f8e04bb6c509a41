#include "send_port.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "serial_link.h"
#include "task_queue.h"

namespace pjsend {

namespace {

// The port's own main loop: the link posts its events to the queue, and the
// port's thread runs them while it waits.
class TPortLoop {
 public:
  TPortLoop()
      : queue_([this] {
          {
            const std::lock_guard lock(mutex_);
            woken_ = true;
          }
          wake_.notify_one();
        }) {}

  void Post(std::function<void()> task) { queue_.Post(std::move(task)); }

  // Runs posted tasks until done() holds or the deadline passes.
  template <class TDone>
  void RunUntil(std::chrono::steady_clock::time_point deadline, TDone done) {
    while (!done()) {
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_until(lock, deadline, [this] { return woken_; })) return;
        woken_ = false;
      }
      queue_.Drain();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  TTaskQueue queue_;
};

// Whether a frame answers the packet: its first two bytes name the packet's
// command. A packet too short or too odd to name one takes any frame.
bool Answers(const TReplyMeaning& m, const std::vector<std::uint8_t>& packet) {
  if (m.kind != TReplyMeaning::kTaken && m.kind != TReplyMeaning::kRefused) return false;
  if (packet.size() < 2 || packet[0] > 0x1F) return true;
  return (m.bytes[0] & 0x1F) == packet[0] && m.bytes[1] == packet[1];
}

}  // namespace

TStatus SendToPort(const std::string& port, const std::vector<TCommand>& commands,
                   std::chrono::milliseconds timeout, TReporter& report) {
  TPortLoop loop;  // outlives the link: tasks it still holds then do nothing
  TSerialLink link([&loop](std::function<void()> task) { loop.Post(std::move(task)); });
  // The console's line and chunk rule.
  link.BaudRate = 19200;
  link.Bits = 8;
  link.StopBits = 1;
  link.ReadInterval = 25;
  link.CommPort = port;

  std::string error = "the port did not open";
  bool opened = false;
  try {
    opened = link.OpenPort();
  } catch (const ESerialError& e) {
    error = e.what();
  }
  if (!opened) {
    report.NotOpened(port, error);
    return kNotOpened;
  }

  TReplyDecoder decoder;
  const TCommand* current = nullptr;
  bool answered = false, refused = false, lost = false;
  link.OnReceiveData = [&](TSerialLink*, const void* buffer, std::uint16_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const std::vector<TReplyMeaning> meanings = decoder.Feed(bytes, length);
    report.Chunk(port, current->name, bytes, length, meanings);
    for (const TReplyMeaning& m : meanings) {
      if (answered || !Answers(m, current->packet)) continue;
      answered = true;
      refused = m.kind == TReplyMeaning::kRefused;
    }
  };
  link.OnRequestHangup = [&](TSerialLink*) { lost = true; };

  TStatus outcome = kAllTaken;
  for (const TCommand& command : commands) {
    current = &command;
    answered = refused = false;
    if (!lost &&
        !link.WritePort(command.packet.data(), static_cast<std::uint16_t>(command.packet.size()))) {
      lost = true;  // a write on this period failed: nothing more goes out
    }
    if (!lost) {
      loop.RunUntil(std::chrono::steady_clock::now() + timeout, [&] { return answered || lost; });
    }
    if (answered) {
      if (refused) outcome = std::max(outcome, kRefused);
      continue;
    }
    report.NoAnswer(port, command.name, lost, decoder.Finish());
    outcome = std::max(outcome, kNoAnswer);
  }
  link.ClosePort();
  return outcome;
}

std::vector<TStatus> SendToPorts(const std::vector<std::string>& ports,
                                 const std::vector<TCommand>& commands,
                                 std::chrono::milliseconds timeout, int jobs, TReporter& report) {
  std::vector<TStatus> outcomes(ports.size(), kAllTaken);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < ports.size();) {
      outcomes[i] = SendToPort(ports[i], commands, timeout, report);
    }
  };
  const std::size_t count = std::min<std::size_t>(ports.size(), static_cast<std::size_t>(jobs));
  std::vector<std::thread> workers;
  for (std::size_t k = 1; k < count; ++k) {
    try {
      workers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // no thread to spare: fewer ports at once
    }
  }
  worker();  // this thread serves ports too
  for (std::thread& t : workers) t.join();
  return outcomes;
}

TStatus OverallStatus(const std::vector<TStatus>& outcomes) {
  TStatus status = kAllTaken;
  for (const TStatus s : outcomes) status = std::max(status, s);
  return status;
}

}  // namespace pjsend
