// The link and the held port against rude network peers (test_rude_peer.h):
// a peer that closes or resets at any moment ends reading with one hang-up,
// never the process; a lost network port is redialled more and more rarely
// while its peer keeps closing at once, and at once after a session that held.

#include "held_port.h"
#include "link_fixture.h"
#include "test_net.h"
#include "test_rude_peer.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

const TBytes kOn{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

struct TRudeCase {
  TRudePeer::TKind Kind;
  const char* Scheme;
};

void PrintTo(const TRudeCase& C, std::ostream* Os) {
  *Os << TRudePeer::Name(C.Kind) << "_" << C.Scheme;
}

class RudePeerLink : public ::testing::TestWithParam<TRudeCase> {};

INSTANTIATE_TEST_SUITE_P(Table, RudePeerLink,
                         ::testing::Values(TRudeCase{TRudePeer::kAcceptsAndCloses, "tcp"},
                                           TRudeCase{TRudePeer::kAcceptsAndCloses, "rfc2217"},
                                           TRudeCase{TRudePeer::kTelnetOptionsThenCloses,
                                                     "rfc2217"},
                                           TRudeCase{TRudePeer::kResetsMidStream, "tcp"},
                                           TRudeCase{TRudePeer::kClosesDuringPresses, "tcp"},
                                           TRudeCase{TRudePeer::kClosesDuringPresses, "rfc2217"}),
                         [](const auto& Info) {
                           return std::string(TRudePeer::Name(Info.param.Kind)) + "_" +
                                  Info.param.Scheme;
                         });

// A hundred presses, one every millisecond or two, while the peer goes: the
// writes after it went fail quietly (without MSG_NOSIGNAL the first of them
// ends the test process with SIGPIPE).
TEST_P(RudePeerLink, AHundredPressesWhileThePeerGoesEndInOneHangUpAndNoSignal) {
  const TRudeCase& C = GetParam();
  TRudePeer Peer(C.Kind);
  TMainQueue Main;
  TRecorder Rec;
  TSerialLink Link(Main.Poster());
  Rec.Attach(Link);
  Link.CommPort = Peer.Url(C.Scheme);
  Link.BaudRate = 19200;
  Link.Bits = 8;
  const int Fds = OpenFdCount();
  ASSERT_TRUE(Link.OpenPort());
  for (int i = 0; i < 100; ++i) {
    Link.WritePort(kOn.data(), static_cast<std::uint16_t>(kOn.size()));
    Main.PumpFor(std::chrono::milliseconds(1 + i % 2));
  }
  EXPECT_TRUE(Main.PumpUntil([&] { return Rec.Hangups > 0; }, 10s));
  Main.PumpFor(200ms);
  EXPECT_EQ(Rec.Hangups, 1);
  EXPECT_FALSE(Link.WritePort(kOn.data(), static_cast<std::uint16_t>(kOn.size())))
      << "a failed port takes no more packets";
  Link.ClosePort();
  EXPECT_EQ(OpenFdCount(), Fds);
}

// ---- the held port ----------------------------------------------------------

// A held port on a link (it takes the link's hang-up as a loss).
struct THeld {
  TMainQueue Main;
  TSerialLink Link{Main.Poster()};
  THeldPort Held{Link, Main.Poster()};
  int TakenBack = 0;

  THeld() {
    Link.BaudRate = 19200;
    Link.Bits = 8;
    Held.OnEvent = [this](const TPortEvent& e) { TakenBack += e.kind == TPortEvent::kTakenBack; };
  }
  ~THeld() { Link.ClosePort(); }
  // Runs the main thread with a status tick every 100 ms.
  void Run(std::chrono::milliseconds For, const std::function<bool()>& Done = {}) {
    const auto End = TClock::now() + For;
    while (TClock::now() < End) {
      if (Done && Done()) return;
      Main.PumpFor(std::min<std::chrono::milliseconds>(
          100ms, std::chrono::duration_cast<std::chrono::milliseconds>(End - TClock::now())));
      Held.Tick();
    }
  }
};

// Connect times of a peer that accepts and closes at once: the pauses between
// them grow (200 ms, 400 ms, 800 ms ...), so the status no longer flaps.
TEST(HeldPort, APeerThatClosesAtOnceIsRedialledMoreAndMoreRarely) {
  TTcpListener Listener;
  THeld H;
  H.Held.Pauses = {200ms, 1600ms, 5000ms};
  ASSERT_TRUE(H.Held.Open(Listener.Url()));
  std::vector<TClock::time_point> Connects;
  const auto End = TClock::now() + 4s;
  while (TClock::now() < End) {
    int C = Listener.Accept(10ms);
    if (C >= 0) {
      Connects.push_back(TClock::now());
      CloseSocket(C);
    }
    H.Run(10ms);
  }
  // Open, at once, then 0.2, 0.6, 1.4, 3.0 s: six in 4 s, a few more on a
  // loaded machine at most; without the pauses one every tick or faster.
  std::printf("a peer closing at once, 4 s: %zu connects\n", Connects.size());
  EXPECT_LE(Connects.size(), 7u);
  ASSERT_GE(Connects.size(), 4u);
  for (std::size_t i = 1; i + 1 < Connects.size() && i < 4; ++i) {
    const auto Gap = Connects[i + 1] - Connects[i];
    // Half the pause: the test may accept one connect late on a loaded machine.
    EXPECT_GE(Gap, std::chrono::milliseconds(100 << (i - 1))) << "pause before connect " << i + 2;
  }
  EXPECT_TRUE(H.Held.Lost());
}

// The try at once comes back after a session that held: a peer that closes
// at once pushes the pause up, a session that holds brings it down again.
TEST(HeldPort, ASessionThatHeldAWhileIsRedialledAtOnceAShortOneAfterThePause) {
  TTcpListener Listener;
  THeld H;
  H.Held.Pauses = {2000ms, 8000ms, 1000ms};
  ASSERT_TRUE(H.Held.Open(Listener.Url()));
  int Peer = Listener.Accept(5s);
  ASSERT_GE(Peer, 0);
  CloseSocket(Peer);  // gone at once: the first loss is tried at once all the same
  H.Run(3s, [&] { return H.TakenBack == 1; });
  ASSERT_EQ(H.TakenBack, 1);
  Peer = Listener.Accept(5s);
  ASSERT_GE(Peer, 0);
  CloseSocket(Peer);  // gone at once again: now after the pause
  const auto Lost = TClock::now();
  H.Run(6s, [&] { return H.TakenBack == 2; });
  ASSERT_EQ(H.TakenBack, 2);
  EXPECT_GE(TClock::now() - Lost, 1800ms);
  Peer = Listener.Accept(5s);
  ASSERT_GE(Peer, 0);
  H.Run(1300ms);  // held a while
  CloseSocket(Peer);
  const auto Lost2 = TClock::now();
  H.Run(6s, [&] { return H.TakenBack == 3; });
  ASSERT_EQ(H.TakenBack, 3);
  EXPECT_LT(TClock::now() - Lost2, 1500ms) << "tried at once";
  Peer = Listener.Accept(5s);
  ASSERT_TRUE(H.Link.WritePort(kOn.data(), static_cast<std::uint16_t>(kOn.size())));
  EXPECT_EQ(ReceiveFrom(Peer, kOn.size()), kOn);
  CloseSocket(Peer);
}

// Closing ends the redial: a connect still running when the port is closed,
// or the held port goes, reaches nothing and leaves nothing behind.
TEST(HeldPort, CloseAndTheEndOfTheObjectEndTheRedial) {
  const int Fds = OpenFdCount();
  const int Threads = BaselineThreadCount();
  for (bool Destroy : {false, true}) {
    SCOPED_TRACE(Destroy ? "destroyed" : "closed");
    auto Listener = std::make_unique<TTcpListener>();
    const int Port = Listener->Port();
    auto H = std::make_unique<THeld>();
    H->Held.Pauses = {300ms, 300ms, 10s};
    ASSERT_TRUE(H->Held.Open(Listener->Url()));
    int Peer = Listener->Accept(5s);
    Listener.reset();
    CloseSocket(Peer);
    H->Run(1s, [&] { return H->Held.Lost(); });
    ASSERT_TRUE(H->Held.Lost());
    {
      TSilentHost Silent(Port);  // a try is under way, waiting on it
      H->Run(500ms);
      if (Destroy)
        H.reset();
      else
        H->Held.Close();
      std::this_thread::sleep_for(2s);  // that try ends within its bound
    }
    TTcpListener Back(8, Port);
    if (H) {
      H->Run(1500ms);
      EXPECT_FALSE(H->Held.Lost());
      EXPECT_EQ(H->TakenBack, 0);
    } else {
      std::this_thread::sleep_for(1500ms);
    }
    int Late = Back.Accept(100ms);
    EXPECT_LT(Late, 0) << "no connect after the end";
    CloseSocket(Late);
    H.reset();
  }
  EXPECT_TRUE(TMainQueue().PumpUntil([&] { return ThreadCount() == Threads; }, 5s))
      << ThreadCount() << " threads, " << Threads << " before";
  EXPECT_EQ(OpenFdCount(), Fds);
}

}  // namespace
