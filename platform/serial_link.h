#pragma once
// The serial link to the projector: one port, a reader thread that groups
// received bytes into chunks, and a writer thread that sends packets in order.
// Has no Qt dependency; received data reaches the main thread through the
// poster handed to the constructor.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

class ESerialError : public std::runtime_error {
  using std::runtime_error::runtime_error;  // what(): the UTF-8 message
};

class TSerialLink {
 public:
  using TPoster =
      std::function<void(std::function<void()>)>;  // runs a task later on the main thread, in order
  using TReceiveDataEvent =
      std::function<void(TSerialLink* Sender, const void* Buffer, std::uint16_t BufferLength)>;
  using TNotifyEvent = std::function<void(TSerialLink* Sender)>;

  explicit TSerialLink(TPoster PostToMainThread);
  ~TSerialLink();  // closes the port if open

  TSerialLink(const TSerialLink&) = delete;
  TSerialLink& operator=(const TSerialLink&) = delete;

  std::string CommPort;
  std::uint32_t BaudRate = 9600, Bits = 8, StopBits = 1;
  std::int32_t ReadInterval = 25;
  TReceiveDataEvent OnReceiveData;
  TNotifyEvent OnRequestHangup;

  bool OpenPort();   // throws ESerialError with the exact messages
  void ClosePort();  // never throws
  bool WritePort(const void* Buffer, std::uint16_t Count);  // never throws

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
