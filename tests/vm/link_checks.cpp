// The serial link on the kernel's own drivers: line settings taken and
// given back, exclusive open, packets and chunks, a close while the line
// holds output back, an adapter pulled out and put back, and how long bytes
// take to reach the host.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "guest.h"
#include "packet_text.h"
#include "port_names.h"

namespace {

using TClock = std::chrono::steady_clock;

const char* const kPackets[] = {
    "02 12 00 00 00 14", "02 10 00 00 00 12", "02 11 00 00 00 13",
    "02 13 00 00 00 15", "02 00 00 00 00 02", "02 01 00 00 00 03",
};
const TBytes kSecondReply = {0x22, 0x01, 0x01, 0x60, 0x00, 0x84};

}  // namespace

void CheckSettings(TCheckContext& c) {
  const std::string path = ResolvedPath(c.dev);
  TSecondOpener other(path);
  const termios original = other.Get();
  // Found settings unlike the link's, so that each one it takes shows and
  // each one it must leave (parity, RTS/CTS) is set.
  termios found = original;
  found.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  found.c_cflag |= CS7 | CSTOPB | PARENB | PARODD | CRTSCTS;
  found.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  found.c_iflag |= ICRNL | IXON;
  found.c_oflag |= OPOST | ONLCR;
  cfsetspeed(&found, B9600);
  other.Set(found);
  found = other.Get();  // as the driver took it

  TMainLoop loop;
  TProbe probe(loop, c.dev.com);
  probe.Open();
  const termios open = other.Get();
  const std::string bad = LineNotAsOpened(found, open);
  probe.link.ClosePort();
  const termios after = other.Get();
  other.Set(original);
  Expect(bad.empty(), "line while open differs in:" + bad);
  const std::string diff = SettingsDiff(found, after);
  Expect(diff.empty(), "settings after ClosePort are not those found:" + diff);
}

void CheckExclusive(TCheckContext& c) {
  ResolvedPath(c.dev);
  TMainLoop loop;
  TProbe holder(loop, c.dev.com);
  holder.Open();
  ExpectOthersRefused(loop, c.dev.com);
  holder.link.ClosePort();
  TProbe second(loop, c.dev.com);
  second.Open();  // free again once the holder closed
}

void CheckPackets(TCheckContext& c) {
  ResolvedPath(c.dev);
  TMainLoop loop;
  TProbe probe(loop, c.dev.com);
  probe.Open();
  TBytes all;
  for (const char* text : kPackets) {
    const TBytes packet = BuildPacket(text);
    probe.Write(packet);
    all.insert(all.end(), packet.begin(), packet.end());
  }
  ExpectHostGets(c, all, "of the six packets");
  ExpectReplyAsOneChunk(c, probe, "alone");

  // Two replies 100 ms apart are two chunks; a machine stalled by its host
  // may run them together, so a few tries are allowed, not a merge every time.
  std::string tries;
  for (int attempt = 0; attempt < 3; ++attempt) {
    c.host.Call("send " + c.dev.name + " " + Hex(kReply) + " 100 " + Hex(kSecondReply));
    const auto chunks = probe.ChunksWithin(milliseconds(5000), 2, milliseconds(300));
    if (chunks == std::vector<TBytes>{kReply, kSecondReply}) return;
    tries += " [" + Describe(chunks) + "]";
  }
  throw TCheckFailure("two replies 100 ms apart came as" + tries);
}

void CheckCloseWithOutputHeld(TCheckContext& c) {
  const std::string path = ResolvedPath(c.dev);
  TMainLoop loop;
  TProbe probe(loop, c.dev.com);
  probe.Open();
  c.host.Call("hold " + c.dev.name + " 1");
  int queued = 0;
  {
    // Write until the tty's own queue holds bytes that no longer move. This
    // descriptor is closed before the link's, whose close is then the last
    // one, the one that would wait for the queue to drain.
    TSecondOpener other(path);
    const TBytes block(4096, 0x55);
    const auto end = TClock::now() + milliseconds(60000);
    for (;;) {
      Expect(TClock::now() < end, "the output never backed up into the tty");
      probe.Write(block);
      loop.RunFor(milliseconds(100));
      const int before = other.OutputQueued();
      loop.RunFor(milliseconds(300));
      queued = other.OutputQueued();
      if (queued > 0 && queued == before) break;
    }
  }
  const auto start = TClock::now();
  probe.link.ClosePort();
  const double took = MsSince(start);
  c.host.Say("@@info " + c.dev.name + ": close with " + std::to_string(queued) +
             " bytes held back took " + Ms(took) + " ms");
  c.host.Call("hold " + c.dev.name + " 0");
  c.host.Call("drain " + c.dev.name + " 500");
  Expect(took < 5000, "ClosePort with output held back took " + Ms(took) + " ms");

  probe.Open();
  const TBytes packet = BuildPacket(kPackets[4]);
  probe.Write(packet);
  ExpectHostGets(c, packet, "after the reopen");
}

void CheckTimes(TCheckContext& c) {
  ResolvedPath(c.dev);
  TMainLoop loop;
  TProbe probe(loop, c.dev.com);
  probe.Open();
  // The host's clock is not ours: a request's one-way time is taken as half
  // the round trip of a ping over the same control line.
  std::vector<double> pings;
  for (int i = 0; i < 10; ++i) {
    const auto t = TClock::now();
    c.host.Call("ping");
    pings.push_back(MsSince(t));
  }
  const double oneWay = Median(pings) / 2;
  std::string report = c.dev.name + ": control round trip " + Ms(Median(pings)) + " ms;";
  for (std::size_t size : {std::size_t{6}, std::size_t{2048}}) {
    std::vector<double> times;
    for (int i = 0; i < 8; ++i) {
      TBytes data(size);
      for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<std::uint8_t>(k * 7 + i);
      const auto t = TClock::now();
      probe.Write(data);
      const double sent = MsSince(t);
      std::istringstream got(
          c.host.Call("skip " + c.dev.name + " " + std::to_string(size) + " 10000"));
      std::size_t n = 0;
      double arrived = 0;
      got >> n >> arrived;
      Expect(n == size, "the host got " + std::to_string(n) + " of " + std::to_string(size));
      times.push_back(sent + oneWay + arrived);
    }
    report += " " + std::to_string(size) + " bytes reach the host in " + Ms(Median(times)) +
              " ms (median of 8, max " + Ms(*std::max_element(times.begin(), times.end())) + ");";
  }
  c.host.Say("@@info " + report);
}

void CheckUnplug(TCheckContext& c) {
  const std::string path = ResolvedPath(c.dev);
  TMainLoop loop;
  const int threadsBefore = ThreadCount();
  {
    TProbe probe(loop, c.dev.com);
    probe.Open();
    // Reads nothing before the pull: it only shows what a reader then gets.
    const int watcher = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const double hangupMs = PullWhileStreaming(c, probe);
    const double cpuBefore = ProcessCpuMs();
    loop.RunFor(milliseconds(2000));
    const double cpu = ProcessCpuMs() - cpuBefore;
    std::string read = "no second descriptor";
    if (watcher >= 0) {
      char byte;
      const ssize_t n = ::read(watcher, &byte, 1);
      read = n == 0 ? "end of file" : n > 0 ? "a byte" : std::strerror(errno);
      ::close(watcher);
    }
    c.host.Say("@@info usb: hang-up " + Ms(hangupMs) + " ms after the pull was asked; CPU " +
               Ms(cpu) + " ms in the 2 s after; " + std::to_string(probe.bytes) +
               " bytes came before; a read after the pull gives " + read);
    Expect(cpu < 500, "the process used " + Ms(cpu) + " ms of CPU in the 2 s after the pull");
    // The writer still waits for packets; the reader must have ended.
    Expect(ThreadCount() == threadsBefore + 1,
           "the reader did not end: " + std::to_string(ThreadCount()) + " threads");
    Expect(probe.hangups == 1, "hang-up raised " + std::to_string(probe.hangups) + " times");
    Expect(!probe.hangupOffMain, "hang-up raised off the main thread");
    Expect(::access(c.dev.path.c_str(), F_OK) != 0, c.dev.path + " still there after the pull");
    const auto meanwhile = ResolvePortName(c.dev.com);
    c.host.Say("@@info usb: while out, " + c.dev.com + " names " +
               (meanwhile ? *meanwhile : std::string("no port")));
    probe.link.ClosePort();
  }
  const auto plugged = TClock::now();
  c.host.Call("plug");
  Expect(
      loop.RunUntil([&] { return ::access(c.dev.path.c_str(), F_OK) == 0; }, milliseconds(30000)),
      c.dev.path + " did not come back");
  c.host.Say("@@info usb: " + c.dev.path + " back " + Ms(MsSince(plugged)) +
             " ms after the plug was asked");
  ResolvedPath(c.dev);
  TProbe again(loop, c.dev.com);
  again.Open();
  const TBytes packet = BuildPacket(kPackets[0]);
  again.Write(packet);
  ExpectHostGets(c, packet, "after the plug");
  ExpectReplyAsOneChunk(c, again, "after the plug");
}
