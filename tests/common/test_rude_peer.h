#pragma once
// Network peers that misbehave the way device servers and LAN ports in
// installed rooms do, on loopback. Each accepts on a thread of its own and
// counts the connections that reached it; what it does with each is its
// kind. No test framework and no Qt: the benchmarks may use it too.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "test_net.h"
#include "test_pty.h"

class TRudePeer {
 public:
  enum TKind {
    kAcceptsAndCloses,         // a stale session, a server busy with another client
    kTelnetOptionsThenCloses,  // a device server refusing a second client
    kResetsMidStream,          // sends part of a reply, then a reset
    kClosesDuringPresses,      // reads a few packets, then a reset
  };

  explicit TRudePeer(TKind kind) : kind_(kind) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~TRudePeer() {
    stop_ = true;
    thread_.join();
  }
  TRudePeer(const TRudePeer&) = delete;
  TRudePeer& operator=(const TRudePeer&) = delete;

  std::string Url(const char* scheme = "tcp") const { return listener_.Url(scheme); }
  int Port() const { return listener_.Port(); }
  int Connects() const { return connects_; }

  static const char* Name(TKind kind) {
    switch (kind) {
      case kAcceptsAndCloses:
        return "AcceptsAndCloses";
      case kTelnetOptionsThenCloses:
        return "TelnetOptionsThenCloses";
      case kResetsMidStream:
        return "ResetsMidStream";
      case kClosesDuringPresses:
        return "ClosesDuringPresses";
    }
    return "?";
  }

 private:
  static void Reset(int& fd) {
    linger drop{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
    CloseSocket(fd);
  }

  void Serve() {
    while (!stop_) {
      int c = listener_.Accept(std::chrono::milliseconds(20));
      if (c < 0) continue;
      ++connects_;
      switch (kind_) {
        case kAcceptsAndCloses:
          CloseSocket(c);
          break;
        case kTelnetOptionsThenCloses: {
          // WILL ECHO, WILL SGA, DO TTYPE, DO BINARY: each wants an answer.
          const TBytes options{255, 251, 1, 255, 251, 3, 255, 253, 24, 255, 253, 0};
          SendTo(c, options);
          CloseSocket(c);
          break;
        }
        case kResetsMidStream: {
          // Half a reply, a moment, the rest of it cut by a reset.
          SendTo(c, TBytes{0x22, 0x00, 0x01});
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          SendTo(c, TBytes{0x60, 0x00});
          Reset(c);
          break;
        }
        case kClosesDuringPresses:
          // A few packets' worth, then gone while more are on their way.
          ReceiveFrom(c, 18, std::chrono::seconds(5));
          Reset(c);
          break;
      }
    }
  }

  TKind kind_;
  TTcpListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::thread thread_;
};
