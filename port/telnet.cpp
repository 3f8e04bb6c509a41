#include "telnet.h"

namespace {

constexpr std::uint8_t kSe = 240, kSb = 250, kWill = 251, kWont = 252, kDo = 253, kDont = 254,
                       kIacByte = 255;
constexpr std::uint8_t kBinary = 0, kSga = 3, kComPort = 44;
// COM-PORT-OPTION commands, client to server, and the values asked.
constexpr std::uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                       kSetControl = 5;
constexpr std::uint8_t kParityNone = 1, kOneStopBit = 1, kNoFlowControl = 1;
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
  for (auto& n : hisAnswers_) n = 0;
  for (auto& n : ourAnswers_) n = 0;
  // What Greeting asks.
  his_[kBinary] = kAsked;
  ours_[kBinary] = kAsked;
  ours_[kComPort] = kAsked;
}

TTelnetBytes TTelnetClient::Greeting() const {
  TTelnetBytes out;
  Put(out, kWill, kBinary);
  Put(out, kDo, kBinary);
  Put(out, kWill, kComPort);
  return out;
}

void TTelnetClient::PutSettings(TTelnetBytes& out) const {
  SubNegotiation(
      out, kSetBaudRate,
      {static_cast<std::uint8_t>(baudRate_ >> 24), static_cast<std::uint8_t>(baudRate_ >> 16),
       static_cast<std::uint8_t>(baudRate_ >> 8), static_cast<std::uint8_t>(baudRate_)});
  if (bits_ >= 5 && bits_ <= 8)
    SubNegotiation(out, kSetDataSize, {static_cast<std::uint8_t>(bits_)});
  // The whole line is ours to set: a port another client left at even parity
  // or with hardware flow control would garble or hold every packet.
  SubNegotiation(out, kSetParity, {kParityNone});
  SubNegotiation(out, kSetStopSize, {kOneStopBit});
  SubNegotiation(out, kSetControl, {kNoFlowControl});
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
  std::uint8_t& answers = his ? hisAnswers_[option] : ourAnswers_[option];
  // A server that keeps asking past the bound is ignored on that option.
  if (answers >= kMaxAnswers) return;
  const bool accepted = his ? HisAccepted(option) : OursAccepted(option);
  const std::size_t before = reply.size();
  // Answer only a change of state, so two sides never loop on each other.
  if (enable) {
    if (!accepted) {
      Put(reply, his ? kDont : kWont, option);
    } else {
      const TOption was = state;
      state = kOn;
      if (was == kOff) Put(reply, his ? kDo : kWill, option);
      // The server agrees (to our offer, or anew after refusing it): only
      // now may the line settings go out.
      if (!his && option == kComPort && was != kOn) PutSettings(reply);
    }
  } else {
    if (state == kOn) Put(reply, his ? kDont : kWont, option);
    state = kOff;
  }
  if (reply.size() != before) ++answers;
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
          subLength_ = 0;
        } else {
          state_ = kData;  // NOP, GA, a break and the like carry no data
        }
        break;
      case kOption:
        Negotiate(command_, b, reply);
        state_ = kData;
        break;
      case kSub:
      case kSubIac:
        if (++subLength_ > kMaxSubNegotiation) {
          // Given up: what follows is data again.
          state_ = kData;
          --i;
        } else if (state_ == kSub) {
          if (b == kIacByte) state_ = kSubIac;
        } else if (b == kSe) {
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
