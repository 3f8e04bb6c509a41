// What the checks share: a link set up as the console sets it up, and what
// the host must get or give on a device's far end.

#include <sstream>
#include <thread>

#include "guest.h"
#include "port_names.h"

const TBytes kReply = {0x22, 0x00, 0x01, 0x60, 0x00, 0x83};

TProbe::TProbe(TMainLoop& l, const std::string& com) : loop(l), link(l.Poster()) {
  link.CommPort = com;
  link.BaudRate = 19200;
  link.Bits = 8;
  link.StopBits = 1;
  const std::thread::id main = std::this_thread::get_id();
  link.OnReceiveData = [this](TSerialLink*, const void* buffer, std::uint16_t length) {
    const auto* b = static_cast<const std::uint8_t*>(buffer);
    chunks.emplace_back(b, b + length);
    bytes += length;
  };
  link.OnRequestHangup = [this, main](TSerialLink*) {
    ++hangups;
    if (std::this_thread::get_id() != main) hangupOffMain = true;
  };
}

void TProbe::Open() {
  try {
    Expect(link.OpenPort(), "OpenPort returned false");
  } catch (const ESerialError& e) {
    throw TCheckFailure(std::string("OpenPort: ") + e.what());
  }
}

void TProbe::Write(const TBytes& data) {
  Expect(link.WritePort(data.data(), static_cast<std::uint16_t>(data.size())), "WritePort refused");
}

std::vector<TBytes> TProbe::ChunksWithin(milliseconds limit, std::size_t want, milliseconds quiet) {
  loop.RunUntil([&] { return chunks.size() >= want; }, limit);
  loop.RunFor(quiet);
  std::vector<TBytes> got;
  got.swap(chunks);
  return got;
}

std::string Describe(const std::vector<TBytes>& chunks) {
  std::string s = std::to_string(chunks.size()) + " chunk(s)";
  for (const TBytes& c : chunks) s += " " + Hex(c);
  return s;
}

std::string ResolvedPath(const TDevice& dev) {
  const auto path = ResolvePortName(dev.com);
  Expect(
      path && *path == dev.path,
      dev.com + " resolves to " + (path ? *path : std::string("nothing")) + ", want " + dev.path);
  return *path;
}

void ExpectHostGets(TCheckContext& c, const TBytes& want, const std::string& when) {
  std::istringstream got(
      c.host.Call("take " + c.dev.name + " " + std::to_string(want.size()) + " 10000"));
  std::string hex;
  got >> hex;
  Expect(hex == Hex(want), when + " the host got " + hex + ", want " + Hex(want));
}

void ExpectReplyAsOneChunk(TCheckContext& c, TProbe& probe, const std::string& when) {
  c.host.Call("send " + c.dev.name + " " + Hex(kReply));
  const auto chunks = probe.ChunksWithin(milliseconds(5000), 1, milliseconds(300));
  Expect(chunks == std::vector<TBytes>{kReply}, when + " a reply came as " + Describe(chunks));
}
