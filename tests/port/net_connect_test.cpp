// Connecting to a network port, with the name lookup injected so that the
// addresses (all on loopback) and a lookup that hangs are the test's: a dead
// first address does not use up the bound, and retries to a name whose
// lookup hangs share one lookup thread.

#include "link_fixture.h"
#include "net_port.h"
#include "test_lookup.h"
#include "test_net.h"
#include "test_program.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

// What the injected lookups give and how often they were asked.
std::mutex M;
std::condition_variable Cv;
std::vector<TNetAddress> Given;
int Calls = 0;
bool Released = false;

bool GivenLookup(const std::string&, const std::string&, std::vector<TNetAddress>& Out) {
  std::lock_guard<std::mutex> Lock(M);
  ++Calls;
  Out = Given;
  return true;
}

// A DNS server that never answers, until the test lets it go.
bool HangingLookup(const std::string&, const std::string&, std::vector<TNetAddress>&) {
  std::unique_lock<std::mutex> Lock(M);
  ++Calls;
  Cv.wait(Lock, [] { return Released; });
  return false;
}

class NetConnect : public ::testing::Test {
 protected:
  const TNetTarget Target{TNetTarget::kRaw, "projector.example", "7142"};

  void SetUp() override {
    std::lock_guard<std::mutex> Lock(M);
    Given.clear();
    Calls = 0;
    Released = false;
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> Lock(M);
      Released = true;
    }
    Cv.notify_all();
    SetNameLookup(nullptr);
  }
  int CallCount() {
    std::lock_guard<std::mutex> Lock(M);
    return Calls;
  }
};

// The working IPv4 address behind dead ones is reached well inside the 2 s
// bound, and every other attempt is closed.
TEST_F(NetConnect, ADeadAddressDoesNotUseUpTheBound) {
  TTcpListener Working;
  TSilentHost Silent1, Silent2;
  TSilentHost6 Silent6;
  const int Refusing = FreePort();
  struct TCase {
    const char* Name;
    std::vector<TNetAddress> Addresses;
    double Within;  // seconds; the delays add up to a quarter second per dead address
  };
  std::vector<TCase> Table = {
      {"SilentIPv4First", {Loopback4(PortOf(Silent1.Url())), Loopback4(Working.Port())}, 1.2},
      {"RefusingFirst", {Loopback4(Refusing), Loopback4(Working.Port())}, 1.0},
      {"TwoSilentFirst",
       {Loopback4(PortOf(Silent1.Url())), Loopback4(PortOf(Silent2.Url())),
        Loopback4(Working.Port())},
       1.5},
  };
  if (Silent6.Port() > 0)
    Table.push_back(
        {"SilentIPv6First", {Loopback6(Silent6.Port()), Loopback4(Working.Port())}, 1.2});
  SetNameLookup(&GivenLookup);
  for (const TCase& C : Table) {
    SCOPED_TRACE(C.Name);
    {
      std::lock_guard<std::mutex> Lock(M);
      Given = C.Addresses;
    }
    const int Fds = OpenFdCount();
    const auto T = TClock::now();
    int Fd = ConnectNetTarget(Target);
    const double S = std::chrono::duration<double>(TClock::now() - T).count();
    std::printf("%s: %s after %.3f s\n", C.Name, Fd >= 0 ? "connected" : "failed", S);
    EXPECT_GE(Fd, 0);
    EXPECT_LT(S, C.Within) << "the bound is 2 s";
    int Conn = Working.Accept(1s);
    EXPECT_GE(Conn, 0) << "to the working address";
    EXPECT_EQ(OpenFdCount(), Fds + 2) << "ours and the accepted one; the other attempts are closed";
    CloseNetSocket(Fd);
    CloseSocket(Conn);
  }
}

TEST_F(NetConnect, NoAddressConnectsWithinTheBound) {
  TSilentHost Silent;
  {
    std::lock_guard<std::mutex> Lock(M);
    Given = {Loopback4(PortOf(Silent.Url())), Loopback4(FreePort())};
  }
  SetNameLookup(&GivenLookup);
  const int Fds = OpenFdCount();
  const auto T = TClock::now();
  EXPECT_EQ(ConnectNetTarget(Target, 600ms), -1);
  const double S = std::chrono::duration<double>(TClock::now() - T).count();
  EXPECT_GE(S, 0.55) << "the silent one was waited for to the end";
  EXPECT_LT(S, 2.0);
  EXPECT_EQ(OpenFdCount(), Fds);
}

// Retries while a lookup hangs wait for it: one lookup thread, however many
// tries; once it answers the thread is gone and the next try asks afresh.
TEST_F(NetConnect, RetriesToANameThatNeverResolvesShareOneLookup) {
  SetNameLookup(&HangingLookup);
  const int Base = BaselineThreadCount();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ConnectNetTarget(Target, 20ms), -1);
  const int After50 = ThreadCount();
  // And from several threads at once, as the probe connects.
  std::vector<std::thread> Probes;
  for (int i = 0; i < 4; ++i)
    Probes.emplace_back([&] { EXPECT_EQ(ConnectNetTarget(Target, 50ms), -1); });
  for (auto& P : Probes) P.join();
  const int After = ThreadCountDownTo(Base + 1);  // the probes just joined
  std::printf("threads: %d before, %d after 50 tries, %d after 4 more side by side\n", Base,
              After50, After);
  EXPECT_LE(After50, Base + 1);
  EXPECT_LE(After, Base + 1);
  EXPECT_EQ(CallCount(), 1);

  {
    std::lock_guard<std::mutex> Lock(M);
    Released = true;
  }
  Cv.notify_all();
  const auto End = TClock::now() + 10s;
  while (ThreadCount() > Base && TClock::now() < End) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ThreadCount(), Base);
  EXPECT_EQ(ConnectNetTarget(Target, 1s), -1);
  EXPECT_EQ(CallCount(), 2);
}

// A lookup still running when the program exits touches nothing that exit
// destroys: the program (see lookup_at_exit.cpp) ends cleanly, each time.
TEST(NetConnectAtExit, ALookupStillRunningTouchesNothingExitDestroys) {
  for (int i = 0; i < 5; ++i) {
    const TProgram::TResult R = RunProgram(LOOKUP_AT_EXIT_PATH, {});
    EXPECT_EQ(R.status, 0) << R.err;
    EXPECT_EQ(R.err, "");
  }
}

}  // namespace
