#include "link_fixture.h"
#include "link_texts.h"
#include "serial_link_testing.h"

#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <numeric>
#include <thread>

namespace {

using namespace link_texts;

// A link on a fresh pseudo-terminal; the queue is declared first so it
// outlives the link's threads.
class LinkTest : public ::testing::Test {
 protected:
  TMainQueue Main;
  TPty Pty{TSlaveEnd::kKeptOpen};
  TRecorder Rec;
  TSerialLink Link{Main.Poster()};
  int BaseThreads = BaselineThreadCount();

  void SetUp() override {
    ASSERT_GE(Pty.Master(), 0) << "no pseudo-terminal";
    Rec.Attach(Link);
    Link.CommPort = Pty.SlavePath();
    Link.BaudRate = 19200;
    Link.Bits = 8;
    Link.StopBits = 1;
  }

  // The link sends a packet and the peer gets it.
  void ExpectSends(const TBytes& B) {
    ASSERT_TRUE(Write(Link, B));
    EXPECT_EQ(Pty.Receive(B.size()), B);
  }
  // The peer sends and the link hands it over as exactly one chunk.
  void ExpectReceives(const TBytes& B) {
    std::size_t Before = Rec.Chunks.size();
    ASSERT_TRUE(Pty.Send(B));
    ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Chunks.size() > Before; }));
    EXPECT_EQ(Rec.Chunks.back(), B);
  }
};

// ---- chunking -------------------------------------------------------------

struct TChunkCase {
  const char* Name;
  std::int32_t ReadInterval;
  bool WaitingBeforeOpen;  // the first step is written before the port opens
  std::vector<std::pair<std::size_t, int>> Steps;  // bytes to send, then pause in ms
  std::vector<std::size_t> Expected;               // chunk sizes
};

void PrintTo(const TChunkCase& C, std::ostream* Os) { *Os << C.Name; }

class Chunking : public LinkTest, public ::testing::WithParamInterface<TChunkCase> {};

// Intervals other than 25 ms give a loaded machine room: a pause that must
// not split a chunk stays far below the interval, one that must split far above.
INSTANTIATE_TEST_SUITE_P(
    Table, Chunking,
    ::testing::Values(
        TChunkCase{"OneBurst", 25, false, {{6, 0}}, {6}},
        // Pauses far above the interval: a reader woken late on a loaded machine
        // finds the next bytes already waiting and cannot tell when they came.
        TChunkCase{"PauseAboveIntervalSplits", 25, false, {{3, 250}, {3, 0}}, {3, 3}},
        TChunkCase{"LongQuietSplitsThree", 25, false, {{2, 250}, {1, 250}, {5, 0}}, {2, 1, 5}},
        TChunkCase{
            "ShortPausesJoin", 250, false, {{1, 5}, {1, 5}, {1, 5}, {1, 5}, {1, 5}, {1, 0}}, {6}},
        // The interval runs from the last byte, not from the start of the chunk.
        TChunkCase{"IntervalRestartsAtEachByte",
                   150,
                   false,
                   {{1, 20},
                    {1, 20},
                    {1, 20},
                    {1, 20},
                    {1, 20},
                    {1, 20},
                    {1, 20},
                    {1, 20},
                    {1, 20},
                    {1, 0}},
                   {10}},
        TChunkCase{"FlatOutBurstCutAt2048", 250, false, {{5000, 0}}, {2048, 2048, 904}},
        TChunkCase{"Exactly2048IsOneChunk", 250, false, {{2048, 0}}, {2048}},
        TChunkCase{"WaitingBytesJoinFirstChunk", 250, true, {{4, 5}, {2, 0}}, {6}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Each case twice: chunks run as posted, and chunks held by the owner (whose
// ends the reader then finds at the next byte, or at the release).
TEST_P(Chunking, ChunksFollowTheQuietInterval) {
  const TChunkCase& C = GetParam();
  Link.ReadInterval = C.ReadInterval;
  for (bool Held : {false, true}) {
    SCOPED_TRACE(Held ? "chunks held" : "chunks run");
    Rec.Chunks.clear();
    std::size_t Total = 0;
    std::uint8_t Next = 0;
    auto Step = [&](std::size_t N) {
      TBytes B(N);
      for (auto& X : B) X = Next++;
      Total += N;
      return Pty.Send(B);
    };
    std::size_t First = 0;
    if (C.WaitingBeforeOpen) {
      ASSERT_TRUE(Step(C.Steps[0].first));
      std::this_thread::sleep_for(std::chrono::milliseconds(C.Steps[0].second));
      First = 1;
    }
    Link.ChunksHeld(Held);
    ASSERT_TRUE(Link.OpenPort());
    for (std::size_t i = First; i < C.Steps.size(); ++i) {
      ASSERT_TRUE(Step(C.Steps[i].first));
      std::this_thread::sleep_for(std::chrono::milliseconds(C.Steps[i].second));
    }
    if (Held) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * C.ReadInterval + 50));
      Link.ChunksHeld(false);
    }
    ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Bytes() >= Total; }));
    Main.PumpFor(std::chrono::milliseconds(2 * C.ReadInterval + 50));  // nothing more may come
    Link.ClosePort();

    std::vector<std::size_t> Sizes;
    for (const auto& Ch : Rec.Chunks) Sizes.push_back(Ch.size());
    EXPECT_EQ(Sizes, C.Expected);
    // Nothing lost, duplicated or reordered across chunk boundaries.
    TBytes All = Rec.Joined();
    ASSERT_EQ(All.size(), Total);
    for (std::size_t i = 0; i < All.size(); ++i)
      ASSERT_EQ(All[i], static_cast<std::uint8_t>(i)) << i;
  }
}

// While held, a quiet chunk is posted when the next byte comes, or by the
// release itself, before it returns: so it runs with the chunks released.
TEST_F(LinkTest, HeldChunkIsPostedAtTheNextByteOrByTheRelease) {
  Link.ChunksHeld(true);  // before the open: kept for it
  ASSERT_TRUE(Link.OpenPort());
  ASSERT_TRUE(Pty.Send({1, 2}));
  Main.PumpFor(300ms);
  EXPECT_TRUE(Rec.Chunks.empty()) << "posted at the end of its quiet, though held";
  ASSERT_TRUE(Pty.Send({3}));
  ASSERT_TRUE(Main.PumpUntil([&] { return !Rec.Chunks.empty(); }));
  Main.PumpFor(300ms);
  EXPECT_EQ(Rec.Chunks, (std::vector<TBytes>{{1, 2}}));
  ASSERT_EQ(Main.Pending(), 0u);
  Link.ChunksHeld(false);
  EXPECT_EQ(Main.Pending(), 1u) << "the quiet chunk was not posted by the release";
  Main.PumpFor(100ms);
  EXPECT_EQ(Rec.Chunks, (std::vector<TBytes>{{1, 2}, {3}}));
}

std::atomic<int> readerWakes{0};
int CountedPoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
  const int r = ::ppoll(fds, count, timeout, mask);
  ++readerWakes;
  return r;
}

// An owner that runs its held chunks and holds on (a stream's next
// interval): the quiet chunk is posted there and then, one not yet quiet
// waits for the next byte or the release, and the reader is never woken for
// it, however often that happens.
TEST_F(LinkTest, QuietChunkPostedWhileHoldingOnWakesNoReader) {
  SetReaderPoll(&CountedPoll);
  struct TRestore {
    ~TRestore() { SetReaderPoll(nullptr); }
  } restore;
  Link.ReadInterval = 100;
  Link.ChunksHeld(true);
  ASSERT_TRUE(Link.OpenPort());
  ASSERT_TRUE(Pty.Send({1, 2}));
  std::this_thread::sleep_for(250ms);  // read, and quiet past the interval
  Link.PostQuietChunk();
  EXPECT_EQ(Main.Pending(), 1u) << "the quiet chunk was not posted there and then";
  Main.PumpFor(10ms);
  ASSERT_TRUE(Pty.Send({3}));
  std::this_thread::sleep_for(30ms);  // read, far from quiet
  const int wakes = readerWakes;
  for (int i = 0; i < 50; ++i) Link.PostQuietChunk();
  Main.PumpFor(300ms);  // its quiet ends unwatched
  EXPECT_EQ(readerWakes.load(), wakes) << "the reader was woken for a chunk nobody waits for";
  EXPECT_EQ(Rec.Chunks, (std::vector<TBytes>{{1, 2}}));
  ASSERT_TRUE(Pty.Send({4}));
  ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Chunks.size() == 2; }));
  EXPECT_EQ(Rec.Chunks.back(), TBytes{3}) << "the next byte ends it";
  std::this_thread::sleep_for(30ms);
  Link.ChunksHeld(false);  // not yet quiet: now watched again
  ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Chunks.size() == 3; }));
  EXPECT_EQ(Rec.Chunks.back(), TBytes{4});
  Link.ClosePort();
}

// A close while chunks are held: the chunk already quiet is a reply
// received and still comes, as it did when the reader posted it at once.
TEST_F(LinkTest, QuietChunkHeldAtACloseIsStillDelivered) {
  Link.ChunksHeld(true);
  ASSERT_TRUE(Link.OpenPort());
  ASSERT_TRUE(Pty.Send({0x22, 0x01}));
  std::this_thread::sleep_for(300ms);  // read, and quiet for far longer than the interval
  Link.ClosePort();
  Link.ChunksHeld(false);
  Main.PumpFor(100ms);
  EXPECT_EQ(Rec.Chunks, (std::vector<TBytes>{{0x22, 0x01}}));
}

// Released before its quiet has lasted: the reader watches it again, and
// posts it at the end of its quiet with no further byte.
TEST_F(LinkTest, ChunkReleasedBeforeItsQuietEndedComesWhenItEnds) {
  Link.ReadInterval = 300;
  Link.ChunksHeld(true);
  ASSERT_TRUE(Link.OpenPort());
  ASSERT_TRUE(Pty.Send({7, 8}));
  std::this_thread::sleep_for(50ms);  // read by the link, far from quiet
  Link.ChunksHeld(false);
  ASSERT_TRUE(Main.PumpUntil([&] { return !Rec.Chunks.empty(); }));
  EXPECT_EQ(Rec.Chunks, (std::vector<TBytes>{{7, 8}}));
}

// A release with a chunk not yet quiet kicks the reader through the
// threads' eventfd, which also carries the stop: kicks never take the
// stop's count, so a writer that waits for a peer that never reads still
// sees it and ClosePort returns.
TEST_F(LinkTest, CloseIsPromptWhileReleasesKickTheReader) {
  Link.ReadInterval = 10000;  // the chunk below stays unquiet: every release kicks
  ASSERT_TRUE(Link.OpenPort());
  const TBytes Big(4096, 0x5A);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(Write(Link, Big));  // far past what the pty holds
  ASSERT_TRUE(Pty.Send({1}));
  std::this_thread::sleep_for(50ms);
  for (auto End = TClock::now() + 20ms; TClock::now() < End;) {
    Link.ChunksHeld(true);
    Link.ChunksHeld(false);
  }
  {
    TWatchdog Guard("ClosePort after many kicks", 20s);
    Link.ClosePort();
  }
  EXPECT_EQ(ThreadCountDownTo(BaseThreads), BaseThreads);
}

// The owner's thread takes chunks while the reader reads: under a stream
// whose pauses straddle the interval, with the hold toggled all the time,
// every byte comes once, in order, in chunks of 1 to 2048.
TEST_F(LinkTest, HoldToggledUnderAStreamLosesAndReordersNothing) {
  Link.ReadInterval = 2;
  ASSERT_TRUE(Link.OpenPort());
  std::atomic<bool> Done{false};
  std::size_t Total = 0;
  std::thread Peer([&] {
    std::uint32_t Seed = 7;
    auto Rand = [&] { return (Seed = Seed * 1103515245u + 12345u) >> 16; };
    std::uint8_t Next = 0;
    for (int i = 0; i < 1500; ++i) {
      TBytes B(1 + Rand() % 40);
      for (auto& X : B) X = Next++;
      if (!Pty.Send(B)) break;
      Total += B.size();
      std::this_thread::sleep_for(std::chrono::microseconds(Rand() % 4000));
    }
    Done = true;
  });
  bool Held = false;
  while (!Done) {
    Held = !Held;
    Link.ChunksHeld(Held);
    Main.PumpFor(1ms);
  }
  Peer.join();
  Link.ChunksHeld(false);
  ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Bytes() >= Total; }));
  Main.PumpFor(50ms);
  const TBytes All = Rec.Joined();
  ASSERT_EQ(All.size(), Total);
  for (std::size_t i = 0; i < All.size(); ++i) ASSERT_EQ(All[i], static_cast<std::uint8_t>(i)) << i;
  for (const TBytes& Chunk : Rec.Chunks) {
    ASSERT_GE(Chunk.size(), 1u);
    ASSERT_LE(Chunk.size(), 2048u);
  }
}

// ---- the line -------------------------------------------------------------

TEST_F(LinkTest, LineIsRawAndEveryByteValuePassesBothWays) {
  // Start from a cooked 9600-baud line with odd parity and RTS/CTS.
  termios T;
  ASSERT_EQ(::tcgetattr(Pty.Slave(), &T), 0);
  T.c_iflag |= ICRNL | INLCR | IXON | IXOFF | IXANY | ISTRIP | PARMRK | BRKINT;
  T.c_oflag |= OPOST | ONLCR;
  T.c_lflag |= ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;
  T.c_cflag |= PARODD | CMSPAR | CRTSCTS | CSTOPB;
  ::cfsetispeed(&T, B9600);
  ::cfsetospeed(&T, B9600);
  ASSERT_EQ(::tcsetattr(Pty.Slave(), TCSANOW, &T), 0);

  ASSERT_TRUE(Link.OpenPort());

  ASSERT_EQ(::tcgetattr(Pty.Slave(), &T), 0);
  EXPECT_EQ(::cfgetospeed(&T), static_cast<speed_t>(B19200));
  EXPECT_EQ(::cfgetispeed(&T), static_cast<speed_t>(B19200));
  EXPECT_EQ(T.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(T.c_cflag & CSTOPB) << "one stop bit";
  EXPECT_TRUE((T.c_cflag & (CREAD | CLOCAL)) == (CREAD | CLOCAL));
  EXPECT_TRUE(T.c_cflag & PARODD) << "parity is left as the port had it";
  EXPECT_TRUE(T.c_cflag & CMSPAR);
  EXPECT_TRUE(T.c_cflag & CRTSCTS) << "flow control is left as the port had it";
  EXPECT_EQ(T.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | ISTRIP | PARMRK | BRKINT),
            0u);
  EXPECT_EQ(T.c_oflag & OPOST, 0u);
  EXPECT_EQ(T.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);

  const TBytes All = Iota(256);  // 0x03, 0x0A, 0x0D, 0x11, 0x13, 0x1C, 0x7F, 0xFF among them
  ExpectSends(All);
  ExpectReceives(All);
  // Control bytes alone, the way a reply might hold them.
  ExpectReceives({0x11});
  ExpectReceives({0x13, 0x0D, 0x0A, 0x03, 0x1C, 0x7F});
  ExpectSends({0x13, 0x11, 0x0D, 0x0A, 0x04, 0x1A, 0x00});
  EXPECT_EQ(Pty.Drain(100ms), TBytes{}) << "no echo";

  // Closing gives the line back as it was found.
  Link.ClosePort();
  termios After;
  ASSERT_EQ(::tcgetattr(Pty.Slave(), &After), 0);
  EXPECT_EQ(::cfgetospeed(&After), static_cast<speed_t>(B9600));
  EXPECT_TRUE(After.c_lflag & ICANON);
  EXPECT_TRUE(After.c_lflag & ECHO);
  EXPECT_TRUE(After.c_oflag & OPOST);
  EXPECT_TRUE(After.c_iflag & IXON);
  EXPECT_TRUE(After.c_cflag & CSTOPB);
}

TEST_F(LinkTest, SettingsTakeEffectOnlyAtTheNextOpen) {
  ASSERT_TRUE(Link.OpenPort());
  Link.BaudRate = 9600;
  termios T;
  ASSERT_EQ(::tcgetattr(Pty.Slave(), &T), 0);
  EXPECT_EQ(::cfgetospeed(&T), static_cast<speed_t>(B19200));
  Link.ClosePort();
  ASSERT_TRUE(Link.OpenPort());
  ASSERT_EQ(::tcgetattr(Pty.Slave(), &T), 0);
  EXPECT_EQ(::cfgetospeed(&T), static_cast<speed_t>(B9600));
}

// ---- writing --------------------------------------------------------------

TEST_F(LinkTest, RapidWritesArriveWholeAndInOrder) {
  ASSERT_TRUE(Link.OpenPort());
  TBytes Expected;
  std::uint8_t Tag = 0;
  for (int i = 0; i < 400; ++i) {
    TBytes P(1 + (i * 37) % 300);
    for (auto& X : P) X = Tag++;
    Expected.insert(Expected.end(), P.begin(), P.end());
    ASSERT_TRUE(Write(Link, P));
    ASSERT_TRUE(Link.WritePort(nullptr, 0)) << "an empty write is accepted";
  }
  // The largest packet a single call can carry.
  TBytes Big(65535);
  for (auto& X : Big) X = Tag++;
  Expected.insert(Expected.end(), Big.begin(), Big.end());
  ASSERT_TRUE(Write(Link, Big));
  EXPECT_EQ(Pty.Receive(Expected.size(), 30s), Expected);
  EXPECT_EQ(Pty.Drain(100ms), TBytes{});
}

TEST_F(LinkTest, WriteCopiesTheCallersBuffer) {
  ASSERT_TRUE(Link.OpenPort());
  TBytes P{0x02, 0x12, 0x00, 0x00, 0x00, 0x14};
  ASSERT_TRUE(Write(Link, P));
  std::fill(P.begin(), P.end(), 0xEE);  // the caller reuses its buffer at once
  EXPECT_EQ(Pty.Receive(6), (TBytes{0x02, 0x12, 0x00, 0x00, 0x00, 0x14}));
}

TEST_F(LinkTest, WriteOnAClosedLinkIsRefused) {
  const TBytes P{1, 2, 3};
  EXPECT_FALSE(Write(Link, P));
  EXPECT_FALSE(Link.WritePort(nullptr, 0));
  ASSERT_TRUE(Link.OpenPort());
  Link.ClosePort();
  EXPECT_FALSE(Write(Link, P));
  EXPECT_EQ(Pty.Drain(100ms), TBytes{});
}

// ---- opening errors -------------------------------------------------------

struct TOpenCase {
  const char* Name;
  std::function<std::string(const TTempDir&)> Make;  // returns the port name
  const char* Message;
};

void PrintTo(const TOpenCase& C, std::ostream* Os) { *Os << C.Name; }

class OpenErrors : public ::testing::TestWithParam<TOpenCase> {};

INSTANTIATE_TEST_SUITE_P(
    Table, OpenErrors,
    ::testing::Values(
        TOpenCase{"MissingPath", [](const TTempDir& D) { return D.Path() + "/nothing"; },
                  kOpenFailed},
        TOpenCase{"Directory", [](const TTempDir& D) { return D.Path(); }, kOpenFailed},
        TOpenCase{"OrdinaryFile",
                  [](const TTempDir& D) {
                    std::ofstream(D.Path() + "/file") << "x";
                    return D.Path() + "/file";
                  },
                  kNotCharDevice},
        TOpenCase{"Fifo",
                  [](const TTempDir& D) {
                    ::mkfifo((D.Path() + "/fifo").c_str(), 0600);
                    return D.Path() + "/fifo";
                  },
                  kNotCharDevice},
        TOpenCase{"EmptyName", [](const TTempDir&) { return std::string(); }, kOpenFailed},
        TOpenCase{"UnknownNameInPortDir", [](const TTempDir&) { return std::string("COM3"); },
                  kOpenFailed},
        TOpenCase{"DotInPortDir", [](const TTempDir&) { return std::string("."); }, kOpenFailed},
        TOpenCase{"DotDotInPortDir", [](const TTempDir&) { return std::string(".."); },
                  kOpenFailed},
        TOpenCase{"FileInPortDir",
                  [](const TTempDir& D) {
                    std::ofstream(D.Path() + "/COM4") << "x";
                    return std::string("COM4");
                  },
                  kNotCharDevice}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_P(OpenErrors, ExactMessageAndNothingHeld) {
  TTempDir Dir;
  ASSERT_FALSE(Dir.Path().empty());
  TEnvVar PortDir("PJCONSOLE_PORT_DIR", Dir.Path().c_str());
  TMainQueue Main;
  TSerialLink Link(Main.Poster());
  Link.CommPort = GetParam().Make(Dir);
  int Fds = OpenFdCount();
  int Threads = BaselineThreadCount();
  EXPECT_EQ(OpenError(Link), GetParam().Message);
  EXPECT_EQ(OpenFdCount(), Fds);
  EXPECT_EQ(ThreadCountDownTo(Threads), Threads);
  EXPECT_FALSE(Link.WritePort(nullptr, 0)) << "the link stays closed";
  Link.ClosePort();  // harmless
}

TEST_F(LinkTest, OpensThroughThePortDirectory) {
  TTempDir Dir;
  TEnvVar PortDir("PJCONSOLE_PORT_DIR", Dir.Path().c_str());
  ASSERT_EQ(::symlink(Pty.SlavePath().c_str(), (Dir.Path() + "/COM3").c_str()), 0);
  Link.CommPort = "COM3";
  ASSERT_TRUE(Link.OpenPort());
  ExpectSends({0x02, 0x00, 0x00, 0x00, 0x00, 0x02});
  ExpectReceives({0x22, 0x00, 0x01, 0x60, 0x00, 0x83});
}

TEST_F(LinkTest, DoubleOpenIsRefusedAndTheLinkKeepsWorking) {
  ASSERT_TRUE(Link.OpenPort());
  int Fds = OpenFdCount();
  Link.CommPort = "/nonexistent";  // must not be looked at
  EXPECT_EQ(OpenError(Link), kAlreadyOpen);
  EXPECT_EQ(OpenFdCount(), Fds);
  ExpectSends({1, 2, 3});
  ExpectReceives({4, 5, 6});
}

TEST_F(LinkTest, PortHeldByAnotherLinkIsRefused) {
  ASSERT_TRUE(Link.OpenPort());
  TSerialLink Other(Main.Poster());
  Other.CommPort = Pty.SlavePath();
  int Fds = OpenFdCount();
  EXPECT_EQ(OpenError(Other), kOpenFailed);
  EXPECT_EQ(OpenFdCount(), Fds);
  ExpectSends({1, 2, 3});
  // Released on close: the other link gets it now.
  Link.ClosePort();
  EXPECT_TRUE(Other.OpenPort());
}

TEST_F(LinkTest, PortHeldByAnotherProcessIsRefused) {
  int Ready[2], Quit[2];
  ASSERT_EQ(::pipe(Ready), 0);
  ASSERT_EQ(::pipe(Quit), 0);
  pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // Only async-signal-safe calls here; a bounded wait so nothing can hang.
    ::close(Quit[1]);
    ::close(Ready[0]);
    int Fd = ::open(Pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    char Ok = (Fd >= 0 && ::flock(Fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(Ready[1], &Ok, 1);
    pollfd P{Quit[0], POLLIN, 0};
    ::poll(&P, 1, 30000);
    ::_exit(0);
  }
  ::close(Ready[1]);
  ::close(Quit[0]);
  char Ok = 0;
  ASSERT_EQ(::read(Ready[0], &Ok, 1), 1);
  ASSERT_EQ(Ok, 'y');
  int Fds = OpenFdCount();
  EXPECT_EQ(OpenError(Link), kOpenFailed);
  EXPECT_EQ(OpenFdCount(), Fds);
  ::close(Quit[1]);  // the child lets go
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  ::close(Ready[0]);
  EXPECT_EQ(OpenError(Link), "");
}

TEST_F(LinkTest, ExclusiveFlagDoesNotOutliveTheLink) {
  // Otherwise a user without CAP_SYS_ADMIN could not open the port again.
  ASSERT_TRUE(Link.OpenPort());
  int Excl = 0;
  ASSERT_EQ(::ioctl(Pty.Slave(), TIOCGEXCL, &Excl), 0);
  EXPECT_EQ(Excl, 1);
  Link.ClosePort();
  ASSERT_EQ(::ioctl(Pty.Slave(), TIOCGEXCL, &Excl), 0);
  EXPECT_EQ(Excl, 0);
}

TEST_F(LinkTest, NoStopSignallingGivesFalseAndHoldsNothing) {
  // An open and a close first: a sanitizer checking a new object's type may
  // need descriptors of its own the first time, and none will be left.
  ASSERT_TRUE(Link.OpenPort());
  Link.ClosePort();
  // Leave exactly one free descriptor: the port takes it, the stop signal finds none.
  int Fds = OpenFdCount();
  int Lowest = ::dup(0);
  ASSERT_GE(Lowest, 0);
  ::close(Lowest);
  rlimit Old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &Old), 0);
  rlimit Tight = Old;
  Tight.rlim_cur = static_cast<rlim_t>(Lowest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &Tight), 0);
  bool Result = true;
  std::string Error;
  try {
    Result = Link.OpenPort();
  } catch (const ESerialError& E) {
    Error = E.what();
  }
  ::setrlimit(RLIMIT_NOFILE, &Old);
  EXPECT_EQ(Error, "");
  EXPECT_FALSE(Result);
  EXPECT_EQ(OpenFdCount(), Fds);
  EXPECT_FALSE(Link.WritePort(nullptr, 0));
  ASSERT_TRUE(Link.OpenPort()) << "nothing of the attempt stays held";
  ExpectSends({7, 8, 9});
}

// ---- closing --------------------------------------------------------------

TEST_F(LinkTest, CloseIsPromptWithAStalledPeerAndUnsentBytesAreDropped) {
  ASSERT_TRUE(Link.OpenPort());
  // Far more than the pseudo-terminal buffers; the peer never reads.
  const TBytes Stuck(65535, 0xAA);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(Write(Link, Stuck));
  const TBytes Marker(8, 0xEE);
  ASSERT_TRUE(Write(Link, Marker));
  std::this_thread::sleep_for(200ms);  // the writer is now blocked on a full line

  auto T0 = TClock::now();
  {
    TWatchdog Guard("ClosePort with a blocked writer", 60s);
    Link.ClosePort();
  }
  EXPECT_LT(TClock::now() - T0, 3s);

  // Same port again: only the fresh packet follows what had already left.
  ASSERT_TRUE(Link.OpenPort());
  const TBytes Fresh{0x01, 0x02, 0x03};
  ASSERT_TRUE(Write(Link, Fresh));
  TBytes Got;
  auto End = TClock::now() + 10s;
  while (TClock::now() < End &&
         (Got.size() < 3 || !std::equal(Fresh.begin(), Fresh.end(), Got.end() - 3))) {
    TBytes More = Pty.Receive(1 << 20, 50ms);
    Got.insert(Got.end(), More.begin(), More.end());
  }
  ASSERT_GE(Got.size(), 3u);
  ASSERT_TRUE(std::equal(Fresh.begin(), Fresh.end(), Got.end() - 3));
  std::size_t Old = Got.size() - 3;
  EXPECT_LT(Old, 16u * Stuck.size());
  EXPECT_EQ(std::count(Got.begin(), Got.end() - 3, 0xAA), static_cast<long>(Old));
  EXPECT_EQ(Pty.Drain(200ms), TBytes{});
}

TEST_F(LinkTest, ChunkPostedBeforeCloseIsStillDelivered) {
  ASSERT_TRUE(Link.OpenPort());
  ASSERT_TRUE(Pty.Send({0x0A, 0xFF}));
  auto End = TClock::now() + 10s;
  while (Main.Pending() == 0 && TClock::now() < End) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(Main.Pending(), 1u);
  Link.ClosePort();
  // Delivered to the handler as it is when the task runs.
  std::vector<TBytes> Late;
  Link.OnReceiveData = [&](TSerialLink* S, const void* B, std::uint16_t N) {
    EXPECT_EQ(S, &Link);
    auto* P = static_cast<const std::uint8_t*>(B);
    Late.emplace_back(P, P + N);
  };
  Main.PumpFor(100ms);
  ASSERT_EQ(Late.size(), 1u);
  EXPECT_EQ(Late[0], (TBytes{0x0A, 0xFF}));
}

// Writes bytes (N % 251) at the peer as fast as the line takes them.
class TFlooder {
 public:
  explicit TFlooder(int Fd)
      : T_([this, Fd] {
          std::uint8_t Buf[4096];
          std::size_t N = 0;
          while (!Quit_) {
            for (std::size_t i = 0; i < sizeof Buf; ++i)
              Buf[i] = static_cast<std::uint8_t>((N + i) % 251);
            ssize_t W = ::write(Fd, Buf, sizeof Buf);
            if (W > 0) {
              N += static_cast<std::size_t>(W);
              Sent = N;
            } else {
              pollfd P{Fd, POLLOUT, 0};
              ::poll(&P, 1, 20);
            }
          }
        }) {}
  ~TFlooder() { Stop(); }
  void Stop() {
    Quit_ = true;
    if (T_.joinable()) T_.join();
  }
  std::atomic<std::size_t> Sent{0};

 private:
  std::atomic<bool> Quit_{false};
  std::thread T_;
};

// True once the main thread's backlog stops growing while nobody runs it.
bool BacklogLevelsOff(TMainQueue& Main) {
  std::size_t Last = Main.Pending();
  for (auto End = TClock::now() + 60s; TClock::now() < End;) {
    std::this_thread::sleep_for(500ms);
    std::size_t Now = Main.Pending();
    if (Now == Last && Now > 0) return true;
    Last = Now;
  }
  return false;
}

TEST_F(LinkTest, FloodWaitsForTheMainThreadAndLosesNothing) {
  // A peer that never pauses (a device such as /dev/zero) or a stalled
  // window must not make the link queue chunks without bound.
  ASSERT_TRUE(Link.OpenPort());
  TFlooder Flood(Pty.Master());
  ASSERT_TRUE(BacklogLevelsOff(Main)) << Main.Pending() << " chunks queued and still growing";
  // Once the main thread catches up, reading goes on where it stopped.
  const std::size_t Held = Flood.Sent;
  Main.PumpFor(1s);
  EXPECT_GT(Flood.Sent.load(), Held);
  Flood.Stop();
  ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Bytes() >= Flood.Sent; }, 60s));
  Main.PumpFor(100ms);
  const TBytes All = Rec.Joined();
  ASSERT_EQ(All.size(), Flood.Sent.load());
  for (std::size_t i = 0; i < All.size(); ++i) ASSERT_EQ(All[i], i % 251) << i;
}

TEST_F(LinkTest, CloseIsPromptWhileTheReaderWaitsForTheMainThread) {
  ASSERT_TRUE(Link.OpenPort());
  TFlooder Flood(Pty.Master());
  BacklogLevelsOff(Main);
  {
    TWatchdog Guard("ClosePort with a reader held back", 60s);
    Link.ClosePort();
  }
  Flood.Stop();
  EXPECT_EQ(ThreadCountDownTo(BaseThreads), BaseThreads);
}

// With a poster for chunks, chunks take it and the hang-up notice the main
// one, so the owner may hold chunks back while notices run: here the
// hang-up runs with the chunks not yet run at all, and they still come, in
// order, afterwards.
TEST(SerialLinkPosters, ChunksTakeTheirOwnPosterAndTheHangupTheMainOne) {
  TMainQueue Main, Chunks;
  TPty Pty{TSlaveEnd::kKeptOpen};
  TRecorder Rec;
  TSerialLink Link(Main.Poster(), Chunks.Poster());
  Rec.Attach(Link);
  Link.CommPort = Pty.SlavePath();
  ASSERT_TRUE(Link.OpenPort());
  ASSERT_TRUE(Pty.Send({1, 2, 3}));
  auto End = TClock::now() + 10s;
  while (Chunks.Pending() == 0 && TClock::now() < End) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(Pty.Send({4}));
  std::this_thread::sleep_for(50ms);  // read by the link before the line goes
  Pty.CloseMaster();
  ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Hangups == 1; }));
  EXPECT_TRUE(Rec.Chunks.empty());
  EXPECT_EQ(Main.Pending(), 0u);
  ASSERT_TRUE(Chunks.PumpUntil([&] { return Rec.Bytes() == 4; }));
  EXPECT_EQ(Rec.Chunks, (std::vector<TBytes>{{1, 2, 3}, {4}}));
  Link.ClosePort();
}

TEST(SerialLinkLifetime, TaskOfADestroyedLinkDoesNothing) {
  TMainQueue Main;
  TPty Pty{TSlaveEnd::kKeptOpen};
  int Calls = 0;
  auto Link = std::make_unique<TSerialLink>(Main.Poster());
  Link->OnReceiveData = [&](TSerialLink*, const void*, std::uint16_t) { ++Calls; };
  Link->OnRequestHangup = [&](TSerialLink*) { ++Calls; };
  Link->CommPort = Pty.SlavePath();
  ASSERT_TRUE(Link->OpenPort());
  ASSERT_TRUE(Pty.Send({1, 2, 3}));
  auto End = TClock::now() + 10s;
  while (Main.Pending() == 0 && TClock::now() < End) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(Main.Pending(), 1u);
  Link.reset();
  Main.PumpFor(100ms);
  EXPECT_EQ(Calls, 0);
}

TEST_F(LinkTest, ClosingAClosedLinkDoesNothing) {
  Link.ClosePort();
  ASSERT_TRUE(Link.OpenPort());
  Link.ClosePort();
  Link.ClosePort();
  EXPECT_EQ(ThreadCountDownTo(BaseThreads), BaseThreads);
}

TEST_F(LinkTest, HandlerMayCloseTheLink) {
  ASSERT_TRUE(Link.OpenPort());
  int Calls = 0;
  Link.OnReceiveData = [&](TSerialLink* S, const void*, std::uint16_t) {
    ++Calls;
    S->ClosePort();
  };
  ASSERT_TRUE(Pty.Send({1}));
  ASSERT_TRUE(Main.PumpUntil([&] { return Calls == 1; }));
  EXPECT_FALSE(Link.WritePort(nullptr, 0));
  EXPECT_EQ(ThreadCountDownTo(BaseThreads), BaseThreads);
}

TEST_F(LinkTest, ManyOpenCloseCyclesLeaveNothingBehind) {
  int Fds = OpenFdCount();
  int Threads = BaselineThreadCount();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(Link.OpenPort()) << i;
    if (i % 100 == 0) ExpectSends({static_cast<std::uint8_t>(i / 100)});
    Link.ClosePort();
  }
  EXPECT_EQ(OpenFdCount(), Fds);
  EXPECT_EQ(ThreadCountDownTo(Threads), Threads);
}

// ---- hang-up --------------------------------------------------------------

TEST_F(LinkTest, PeerGoneRaisesHangupOnceAndWritesAreRefused) {
  ASSERT_TRUE(Link.OpenPort());
  ExpectReceives({0x01});
  Pty.CloseMaster();
  ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Hangups > 0; }));
  // A write fails on the dead line; sending stops there without a second notice.
  const TBytes P{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  Write(Link, P);
  auto End = TClock::now() + 10s;
  while (Write(Link, P) && TClock::now() < End) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(Write(Link, P));
  Main.PumpFor(200ms);
  EXPECT_EQ(Rec.Hangups, 1);
  EXPECT_EQ(Rec.Chunks.size(), 1u);
  Link.ClosePort();
  EXPECT_EQ(ThreadCountDownTo(BaseThreads), BaseThreads);
}

TEST_F(LinkTest, SoleOpenerOfThePeerSeesNoHangup) {
  // As with a simulator that holds only the master: the probe opens and closes
  // the port, then the real connection opens it again.
  Pty.CloseSlave();
  ASSERT_TRUE(Link.OpenPort());
  Link.ClosePort();
  ASSERT_TRUE(Link.OpenPort());
  ExpectSends({0x02, 0x01, 0x00, 0x00, 0x00, 0x03});
  ExpectReceives({0x22, 0x01});
  Main.PumpFor(100ms);
  EXPECT_EQ(Rec.Hangups, 0);
}

TEST_F(LinkTest, HangupOfAClosedPeriodIsDropped) {
  // A late notice must not reach a handler that may act on the port opened since.
  ASSERT_TRUE(Link.OpenPort());
  Pty.CloseMaster();
  auto End = TClock::now() + 10s;
  while (Main.Pending() == 0 && TClock::now() < End) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(Main.Pending(), 1u);
  Link.ClosePort();
  Main.PumpFor(100ms);
  EXPECT_EQ(Rec.Hangups, 0);
}

}  // namespace

namespace {

long VmSizeBytes() {
  std::ifstream F("/proc/self/status");
  std::string Line;
  while (std::getline(F, Line))
    if (Line.rfind("VmSize:", 0) == 0) return std::atol(Line.c_str() + 7) * 1024;
  return -1;
}

// Address space for Threads more thread stacks, no more: the next thread cannot
// start. New threads get a stack size that no cached stack of an ended thread
// fits, so each one needs fresh address space.
struct TThreadLimit {
  rlimit Old;
  pthread_attr_t OldAttr;
  explicit TThreadLimit(int Threads) {
    const long StackBytes = 24L << 20;
    ::pthread_getattr_default_np(&OldAttr);
    pthread_attr_t Attr;
    ::pthread_attr_init(&Attr);
    ::pthread_attr_setstacksize(&Attr, static_cast<std::size_t>(StackBytes));
    ::pthread_setattr_default_np(&Attr);
    ::pthread_attr_destroy(&Attr);
    ::getrlimit(RLIMIT_AS, &Old);
    rlimit Tight = Old;
    Tight.rlim_cur =
        static_cast<rlim_t>(VmSizeBytes() + Threads * (StackBytes + (2L << 20)) + StackBytes / 2);
    ::setrlimit(RLIMIT_AS, &Tight);
  }
  ~TThreadLimit() {
    ::setrlimit(RLIMIT_AS, &Old);
    ::pthread_setattr_default_np(&OldAttr);
    ::pthread_attr_destroy(&OldAttr);
  }
};

// Sanitizers reserve terabytes of shadow memory, so this runs without them (label nosan).
TEST_F(LinkTest, ThreadStartFailuresReleaseEverything_NoSan) {
  int Fds = OpenFdCount();
  for (auto [Threads, Message] : {std::pair{0, "Unable to create Read thread"},
                                  std::pair{1, "Unable to create Write thread"}}) {
    std::string Error;
    {
      TThreadLimit Limit(Threads);
      Error = OpenError(Link);
    }
    EXPECT_EQ(Error, Message);
    EXPECT_EQ(OpenFdCount(), Fds);
    EXPECT_EQ(ThreadCountDownTo(BaseThreads), BaseThreads);
    EXPECT_FALSE(Link.WritePort(nullptr, 0));
  }
  ASSERT_TRUE(Link.OpenPort());
  ExpectSends({1, 2});
}

}  // namespace
