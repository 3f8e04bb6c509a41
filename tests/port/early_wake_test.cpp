// A chunk ends only after ReadInterval of real quiet, however early the
// reader's wait comes back.

#include "link_fixture.h"
#include "serial_link_testing.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

std::atomic<int> earlyWakes{0};

// Waits a quarter of the time asked (5 ms when asked to wait for ever) and
// then reports a timeout, as a wait cut short by timer slack, a clock step or
// a miscomputed timeout would.
int EarlyPoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  std::int64_t asked = timeout ? timeout->tv_sec * 1000000000LL + timeout->tv_nsec : -1;
  std::int64_t wait = asked < 0 ? 5000000 : asked / 4;
  timespec shorter{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
  int r = ::ppoll(fds, count, &shorter, mask);
  if (r == 0 && asked != 0) ++earlyWakes;
  return r;
}

class EarlyWake : public ::testing::Test {
 protected:
  TMainQueue main_;
  TPty pty_{TSlaveEnd::kKeptOpen};
  TRecorder rec_;
  TSerialLink link_{main_.Poster()};

  void SetUp() override {
    ASSERT_GE(pty_.Master(), 0) << "no pseudo-terminal";
    rec_.Attach(link_);
    link_.CommPort = pty_.SlavePath();
    SetReaderPoll(&EarlyPoll);
  }
  void TearDown() override {
    link_.ClosePort();
    SetReaderPoll(nullptr);
  }
};

TEST_F(EarlyWake, SplitsNoChunkAndPostsNoEmptyOne) {
  link_.ReadInterval = 500;  // the pauses below stay far under it, even on a loaded machine
  ASSERT_TRUE(link_.OpenPort());

  main_.PumpFor(100ms);  // idle: the wait for a first byte comes back again and again
  EXPECT_TRUE(rec_.Chunks.empty()) << "an early wake-up with nothing received posts nothing";

  // One reply in three parts, 150 ms apart: each pause outlasts the shortened
  // wait (a quarter of the interval) but stays far under the interval.
  for (std::uint8_t b : {0x22, 0x00, 0x01}) {
    ASSERT_TRUE(pty_.Send({b}));
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(main_.PumpUntil([&] { return !rec_.Chunks.empty(); }));
  main_.PumpFor(600ms);
  ASSERT_EQ(rec_.Chunks.size(), 1u);
  EXPECT_EQ(rec_.Chunks[0], (TBytes{0x22, 0x00, 0x01}));

  // After real quiet the next reply is a chunk of its own.
  ASSERT_TRUE(pty_.Send({0x60}));
  ASSERT_TRUE(main_.PumpUntil([&] { return rec_.Chunks.size() == 2; }));
  EXPECT_EQ(rec_.Chunks[1], TBytes{0x60});
  EXPECT_GT(earlyWakes.load(), 0) << "the wait never came back early";
}

}  // namespace
