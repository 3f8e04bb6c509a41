#pragma once
// A device server that keeps to the Telnet rules, written for the tests, on
// loopback: it takes COM Port Control (RFC 2217) settings only once both
// sides have agreed to COM-PORT-OPTION (the client's WILL and our DO), and
// drops a sub-negotiation that comes before, as a strict server does. It
// records what it is sent, one entry per command:
//   "WILL 44", "DO 0", ...              option commands from the client
//   "> DO 44", "> DONT 44"              what the server sent of its own
//   "SET 1 19200", "SET 3 1", ...       a setting taken (command, value)
//   "DROPPED SET 1 19200"               a setting sent before agreement
// Data bytes are kept apart (Data), 0xFF undoubled. One client at a time,
// served on a thread of its own. No test framework.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_net.h"
#include "test_pty.h"  // SendTo

class TStrictRfc2217Server {
 public:
  using TBytes = std::vector<std::uint8_t>;

  // agreeAfter: how long after the client's WILL COM-PORT-OPTION the server
  // sends its DO (a server that takes its time to decide); asksFirst: the
  // server sends DO as soon as a client connects, before any WILL.
  explicit TStrictRfc2217Server(std::chrono::milliseconds agreeAfter, bool asksFirst = false)
      : agreeAfter_(agreeAfter), asksFirst_(asksFirst) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TStrictRfc2217Server() {
    Do([this] { stop_ = true; });
    thread_.join();
    CloseSocket(client_);
    ::close(wake_);
  }
  TStrictRfc2217Server(const TStrictRfc2217Server&) = delete;
  TStrictRfc2217Server& operator=(const TStrictRfc2217Server&) = delete;

  std::string Url() const { return listener_.Url("rfc2217"); }

  std::vector<std::string> Record() const {
    std::lock_guard<std::mutex> lock(m_);
    return record_;
  }
  TBytes Data() const {
    std::lock_guard<std::mutex> lock(m_);
    return data_;
  }
  // The settings taken, in the order they came.
  std::vector<std::string> Settings() const {
    std::vector<std::string> out;
    for (const std::string& e : Record())
      if (e.rfind("SET ", 0) == 0) out.push_back(e);
    return out;
  }
  // Waits up to `limit` for the record to satisfy `done`.
  bool WaitFor(const std::function<bool(const TStrictRfc2217Server&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done(*this)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Sends device bytes to the client, 0xFF doubled.
  void Send(const TBytes& bytes) {
    Do([this, bytes] {
      TBytes out;
      for (std::uint8_t b : bytes) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
      }
      Write(out);
    });
  }
  // Withdraws the agreement (DONT), and once the client has said WONT, gives
  // it anew (DO): the client must send its settings again.
  void Renegotiate() {
    Do([this] {
      SendOwn(kDont);
      redoAfterWont_ = true;
    });
  }

 private:
  static constexpr std::uint8_t kSe = 240, kSb = 250, kWill = 251, kWont = 252, kDo = 253,
                                kDont = 254, kIac = 255, kComPort = 44;

  void Do(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(tasksMutex_);
      tasks_.push_back(std::move(task));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
  void Note(std::string entry) {
    std::lock_guard<std::mutex> lock(m_);
    record_.push_back(std::move(entry));
  }
  void Write(const TBytes& out) {
    if (client_ >= 0) SendTo(client_, out);
  }
  void SendOwn(std::uint8_t command) {
    Write({kIac, command, kComPort});
    ourDo_ = command == kDo;
    Note(std::string("> ") + (command == kDo ? "DO" : "DONT") + " 44");
  }

  void Serve() {
    using TClock = std::chrono::steady_clock;
    TClock::time_point agreeAt = TClock::time_point::max();
    for (;;) {
      {
        std::deque<std::function<void()>> tasks;
        {
          std::lock_guard<std::mutex> lock(tasksMutex_);
          tasks.swap(tasks_);
        }
        for (auto& t : tasks) t();
        if (stop_) return;
      }
      if (client_ >= 0 && TClock::now() >= agreeAt) {
        agreeAt = TClock::time_point::max();
        if (!ourDo_) SendOwn(kDo);
      }
      int timeout = -1;
      if (agreeAt != TClock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(agreeAt - TClock::now());
        timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
      }
      pollfd p[2] = {{wake_, POLLIN, 0}, {client_ >= 0 ? client_ : listener_.Fd(), POLLIN, 0}};
      if (::poll(p, 2, timeout) < 0) continue;
      if (p[0].revents) {
        std::uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(wake_, &n, sizeof n);
      }
      if (!(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (client_ < 0) {
        client_ = listener_.Accept(std::chrono::milliseconds(0));
        state_ = kData;
        hisWill_ = ourDo_ = redoAfterWont_ = false;
        if (client_ >= 0 && asksFirst_) SendOwn(kDo);
        continue;
      }
      std::uint8_t buf[4096];
      const ssize_t n = ::read(client_, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        CloseSocket(client_);
        Note("CLOSED");
        agreeAt = TClock::time_point::max();
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (Feed(buf[i]) && !ourDo_) agreeAt = TClock::now() + agreeAfter_;
      }
    }
  }

  // One byte from the client; true when it was WILL COM-PORT-OPTION.
  bool Feed(std::uint8_t b) {
    switch (state_) {
      case kData:
        if (b == kIac) {
          state_ = kCommand;
        } else {
          std::lock_guard<std::mutex> lock(m_);
          data_.push_back(b);
        }
        return false;
      case kCommand:
        if (b == kIac) {
          std::lock_guard<std::mutex> lock(m_);
          data_.push_back(b);
          state_ = kData;
        } else if (b >= kWill) {
          command_ = b;
          state_ = kOption;
        } else if (b == kSb) {
          sub_.clear();
          state_ = kSub;
        } else {
          state_ = kData;
        }
        return false;
      case kOption: {
        state_ = kData;
        static const char* const kNames[] = {"WILL", "WONT", "DO", "DONT"};
        Note(std::string(kNames[command_ - kWill]) + " " + std::to_string(b));
        if (b == 0 && command_ == kWill) Write({kIac, kDo, 0});
        if (b == 0 && command_ == kDo) Write({kIac, kWill, 0});
        if (b != kComPort) return false;
        if (command_ == kWill) {
          hisWill_ = true;
          return true;
        }
        if (command_ == kWont) {
          hisWill_ = false;
          if (redoAfterWont_) {
            redoAfterWont_ = false;
            SendOwn(kDo);
          }
        }
        return false;
      }
      case kSub:
        if (b == kIac)
          state_ = kSubIac;
        else
          sub_.push_back(b);
        return false;
      case kSubIac:
        if (b == kIac) {
          sub_.push_back(b);
          state_ = kSub;
        } else {
          state_ = kData;
          if (b == kSe) SubNegotiation();
        }
        return false;
    }
    return false;
  }

  void SubNegotiation() {
    if (sub_.size() < 2 || sub_[0] != kComPort) {
      Note("SB other");
      return;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 2; i < sub_.size(); ++i) value = value << 8 | sub_[i];
    const std::string entry = "SET " + std::to_string(sub_[1]) + " " + std::to_string(value);
    if (!(hisWill_ && ourDo_)) {
      Note("DROPPED " + entry);
      return;
    }
    Note(entry);
    // The server's answer: the same value under command + 100.
    TBytes answer{kIac, kSb, kComPort, static_cast<std::uint8_t>(sub_[1] + 100)};
    for (std::size_t i = 2; i < sub_.size(); ++i) {
      answer.push_back(sub_[i]);
      if (sub_[i] == kIac) answer.push_back(kIac);
    }
    answer.insert(answer.end(), {kIac, kSe});
    Write(answer);
  }

  enum TState { kData, kCommand, kOption, kSub, kSubIac };

  TTcpListener listener_;
  std::chrono::milliseconds agreeAfter_;
  bool asksFirst_;
  int wake_ = -1;
  int client_ = -1;
  // The serving thread's own.
  TState state_ = kData;
  std::uint8_t command_ = 0;
  TBytes sub_;
  bool hisWill_ = false, ourDo_ = false, redoAfterWont_ = false, stop_ = false;

  std::mutex tasksMutex_;
  std::deque<std::function<void()>> tasks_;
  mutable std::mutex m_;
  std::vector<std::string> record_;
  TBytes data_;
  std::thread thread_;
};
