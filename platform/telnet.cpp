#include "telnet.h"

namespace {

constexpr std::uint8_t kSe = 240, kSb = 250, kWill = 251, kWont = 252, kDo = 253, kDont = 254,
                       kIacByte = 255;
constexpr std::uint8_t kBinary = 0, kSga = 3, kComPort = 44;
// COM-PORT-OPTION commands, client to server.
constexpr std::uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetStopSize = 4;
constexpr std::uint8_t kCrByte = 0x0D;

bool HisAccepted(std::uint8_t option) { return option == kBinary || option == kSga; }
bool OursAccepted(std::uint8_t option) {
  return option == kBinary || option == kSga || option == kComPort;
}

void Put(TTelnetBytes& out, std::uint8_t command, std::uint8_t option) {
  out.insert(out.end(), {kIacByte, command, option});
}

void SubNegotiation(TTelnetBytes& out, std::uint8_t command, const TTelnetBytes& value) {
  out.insert(out.end(), {kIacByte, kSb, kComPort, command});
  for (std::uint8_t b : value) {
    out.push_back(b);
    if (b == kIacByte) out.push_back(kIacByte);
  }
  out.insert(out.end(), {kIacByte, kSe});
}

}  // namespace

TTelnetClient::TTelnetClient(std::uint32_t baudRate, std::uint32_t bits)
    : baudRate_(baudRate), bits_(bits) {
  for (auto& o : his_) o = kOff;
  for (auto& o : ours_) o = kOff;
  // What Greeting asks.
  his_[kBinary] = kAsked;
  ours_[kBinary] = kAsked;
  ours_[kComPort] = kAsked;
}

TTelnetBytes TTelnetClient::Greeting() const {
  const std::uint32_t baudRate = baudRate_, bits = bits_;
  TTelnetBytes out;
  Put(out, kWill, kBinary);
  Put(out, kDo, kBinary);
  Put(out, kWill, kComPort);
  SubNegotiation(
      out, kSetBaudRate,
      {static_cast<std::uint8_t>(baudRate >> 24), static_cast<std::uint8_t>(baudRate >> 16),
       static_cast<std::uint8_t>(baudRate >> 8), static_cast<std::uint8_t>(baudRate)});
  if (bits >= 5 && bits <= 8) SubNegotiation(out, kSetDataSize, {static_cast<std::uint8_t>(bits)});
  SubNegotiation(out, kSetStopSize, {1});
  return out;
}

void TTelnetClient::Escape(const std::uint8_t* data, std::size_t len, TTelnetBytes& out) const {
  // Only IAC is doubled. A CR goes out bare even before the server agrees to
  // binary (asked for in the greeting): a NUL after it would reach the line
  // as a byte of the packet, as a device server in raw mode passes it on.
  out.reserve(out.size() + len + len / 8);
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(data[i]);
    if (data[i] == kIacByte) out.push_back(kIacByte);
  }
}

void TTelnetClient::Negotiate(std::uint8_t command, std::uint8_t option, TTelnetBytes& reply) {
  const bool his = command == kWill || command == kWont;
  const bool enable = command == kWill || command == kDo;
  TOption& state = his ? his_[option] : ours_[option];
  const bool accepted = his ? HisAccepted(option) : OursAccepted(option);
  // Answer only a change of state, so two sides never loop on each other.
  if (enable) {
    if (!accepted) {
      Put(reply, his ? kDont : kWont, option);
    } else if (state == kOff) {
      state = kOn;
      Put(reply, his ? kDo : kWill, option);
    } else {
      state = kOn;  // the answer to our own request
    }
  } else {
    if (state == kOn) Put(reply, his ? kDont : kWont, option);
    state = kOff;
  }
}

std::size_t TTelnetClient::Receive(std::uint8_t* buf, std::size_t len, TTelnetBytes& reply) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint8_t b = buf[i];
    switch (state_) {
      case kCr:
        state_ = kData;
        if (b == 0) break;  // CR NUL is a bare CR
        [[fallthrough]];
      case kData:
        if (b == kIacByte) {
          state_ = kIac;
        } else {
          buf[out++] = b;
          if (b == kCrByte && his_[kBinary] != kOn) state_ = kCr;
        }
        break;
      case kIac:
        if (b == kIacByte) {
          buf[out++] = b;
          state_ = kData;
        } else if (b >= kWill) {
          command_ = b;
          state_ = kOption;
        } else if (b == kSb) {
          state_ = kSub;
        } else {
          state_ = kData;  // NOP, GA, a break and the like carry no data
        }
        break;
      case kOption:
        Negotiate(command_, b, reply);
        state_ = kData;
        break;
      case kSub:
        if (b == kIacByte) state_ = kSubIac;
        break;
      case kSubIac:
        if (b == kSe) {
          state_ = kData;
        } else if (b == kIacByte) {
          state_ = kSub;  // a doubled 0xFF inside the sub-negotiation
        } else {
          // A command inside an unterminated sub-negotiation: take it as one.
          state_ = kIac;
          --i;
        }
        break;
    }
  }
  return out;
}
