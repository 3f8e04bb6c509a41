// A USB adapter pulled out while a reply streams and put back, handled as
// the console handles it: the hang-up closes the link, and a look on each
// tick of the status bar reopens the same device, found by the identity
// taken at open, once it returns, in another socket or its own; while it is
// out nothing else is taken, least of all its twin (the same serial number,
// plugged in all along).

#include <unistd.h>

#include <algorithm>
#include <set>

#include "guest.h"
#include "packet_text.h"
#include "port_identity.h"
#include "port_names.h"

namespace {

using TClock = std::chrono::steady_clock;

const int kPulls = 5;
const milliseconds kTick(1000);  // the console's status tick
const int kLooksAway = 3;        // looks while the adapter is out
const int kLooksBack = 30;       // looks allowed once it is plugged back

struct TPull {
  double hangupMs;   // from the pull asked to the hang-up on the main thread
  double cpuMs;      // the process's CPU in the 2 s after the hang-up
  double awayCpuMs;  // per look while the adapter is out
  double backMs;     // from the plug asked to the device node
  double reopenMs;   // from the plug asked to the link open again
  int looks;         // ticks until then
};

// The console's look on its tick for the port it lost.
bool Look(TProbe& probe, const TPortIdentity& lost) {
  return ReopenPortByIdentity(probe.link, lost);
}

bool Holds(TProbe& probe) {
  static const std::uint8_t kNothing = 0;
  return probe.link.WritePort(&kNothing, 0);  // refused only when closed
}

std::string Figures(const std::vector<TPull>& pulls, double TPull::*field) {
  std::vector<double> v;
  for (const TPull& p : pulls) v.push_back(p.*field);
  return Ms(Median(v)) + " ms median, " + Ms(*std::max_element(v.begin(), v.end())) + " worst";
}

// One pull while a reply streams and the plug back. The link is open on the
// adapter on entry and again on return, with what it raised taken.
TPull PullAndTakeBack(TCheckContext& c, TMainLoop& loop, TProbe& probe, const TPortIdentity& held,
                      int threadsClosed, bool first) {
  TPull f{};
  const int hangupsBefore = probe.hangups;
  f.hangupMs = PullWhileStreaming(c, probe);
  Expect(!probe.hangupOffMain, "hang-up raised off the main thread");
  // The writer waits for packets until the close; the reader must end by itself.
  Expect(loop.RunUntil([&] { return ThreadCount() == threadsClosed + 1; }, milliseconds(5000)),
         "the reader did not end: " + std::to_string(ThreadCount() - threadsClosed) +
             " threads of the link");
  const double cpuBefore = ProcessCpuMs();
  loop.RunFor(milliseconds(2000));
  f.cpuMs = ProcessCpuMs() - cpuBefore;
  Expect(f.cpuMs < 500, "the process used " + Ms(f.cpuMs) + " ms of CPU in the 2 s after the pull");
  probe.link.ClosePort();
  probe.chunks.clear();

  // While it is out, the adapter's old name may point to another port (here
  // COM1 names the twin): a look must not take it.
  if (first) {
    const auto meanwhile = ResolvePortName(c.dev.com);
    c.host.Say("@@info usb: while out, " + c.dev.com + " names " +
               (meanwhile ? *meanwhile : std::string("no port")));
  }
  const double awayBefore = ProcessCpuMs();
  for (int i = 0; i < kLooksAway; ++i) {
    loop.RunFor(kTick);
    Expect(!Look(probe, held), "a look while the adapter was out opened the link; " + c.dev.com +
                                   " names " + ResolvePortName(c.dev.com).value_or("no port"));
    Expect(!Holds(probe), "a look while the adapter was out left the link open");
  }
  f.awayCpuMs = (ProcessCpuMs() - awayBefore) / kLooksAway;
  Expect(probe.hangups == hangupsBefore + 1,
         "hang-up raised " + std::to_string(probe.hangups - hangupsBefore) + " times for one pull");

  const auto plugged = TClock::now();
  c.host.Call("plug");
  bool back = false;
  for (f.looks = 1; f.looks <= kLooksBack; ++f.looks) {
    loop.RunUntil(
        [&] {
          if (!back && ::access(c.dev.path.c_str(), F_OK) == 0) {
            back = true;
            f.backMs = MsSince(plugged);
          }
          return false;
        },
        kTick);
    if (Look(probe, held)) break;
  }
  f.reopenMs = MsSince(plugged);
  if (f.looks > kLooksBack) {
    const auto found = FindPortByIdentity(held);
    const TPortIdentity there = PortIdentityOf(c.dev.path);
    throw TCheckFailure(
        "the adapter was not taken back in " + std::to_string(kLooksBack) + " looks; " +
        c.dev.path + " is " +
        (back ? there.usb + " serial " + there.serial + " " + there.port + " at " + there.place
              : "not back") +
        ", was at " + held.place + "; found at " + found.value_or("nothing"));
  }
  Expect(Holds(probe), "a look that took the adapter back left the link closed");
  return f;
}

}  // namespace

void CheckReplug(TCheckContext& c) {
  const std::string path = ResolvedPath(c.dev);
  TMainLoop loop;
  const int threadsClosed = ThreadCount();
  termios found;
  {
    TSecondOpener other(path);
    found = other.Get();
  }
  // Opened as the console opens a chosen port, its identity taken right after.
  TProbe probe(loop, c.dev.com);
  probe.Open();
  const TPortIdentity held = PortIdentityOf(c.dev.com);
  Expect(!held.usb.empty(), c.dev.com + " was not known as a USB adapter");
  // Its twin, plugged in beside it all along with the same serial number:
  // while the adapter is out COM1 names the twin, and no look may take it.
  Expect(held.twins.size() == 1, "the twin beside " + c.dev.com + " was not seen (" +
                                     std::to_string(held.twins.size()) + " twins)");
  c.host.Say("@@info usb: known as " + held.usb + " serial " +
             (held.serial.empty() ? std::string("none") : held.serial) + " " + held.port);
  const termios opened = TSecondOpener(path).Get();
  Expect(LineNotAsOpened(found, opened).empty(),
         "line at the first open differs in:" + LineNotAsOpened(found, opened));

  std::vector<TPull> pulls;
  std::set<std::string> places = {held.place};
  for (int pull = 1; pull <= kPulls; ++pull) {
    const std::string when = "after take-back " + std::to_string(pull);
    pulls.push_back(PullAndTakeBack(c, loop, probe, held, threadsClosed, pull == 1));
    // The same adapter, by its serial number, at whatever place on the bus it now has.
    const TPortIdentity now = PortIdentityOf(c.dev.com);
    Expect(now.usb == held.usb && now.serial == held.serial && now.port == held.port,
           when + ", " + c.dev.com + " is " + now.usb + " serial " + now.serial);
    places.insert(now.place);
    Expect(ResolvedPath(c.dev) == path, when + ", the link is not on " + path);
    const termios again = TSecondOpener(path).Get();
    const std::string bad = LineNotAsOpened(found, again) + SettingsDiff(opened, again);
    Expect(bad.empty(), when + ", the line is not as at the first open:" + bad);
    ExpectOthersRefused(loop, c.dev.com);
    const TBytes packet = BuildPacket("02 00 00 00 00 02");
    probe.Write(packet);
    ExpectHostGets(c, packet, when);
    ExpectReplyAsOneChunk(c, probe, when);
  }
  probe.link.ClosePort();
  c.host.Say("@@info usb: " + std::to_string(kPulls) + " pulls while a reply streams: hang-up " +
             Figures(pulls, &TPull::hangupMs) + " after the pull was asked; CPU " +
             Figures(pulls, &TPull::cpuMs) + " in the 2 s after; CPU per 1 s tick while out " +
             Figures(pulls, &TPull::awayCpuMs) + "; " + c.dev.path + " back " +
             Figures(pulls, &TPull::backMs) + " and taken back " +
             Figures(pulls, &TPull::reopenMs) + " after the plug was asked, on a " +
             std::to_string(kTick.count()) + " ms tick (at most " +
             std::to_string(std::max_element(pulls.begin(), pulls.end(),
                                             [](auto& a, auto& b) { return a.looks < b.looks; })
                                ->looks) +
             " look(s)); at " + std::to_string(places.size()) + " place(s) on the bus");
}
