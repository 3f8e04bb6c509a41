// The held port's account of the port's life: the events it tells, in order,
// each with the open period it belongs to, against pseudo-terminals named in
// a port directory; and what becomes of each packet written.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "held_port.h"
#include "link_fixture.h"

namespace {

using TKind = TPortEvent::TKind;

struct TSeen {
  TKind kind;
  std::uint64_t period;
  std::string port;
  bool operator==(const TSeen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TSeen& s) {
  static const char* const kNames[] = {"opened",      "not opened",       "lost",
                                       "taken back",  "closed",           "written",
                                       "not written", "dropped at close", "received"};
  return out << kNames[s.kind] << " " << s.period << " " << s.port;
}

// COM3 and COM4 behind PJCONSOLE_PORT_DIR, a held port on a link, and every
// event it tells.
class HeldPortEvents : public ::testing::Test {
 protected:
  HeldPortEvents() {
    setenv("PJCONSOLE_PORT_DIR", dir.Path().c_str(), 1);
    Point("COM3", com3->SlavePath());
    Point("COM4", com4.SlavePath());
    link.BaudRate = 19200;
    link.Bits = 8;
    held.OnEvent = [this](const TPortEvent& e) {
      events.push_back(e);
      seen.push_back({e.kind, e.period, e.port});
      if (e.kind == TPortEvent::kOpened || e.kind == TPortEvent::kNotOpened) text.push_back(e.text);
      bytes.emplace_back(e.bytes.begin(), e.bytes.end());
    };
  }
  ~HeldPortEvents() override {
    held.Close();
    unsetenv("PJCONSOLE_PORT_DIR");
  }
  void Point(const std::string& name, const std::string& target) {
    std::filesystem::remove(std::filesystem::path(dir.Path()) / name);
    std::filesystem::create_symlink(target, std::filesystem::path(dir.Path()) / name);
  }
  bool Seen(TKind kind) {
    return main.PumpUntil([&] {
      for (const TSeen& s : seen) {
        if (s.kind == kind) return true;
      }
      return false;
    });
  }

  TTempDir dir{"pjconsole-held"};
  std::unique_ptr<TPty> com3 = std::make_unique<TPty>();
  TPty com4;
  TMainQueue main;
  TSerialLink link{main.Poster()};
  THeldPort held{link, main.Poster()};
  std::vector<TPortEvent> events;  // texts and bytes not valid after the call
  std::vector<TSeen> seen;
  std::vector<std::string> text;  // of opened and not opened
  std::vector<TBytes> bytes;
};

enum TStep {
  kOpen3,        // Open("COM3"), which opens
  kOpen4,        // Open("COM4"), which opens
  kOpenMissing,  // Open("COM9"), which names no port
  kHangUp,       // COM3's far end goes; COM3 then names a new pseudo-terminal
  kTick,         // status ticks until COM3 is held again
  kClose,        // Close()
};

struct TSequence {
  const char* name;
  std::vector<TStep> steps;
  std::vector<TSeen> expected;
};

class Sequences : public HeldPortEvents, public ::testing::WithParamInterface<TSequence> {};

TEST_P(Sequences, EachEventCarriesItsOpenPeriod) {
  std::unique_ptr<TPty> back;
  for (const TStep step : GetParam().steps) {
    switch (step) {
      case kOpen3:
        ASSERT_TRUE(held.Open("COM3"));
        break;
      case kOpen4:
        ASSERT_TRUE(held.Open("COM4"));
        break;
      case kOpenMissing:
        EXPECT_THROW(held.Open("COM9"), ESerialError);
        break;
      case kHangUp:
        com3->CloseMaster();
        back = std::make_unique<TPty>();
        Point("COM3", back->SlavePath());
        ASSERT_TRUE(Seen(TPortEvent::kLost));
        break;
      case kTick:
        ASSERT_TRUE(main.PumpUntil([&] {
          held.Tick();
          return !held.Lost();
        }));
        break;
      case kClose:
        held.Close();
        break;
    }
  }
  EXPECT_EQ(seen, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    HeldPort, Sequences,
    ::testing::Values(TSequence{"OpenAndClose",
                                {kOpen3, kClose},
                                {{TPortEvent::kOpened, 1, "COM3"},
                                 {TPortEvent::kClosed, 1, "COM3"}}},
                      TSequence{"CloseWithNothingHeldSaysNothing", {kClose, kClose}, {}},
                      TSequence{"AFailedOpenIsAPeriodOfItsOwn",
                                {kOpenMissing, kOpen3, kClose},
                                {{TPortEvent::kNotOpened, 1, "COM9"},
                                 {TPortEvent::kOpened, 2, "COM3"},
                                 {TPortEvent::kClosed, 2, "COM3"}}},
                      TSequence{"AnotherPortClosesTheFirst",
                                {kOpen3, kOpen4, kClose},
                                {{TPortEvent::kOpened, 1, "COM3"},
                                 {TPortEvent::kClosed, 1, "COM3"},
                                 {TPortEvent::kOpened, 2, "COM4"},
                                 {TPortEvent::kClosed, 2, "COM4"}}},
                      TSequence{"LostTakenBackAndClosedInOnePeriod",
                                {kOpen3, kHangUp, kTick, kClose},
                                {{TPortEvent::kOpened, 1, "COM3"},
                                 {TPortEvent::kLost, 1, "COM3"},
                                 {TPortEvent::kTakenBack, 1, "COM3"},
                                 {TPortEvent::kClosed, 1, "COM3"}}},
                      TSequence{"ALostPortIsClosedByAnotherChoice",
                                {kOpen3, kHangUp, kOpen4},
                                {{TPortEvent::kOpened, 1, "COM3"},
                                 {TPortEvent::kLost, 1, "COM3"},
                                 {TPortEvent::kClosed, 1, "COM3"},
                                 {TPortEvent::kOpened, 2, "COM4"}}},
                      TSequence{"AFailedOpenAfterAHeldPort",
                                {kOpen3, kOpenMissing},
                                {{TPortEvent::kOpened, 1, "COM3"},
                                 {TPortEvent::kClosed, 1, "COM3"},
                                 {TPortEvent::kNotOpened, 2, "COM9"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// "opened" names the device that was opened; "not opened" says why.
TEST_F(HeldPortEvents, OpenedNamesTheDeviceAndNotOpenedSaysWhy) {
  ASSERT_TRUE(held.Open("COM3"));
  EXPECT_THROW(held.Open("COM9"), ESerialError);
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0], com3->SlavePath());
  EXPECT_EQ(text[1], dir.Path() + "/COM9: No such file or directory");
}

// A chunk posted before a change of port is told under the port and period
// it came from, not the one held when it is run.
TEST_F(HeldPortEvents, AChunkOfAnEndedPeriodKeepsItsPeriod) {
  ASSERT_TRUE(held.Open("COM3"));
  ASSERT_TRUE(com3->Send({0x55, 0x55}));
  // Posted after the quiet interval, not yet run: the queue holds it while
  // COM4 is opened.
  const auto end = TClock::now() + 10s;
  while (main.Pending() == 0 && TClock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(main.Pending(), 1u);
  ASSERT_TRUE(held.Open("COM4"));
  ASSERT_TRUE(com4.Send({0x66}));
  ASSERT_TRUE(main.PumpUntil([&] {
    int received = 0;
    for (const TSeen& s : seen) received += s.kind == TPortEvent::kReceived;
    return received == 2;
  }));
  std::vector<TSeen> chunks;
  std::vector<TBytes> chunkBytes;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].kind != TPortEvent::kReceived) continue;
    chunks.push_back(seen[i]);
    chunkBytes.push_back(bytes[i]);
  }
  EXPECT_EQ(chunks, (std::vector<TSeen>{{TPortEvent::kReceived, 1, "COM3"},
                                        {TPortEvent::kReceived, 2, "COM4"}}));
  EXPECT_EQ(chunkBytes, (std::vector<TBytes>{{0x55, 0x55}, {0x66}}));
}

// Written once the line took it; refused at once with nothing held; dropped
// at close when a peer that does not read left it queued.
TEST_F(HeldPortEvents, EachPacketIsWrittenNotWrittenOrDroppedAtClose) {
  const TBytes on = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  EXPECT_FALSE(held.Write(on.data(), 6));
  ASSERT_TRUE(held.Open("COM3"));
  ASSERT_TRUE(held.Write(on.data(), 6));
  EXPECT_EQ(com3->Receive(6), on);
  ASSERT_TRUE(Seen(TPortEvent::kWritten));
  // COM3 reads no more: big packets fill the line and wait behind it.
  const TBytes big(32768, 0xAA);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(held.Write(big.data(), 32768));
  main.PumpFor(300ms);
  held.Close();
  main.PumpFor(100ms);

  std::vector<TSeen> packets;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].kind == TPortEvent::kOpened || seen[i].kind == TPortEvent::kClosed) continue;
    packets.push_back(seen[i]);
    sizes.push_back(bytes[i].size());
  }
  ASSERT_GE(packets.size(), 6u);
  EXPECT_EQ(packets[0], (TSeen{TPortEvent::kNotWritten, 0, ""}));
  EXPECT_EQ(events[0].text, "no port is open");
  EXPECT_EQ(packets[1], (TSeen{TPortEvent::kWritten, 1, "COM3"}));
  // Of the four big ones, each is written or dropped, never both; at least
  // the last is dropped (the line holds far less than 128 KiB).
  int written = 0, dropped = 0;
  for (std::size_t i = 2; i < packets.size(); ++i) {
    EXPECT_EQ(sizes[i], 32768u);
    EXPECT_EQ(packets[i].period, 1u);
    written += packets[i].kind == TPortEvent::kWritten;
    dropped += packets[i].kind == TPortEvent::kDroppedAtClose;
  }
  EXPECT_EQ(written + dropped, 4);
  EXPECT_GE(dropped, 1);
  EXPECT_EQ(seen.back(), (TSeen{TPortEvent::kClosed, 1, "COM3"}));
}

}  // namespace
