#pragma once
// The client's side of Telnet with COM Port Control (RFC 2217), as a device
// server speaks it: what the link sends first, the escaping of data on the
// way out, and the filter that leaves only the device's bytes on the way in.
// No I/O: bytes in, bytes out; the caller does the reading and writing.
//
// Options taken: BINARY both ways (every byte value is data), SUPPRESS-GO-
// AHEAD both ways, COM-PORT-OPTION from our side. Every other option is
// refused. Sub-negotiations from the server (its answers to our settings,
// line and modem state notices) are read and dropped.

#include <cstddef>
#include <cstdint>
#include <vector>

using TTelnetBytes = std::vector<std::uint8_t>;

class TTelnetClient {
 public:
  // The line settings to ask: baudRate, bits (5 to 8; any other asks
  // nothing) and one stop bit. Parity and flow control are not asked, so
  // they stay as the server's port has them.
  explicit TTelnetClient(std::uint32_t baudRate, std::uint32_t bits);

  // The opening: our options, then the line settings.
  TTelnetBytes Greeting() const;

  // Appends data to out as it goes on the wire: 0xFF doubled, every other
  // byte as it is. Reads no state, so it is safe beside Receive on another
  // thread.
  void Escape(const std::uint8_t* data, std::size_t len, TTelnetBytes& out) const;

  // Filters received bytes in place: returns how many data bytes are left at
  // the start of buf. Answers the server's option requests by appending to
  // reply. A command cut between two calls is carried over. One thread only.
  std::size_t Receive(std::uint8_t* buf, std::size_t len, TTelnetBytes& reply);

 private:
  enum TState { kData, kIac, kOption, kSub, kSubIac, kCr };
  // Per option and side: off, asked by us and not yet answered, on.
  enum TOption : std::uint8_t { kOff, kAsked, kOn };
  void Negotiate(std::uint8_t command, std::uint8_t option, TTelnetBytes& reply);

  std::uint32_t baudRate_;
  std::uint32_t bits_;
  TState state_ = kData;
  std::uint8_t command_ = 0;  // WILL, WONT, DO or DONT awaiting its option
  TOption his_[256];          // options the server performs
  TOption ours_[256];         // options we perform
};
